/*
 * Keeps a picture as a list of separately encoded stretches and turns such lists into finished
 * video files. A JSON list records which pieces belong to an owner key, and reading it back yields
 * either the whole list or nothing. Joining goes through a text file for ffmpeg's concat demuxer,
 * with durations computed from running frame counts. Re-encoding gives each piece a
 * content-derived name in a store, encodes what the store lacks side by side, joins the results in
 * order and then clears out what this call did not use.
 */
#include "domain/rendering/picture_pieces.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/process_runners.h"
#include "domain/rendering/publication.h"
#include "server/models/render_profiles.h"

namespace domain::rendering {

void write_picture_pieces(const fs::path& list, const std::vector<PicturePiece>& pieces,
                          const std::string& owner_key) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& p : pieces) entries.push_back({{"file", p.file.string()}, {"key", p.key}, {"frames", p.frames}});
  base::atomic_write(list, nlohmann::json{{"owner_key", owner_key}, {"pieces", entries}}.dump());
}

std::optional<std::vector<PicturePiece>> read_picture_pieces(const fs::path& list, const std::string& owner_key) {
  // Malformed JSON or a missing field throws inside this block and ends as nullopt, so a damaged
  // list is treated like an absent one.
  try {
    const auto text = base::read_text(list);
    if (!text) return std::nullopt;
    const auto doc = nlohmann::json::parse(*text);
    // An absent owner_key reads as the empty string, which would equal an empty argument; the
    // second test refuses that match.
    if (doc.value("owner_key", "") != owner_key || owner_key.empty()) return std::nullopt;
    std::vector<PicturePiece> pieces;
    for (const auto& e : doc.at("pieces")) {
      PicturePiece p{e.at("file").get<std::string>(), e.at("key").get<std::string>(), e.at("frames").get<long>()};
      // A list names pieces its own work folder made: one naming a file
      // elsewhere came from another folder or engine (a copied or imported
      // work folder), whose pieces may hold any picture under a matching key.
      if (!base::is_within(list.parent_path(), p.file)) return std::nullopt;
      std::error_code ec;
      // One unusable piece rejects the whole list, since joining the remaining ones would shift
      // every later frame.
      if (p.frames <= 0 || !fs::is_regular_file(p.file, ec) || fs::file_size(p.file, ec) == 0) return std::nullopt;
      pieces.push_back(std::move(p));
    }
    if (pieces.empty()) return std::nullopt;
    return pieces;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string concat_list_text(const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& f : files) {
    // The demuxer reads a quoted name; a quote inside it is closed, escaped
    // and reopened so a folder name can never end the name early.
    std::string quoted;
    for (char c : f.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += (text.empty() ? "" : "\n") + std::string("file '") + quoted + "'";
  }
  return text;
}

namespace {

constexpr long long kPieceFps = server::models::RENDER_FPS;

// Where frame `frame` starts on a microsecond clock, to the nearest tick.
long long frame_micros(long frame) { return (frame * 2000000LL + kPieceFps) / (2 * kPieceFps); }

}  // namespace

std::string pieces_list_text(const std::vector<PicturePiece>& pieces) {
  std::string text;
  long first = 0;
  for (const auto& p : pieces) {
    // The difference of the two ends, not each piece's own rounded length:
    // the roundings then never add up.
    const long long length = frame_micros(first + p.frames) - frame_micros(first);
    char duration[64];
    // At 30 fps, three one-frame pieces end at 33333, 66667 and 100000 microseconds, so their
    // durations are 0.033333, 0.033334 and 0.033333 and sum to exactly 0.1 s. The six-digit
    // padding keeps the leading zeros of the fraction.
    std::snprintf(duration, sizeof duration, "\nduration %lld.%06lld", length / 1000000, length % 1000000);
    text += (text.empty() ? "" : "\n") + concat_list_text({p.file}) + duration;
    first += p.frames;
  }
  return text;
}

void join_picture_pieces(const std::vector<PicturePiece>& pieces, const fs::path& sound, const fs::path& output,
                         const fs::path& scratch) {
  // The name is taken from the output, so joins of differently named outputs can share one scratch
  // folder.
  const fs::path list = scratch / ("." + output.filename().string() + ".pieces.txt");
  base::atomic_write(list, pieces_list_text(pieces));
  // The demuxer refuses absolute paths unless "-safe 0" is given. The question mark in "1:a?"
  // makes the sound optional, so a silent second input does not fail the join.
  Argv argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list.string(),
            "-i", sound.string(), "-map", "0:v", "-map", "1:a?", "-c", "copy", output.string()};
  try {
    run_cmd(argv, "ffmpeg");
  } catch (...) {
    std::error_code ec;
    fs::remove(list, ec);
    throw;
  }
  std::error_code ec;
  fs::remove(list, ec);
}

void encode_picture_pieces(const std::vector<PicturePiece>& pieces, const std::vector<std::string>& encode,
                           const fs::path& store, const fs::path& output) {
  fs::create_directories(store);
  struct Pending {
    fs::path temporary, file, claim;
    std::string key;
  };
  std::set<fs::path> used;
  std::vector<PicturePiece> encoded;
  std::vector<Pending> pending;
  std::vector<Argv> commands;
  for (const auto& piece : pieces) {
    // The key covers the piece's own key, its frame count and the encoder options; changing one of
    // them leads to a different file instead of reusing the old one.
    const std::string key = base::sha256_hex(base::canonical_json(
        nlohmann::json{{"encoded_piece", 1}, {"piece", piece.key}, {"frames", piece.frames}, {"encode", encode}}));
    // The file name carries just the first 32 hex digits; the full key goes into the claim file
    // beside it.
    const std::string name = key.substr(0, 32) + output.extension().string();
    const fs::path file = store / name, claim = store / ("." + name + ".key");
    encoded.push_back({file, key, piece.frames});
    // Two pieces with equal keys and frame counts map to the same file. The second is not encoded
    // again, yet it was already added to `encoded`, so the join still plays it in both places.
    const bool queued = used.count(file) > 0;
    used.insert(file);
    used.insert(claim);
    if (queued || artifact_is_reusable(file, claim, key)) continue;
    Pending p{temporary_sibling(file), file, claim, key};
    Argv argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i", piece.file.string(), "-map", "0:v"};
    argv.insert(argv.end(), encode.begin(), encode.end());
    argv.insert(argv.end(), {"-an", p.temporary.string()});
    commands.push_back(std::move(argv));
    pending.push_back(std::move(p));
  }
  try {
    run_side_by_side(
        commands, side_by_side_encodes(), [](std::size_t) {},
        [&](std::size_t k, base::ProcessResult& result) {
          // Runs on the calling thread in command order, and `commands` and `pending` grow
          // together, so k names the same piece in both. Publishing each result as it is handed
          // over keeps the earlier ones for a later call if a later encode fails.
          check_cmd(result, "ffmpeg");
          publish_claimed(pending[k].temporary, pending[k].file, pending[k].claim, pending[k].key);
        });
  } catch (...) {
    for (const auto& p : pending) remove_quietly(p.temporary);
    throw;
  }
  const fs::path list = store / ".pieces.txt";
  base::atomic_write(list, pieces_list_text(encoded));
  Argv argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list.string(),
            "-map", "0:v", "-c", "copy", "-movflags", "+faststart", output.string()};
  run_cmd(argv, "ffmpeg");
  remove_quietly(list);
  used.insert(list);
  // Cleaning comes after the join has succeeded; a failed join throws before this and leaves the
  // encoded pieces in the store.
  drop_unused_files(store, used);
}

void drop_unused_files(const fs::path& store, const std::set<fs::path>& used) {
  std::error_code ec;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are compared as written, so `used` must be built from the same `store` path that is
    // iterated here. Subfolders are left alone.
    if (it->is_regular_file(ec) && !used.count(it->path())) remove_quietly(it->path());
  }
}

}  // namespace domain::rendering
