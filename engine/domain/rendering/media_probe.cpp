#include "domain/rendering/media_probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_text.h"
#include "base/lru_memo.h"
#include "base/media_tools.h"
#include "base/text.h"

namespace domain::rendering {

namespace fs = std::filesystem;

namespace {

std::optional<int> read_int(const std::string& raw) {
  const std::string text = base::trim(raw);
  if (!base::is_digits(text) || text.size() > 9) return std::nullopt;
  return std::atoi(text.c_str());
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(base::trim(text));
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(base::trim(part));
  return parts;
}

// The first line of ffprobe's csv output (one line per stream).
std::string first_line(const std::string& text) {
  const std::string trimmed = base::trim(text);
  return trimmed.substr(0, trimmed.find('\n'));
}

Argv probe_argv(const std::vector<std::string>& options, const fs::path& path) {
  return base::ffprobe_argv(options, path);
}

// Options joined by NUL, path text, device, inode, size, mtime ns, ctime ns.
using ProbeKey = std::tuple<std::string, std::string, uint64_t, uint64_t, int64_t, int64_t, int64_t>;

constexpr std::size_t kProbeMemoEntries = 512;

base::LruMemo<ProbeKey, base::ProcessResult>& probe_memo() {
  static base::LruMemo<ProbeKey, base::ProcessResult> memo(kProbeMemoEntries);
  return memo;
}

int64_t media_probe_ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::optional<ProbeKey> probe_key(const std::vector<std::string>& options, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string joined;
  for (const auto& option : options) joined.append(option).push_back('\0');
  return ProbeKey{joined,
                  path.string(),
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_size),
                  media_probe_ns_of(st.st_mtim),
                  media_probe_ns_of(st.st_ctim)};
}

// ---- Answers kept beside an artefact -------------------------------------------

// The part of a probe key that the record checks: inode, size, mtime, ctime.
nlohmann::json kept_identity(const ProbeKey& key) {
  return nlohmann::json::array({std::get<3>(key), std::get<4>(key), std::get<5>(key), std::get<6>(key)});
}

std::string kept_options_text(const ProbeKey& key) {
  std::string text = std::get<0>(key);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return base::trim(text);
}

// Read-modify-write of records within this process; between processes the
// last atomic write wins, and a lost answer is only probed again.
std::mutex& kept_probes_mutex() {
  static std::mutex mu;
  return mu;
}

// The record of `path` when it is an object; nullopt otherwise.
std::optional<nlohmann::json> read_kept(const fs::path& path) {
  const auto text = base::read_text(kept_probes_path(path));
  if (!text) return std::nullopt;
  auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("probes") || !record["probes"].is_object()) return std::nullopt;
  return record;
}

void write_kept(const fs::path& path, const nlohmann::json& record) {
  try {
    base::atomic_write(kept_probes_path(path), base::dumps(record, {.compact = true}));
  } catch (const std::exception&) {
    // A record that cannot be written only costs a probe later.
  }
}

std::optional<base::ProcessResult> kept_answer(const fs::path& path, const ProbeKey& key) {
  const auto record = read_kept(path);
  if (!record || record->value("identity", nlohmann::json()) != kept_identity(key)) return std::nullopt;
  const auto& probes = (*record)["probes"];
  const auto found = probes.find(kept_options_text(key));
  if (found == probes.end() || !found->is_object()) return std::nullopt;
  base::ProcessResult result;
  result.exit_code = 0;
  result.output = found->value("output", "");
  result.error = found->value("error", "");
  return result;
}

// Adds a successful answer to the record of `path` when it has one for the
// file as it is; a failed run may not happen again, so it is never kept.
// A copy's answer holds for the file it was copied from as well, while that
// file is unchanged, so the next copy of it answers too.
void keep_answer(const fs::path& path, const ProbeKey& key, const base::ProcessResult& result) {
  if (result.exit_code != 0 || result.timed_out) return;
  const std::string options = kept_options_text(key);
  const nlohmann::json answer{{"output", result.output}, {"error", result.error}};
  std::lock_guard lock(kept_probes_mutex());
  auto record = read_kept(path);
  if (!record || record->value("identity", nlohmann::json()) != kept_identity(key)) return;
  (*record)["probes"][options] = answer;
  write_kept(path, *record);
  const auto origin = record->find("copy_of");
  if (origin == record->end() || !origin->is_object() || !origin->contains("path") || !(*origin)["path"].is_string())
    return;
  const fs::path source = (*origin)["path"].get<std::string>();
  auto source_record = read_kept(source);
  const auto source_key = probe_key({}, source);
  if (!source_record || !source_key || source_record->value("identity", nlohmann::json()) != kept_identity(*source_key) ||
      origin->value("identity", nlohmann::json()) != kept_identity(*source_key))
    return;
  (*source_record)["probes"][options] = answer;
  write_kept(source, *source_record);
}

// The memo's answer, else the kept one (then remembered too).
std::optional<base::ProcessResult> known_answer(const fs::path& path, const ProbeKey& key) {
  if (auto hit = probe_memo().get(key)) return hit;
  if (auto kept = kept_answer(path, key)) {
    probe_memo().put(key, *kept);
    return kept;
  }
  return std::nullopt;
}

// ---- One run for many facts ------------------------------------------------
//
// A new segment is asked its length, its picture's length and rate, its
// streams and its sound, one probe each, and every ffprobe run costs about a
// tenth of a CPU second before it reads a byte (it links some two hundred
// libraries). One run of DESCRIPTION_PROBE prints every one of those facts;
// a probe that asks only for them is answered from it, in the very text its
// own run would print, so callers cannot tell the difference.

const std::set<std::string>& described_stream_fields() {
  static const std::set<std::string> fields{"index",        "codec_type",     "width",   "height",  "sample_rate",
                                            "channels",     "r_frame_rate",   "avg_frame_rate", "duration"};
  return fields;
}

// A probe the description answers: the container's duration, or fields of
// the streams a "v", "a", "v:N" or "a:N" selects (all when none), printed by
// the csv writer without section names or the default one without keys.
struct DescribedProbe {
  bool format = false;
  std::optional<char> type;  // 'v' or 'a'
  std::optional<int> nth;    // of that type
  std::set<std::string> fields;
  bool csv = false;
};

std::optional<DescribedProbe> described_probe(const std::vector<std::string>& options) {
  if (options.size() % 2 != 0) return std::nullopt;
  DescribedProbe probe;
  std::optional<std::string> select, entries, writer;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    auto* slot = options[i] == "-select_streams" ? &select
                 : options[i] == "-show_entries" ? &entries
                 : options[i] == "-of"           ? &writer
                                                 : nullptr;
    if (!slot || *slot) return std::nullopt;
    *slot = options[i + 1];
  }
  if (!entries || !writer) return std::nullopt;
  if (*writer == "csv=p=0") probe.csv = true;
  else if (*writer != "default=noprint_wrappers=1:nokey=1") return std::nullopt;
  if (*entries == "format=duration") {
    if (select) return std::nullopt;
    probe.format = true;
    return probe;
  }
  if (!entries->starts_with("stream=")) return std::nullopt;
  for (const auto& field : split_commas(entries->substr(7))) {
    if (!described_stream_fields().count(field) || !probe.fields.insert(field).second) return std::nullopt;
  }
  if (probe.fields.empty()) return std::nullopt;
  if (select) {
    if (select->empty() || (select->front() != 'v' && select->front() != 'a')) return std::nullopt;
    probe.type = select->front();
    if (select->size() > 1) {
      if ((*select)[1] != ':') return std::nullopt;
      probe.nth = read_int(select->substr(2));
      if (!probe.nth) return std::nullopt;
    }
  }
  return probe;
}

// A described value as ffprobe's text writers print it; nullopt for a value
// they would quote or escape (none of the described fields has one).
std::optional<std::string> described_text(const nlohmann::ordered_json& value) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_number_integer()) text = value.dump();
  else return std::nullopt;
  if (text.find_first_of(",\"\n\r\\") != std::string::npos) return std::nullopt;
  return text;
}

// What `probe`'s own run prints, read from a description's output; nullopt
// when the description does not settle it.
std::optional<std::string> described_output(const DescribedProbe& probe, const std::string& description) {
  const auto whole = nlohmann::ordered_json::parse(description, nullptr, false);
  if (!whole.is_object()) return std::nullopt;
  if (probe.format) {
    const auto format = whole.find("format");
    if (format == whole.end() || !format->is_object() || !format->contains("duration")) return std::nullopt;
    const auto text = described_text((*format)["duration"]);
    return text ? std::optional(*text + "\n") : std::nullopt;
  }
  const auto streams = whole.find("streams");
  if (streams == whole.end() || !streams->is_array()) return std::nullopt;
  std::string output;
  int of_type = 0;
  for (const auto& stream : *streams) {
    if (!stream.is_object() || !stream.contains("codec_type") || !stream["codec_type"].is_string())
      return std::nullopt;
    if (probe.type) {
      const std::string type = stream["codec_type"].get<std::string>();
      if (type != (*probe.type == 'v' ? "video" : "audio")) continue;
      if (probe.nth && of_type++ != *probe.nth) continue;
    }
    // In the order ffprobe prints a stream's fields, whatever order they were asked in.
    std::vector<std::string> values;
    for (const auto& [key, value] : stream.items()) {
      if (!probe.fields.count(key)) continue;
      const auto text = described_text(value);
      if (!text) return std::nullopt;
      values.push_back(*text);
    }
    if (values.size() != probe.fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
      output += values[i];
      output += probe.csv && i + 1 < values.size() ? "," : "\n";
    }
  }
  return output;
}

// The answer of a probe the description of `path` settles, from `description`
// (that run's result); nullopt when it failed or does not settle it.
std::optional<base::ProcessResult> described_answer(const DescribedProbe& probe,
                                                    const base::ProcessResult& description) {
  if (description.exit_code != 0 || description.timed_out) return std::nullopt;
  auto output = described_output(probe, description.output);
  if (!output) return std::nullopt;
  base::ProcessResult result;
  result.exit_code = 0;
  result.output = std::move(*output);
  result.error = description.error;  // the same file, read the same way
  return result;
}

}  // namespace

namespace {

// The records kept elsewhere than beside their file, by the file's path text.
struct KeptElsewhere {
  std::mutex mu;
  std::map<std::string, std::vector<fs::path>> records;
};

KeptElsewhere& kept_elsewhere() {
  static KeptElsewhere places;
  return places;
}

}  // namespace

KeptProbesAt::KeptProbesAt(fs::path path, const fs::path& record) : path_(std::move(path)) {
  auto& places = kept_elsewhere();
  std::lock_guard lock(places.mu);
  places.records[path_.string()].push_back(record);
}

KeptProbesAt::~KeptProbesAt() {
  auto& places = kept_elsewhere();
  std::lock_guard lock(places.mu);
  auto found = places.records.find(path_.string());
  if (found == places.records.end()) return;
  found->second.pop_back();
  if (found->second.empty()) places.records.erase(found);
}

fs::path kept_probes_path(const fs::path& path) {
  {
    auto& places = kept_elsewhere();
    std::lock_guard lock(places.mu);
    if (auto found = places.records.find(path.string()); found != places.records.end()) return found->second.back();
  }
  return path.parent_path() / ("." + path.filename().string() + ".probes.json");
}

void keep_probes_of(const fs::path& path) {
  const auto key = probe_key({}, path);
  if (!key) return;
  std::lock_guard lock(kept_probes_mutex());
  write_kept(path, {{"identity", kept_identity(*key)}, {"probes", nlohmann::json::object()}});
}

void keep_probes_of_copy(const fs::path& source, const fs::path& copy) {
  const auto from = probe_key({}, source);
  const auto to = probe_key({}, copy);
  if (!from || !to) return;
  std::lock_guard lock(kept_probes_mutex());
  auto record = read_kept(source);
  if (!record || record->value("identity", nlohmann::json()) != kept_identity(*from)) return;
  (*record)["identity"] = kept_identity(*to);
  (*record)["copy_of"] = {{"path", source.string()}, {"identity", kept_identity(*from)}};
  write_kept(copy, *record);
}

void rename_keeping_probes(const fs::path& from, const fs::path& to) {
  std::unique_lock lock(kept_probes_mutex());
  const auto key = probe_key({}, from);
  auto record = read_kept(from);
  const bool held = key && record && record->value("identity", nlohmann::json()) == kept_identity(*key);
  fs::rename(from, to);
  std::error_code ec;
  fs::remove(kept_probes_path(from), ec);
  if (!held) return;
  // The rename changed only the file's status-change time: its answers
  // still hold, now for the new name.
  if (const auto moved = probe_key({}, to)) {
    (*record)["identity"] = kept_identity(*moved);
    write_kept(to, *record);
  }
}

// Every optional field printed, as "N/A" where unknown, so the fields keep
// ffprobe's own order and value for each writer.
const std::vector<std::string>& DESCRIPTION_PROBE() {
  static const std::vector<std::string> options{
      "-show_optional_fields", "always", "-show_entries",
      "format=duration:stream=index,codec_type,width,height,sample_rate,channels,r_frame_rate,avg_frame_rate,duration",
      "-of", "json=c=1"};
  return options;
}

const std::vector<std::string>& DURATION_PROBE() {
  static const std::vector<std::string> options{"-show_entries", "format=duration", "-of",
                                                "default=noprint_wrappers=1:nokey=1"};
  return options;
}

const std::vector<std::string>& VIDEO_PACKETS_PROBE() {
  static const std::vector<std::string> options{"-select_streams", "v:0", "-count_packets", "-show_entries",
                                                "stream=nb_read_packets", "-of", "csv=p=0"};
  return options;
}

const std::vector<std::string>& AUDIO_PRESENCE_PROBE() {
  static const std::vector<std::string> options{"-select_streams", "a", "-show_entries", "stream=index", "-of",
                                                "csv=p=0"};
  return options;
}

base::ProcessResult remembered_probe(const std::vector<std::string>& options, const fs::path& path) {
  // The identity is taken before the run: a file changed meanwhile has a new
  // one by the next call.
  const auto key = probe_key(options, path);
  if (key) {
    if (auto known = known_answer(path, *key)) return *known;
    if (const auto described = described_probe(options)) {
      if (auto answer = described_answer(*described, remembered_probe(DESCRIPTION_PROBE(), path))) return *answer;
    }
  }
  base::ProcessResult result = default_capture_runner()(probe_argv(options, path));
  if (key) {
    probe_memo().put(*key, result);
    keep_answer(path, *key, result);
  }
  return result;
}

std::optional<base::ProcessResult> probe_within(const std::vector<std::string>& options, const fs::path& path,
                                                std::chrono::milliseconds limit) {
  const auto key = probe_key(options, path);
  if (key) {
    if (auto known = known_answer(path, *key)) return *known;
    if (const auto described = described_probe(options)) {
      const auto description = probe_within(DESCRIPTION_PROBE(), path, limit);
      if (!description) return std::nullopt;  // its own run would not do better
      if (auto answer = described_answer(*described, *description)) return answer;
    }
  }
  base::ProcessSpec spec;
  spec.argv = base::media_tool_argv(probe_argv(options, path));
  spec.merge_stderr = false;
  spec.new_group = false;
  base::ProcessResult result;
  try {
    result = base::run_process(spec, limit);
  } catch (const base::ProcessError&) {
    return std::nullopt;
  }
  if (result.timed_out) return std::nullopt;
  if (key) {
    probe_memo().put(*key, result);
    keep_answer(path, *key, result);
  }
  return result;
}

std::optional<double> probe_seconds(const fs::path& path, std::chrono::milliseconds limit) {
  const auto result = probe_within(DURATION_PROBE(), path, limit);
  if (!result || result->exit_code != 0) return std::nullopt;
  return base::parse_real(result->output);
}

std::string first_output_line(const base::ProcessResult& result) { return first_line(result.output); }

void probe_ahead(const std::vector<std::string>& options, const std::vector<fs::path>& paths) {
  if (described_probe(options)) {
    std::vector<fs::path> unknown;
    for (const auto& path : paths) {
      const auto key = probe_key(options, path);
      if (key && !known_answer(path, *key)) unknown.push_back(path);
    }
    probe_ahead(DESCRIPTION_PROBE(), unknown);
    return;
  }
  std::vector<Argv> commands;
  std::vector<ProbeKey> keys;
  std::vector<fs::path> probed;
  for (const auto& path : paths) {
    const auto key = probe_key(options, path);
    if (!key || known_answer(path, *key) || std::find(keys.begin(), keys.end(), *key) != keys.end()) continue;
    commands.push_back(probe_argv(options, path));
    keys.push_back(*key);
    probed.push_back(path);
  }
  if (commands.size() < 2) return;  // nothing to gain over the call itself
  try {
    // Each ffprobe holds tens of MiB: as many as the cores this process may
    // use, not the machine's (a pinned render on a big machine ran eight).
    const std::size_t at_once = std::max<std::size_t>(2, usable_cores());
    run_side_by_side(commands, at_once, {},
                     [&](std::size_t i, base::ProcessResult& result) {
                       probe_memo().put(keys[i], result);
                       keep_answer(probed[i], keys[i], result);
                     });
  } catch (const base::ProcessError&) {
  }
}

MediaProbeExecutor::MediaProbeExecutor(CaptureRunner run) : run_(std::move(run)) {}

base::ProcessResult MediaProbeExecutor::probe(const std::vector<std::string>& options, const fs::path& path) const {
  return run_ ? run_(probe_argv(options, path)) : remembered_probe(options, path);
}

bool MediaProbeExecutor::has_audio(const fs::path& path) const {
  try {
    const auto result = probe(AUDIO_PRESENCE_PROBE(), path);
    return result.exit_code == 0 && !base::trim(result.output).empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<double> MediaProbeExecutor::positive_number(const std::vector<std::string>& options,
                                                          const fs::path& path) const {
  try {
    const auto result = probe(options, path);
    if (result.exit_code != 0) return std::nullopt;
    const auto value = base::parse_real(result.output);
    if (!value || *value <= 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> MediaProbeExecutor::duration(const fs::path& path) const {
  return positive_number(DURATION_PROBE(), path);
}

std::optional<double> MediaProbeExecutor::video_duration(const fs::path& path) const {
  return positive_number(
      {"-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "default=noprint_wrappers=1:nokey=1"},
      path);
}

bool _has_audio(const fs::path& path) {
  const auto result = remembered_probe(AUDIO_PRESENCE_PROBE(), path);
  return !base::trim(result.output).empty();
}

double _duration(const fs::path& path) {
  const auto result = remembered_probe(DURATION_PROBE(), path);
  if (result.exit_code != 0) {
    throw MediaProbeError("ffprobe failed for " + path.string() + " (exit " +
                          std::to_string(result.exit_code) + "): " + base::trim(result.error));
  }
  const auto value = base::parse_real(result.output);
  if (!value) {
    throw MediaProbeError("ffprobe gave no duration for " + path.string() + ": " +
                          base::trim(result.output));
  }
  return *value;
}

long _video_packets(const fs::path& path) {
  const auto result = remembered_probe(VIDEO_PACKETS_PROBE(), path);
  const auto value = base::parse_real(result.output);
  if (result.exit_code != 0 || !value || *value < 1) {
    throw MediaProbeError("ffprobe gave no video packet count for " + path.string() + ": " +
                          base::trim(result.error.empty() ? result.output : result.error));
  }
  return static_cast<long>(*value);
}

VideoStreamFacts _probe_video_stream(const fs::path& path) {
  const auto result = remembered_probe(
      {"-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate", "-of", "csv=p=0"}, path);
  if (result.exit_code != 0) {
    throw MediaProbeError("ffprobe failed for " + path.string() + " (exit " +
                          std::to_string(result.exit_code) + "): " + base::trim(result.error));
  }
  const auto parts = split_commas(first_line(result.output));
  const auto width = parts.size() == 3 ? read_int(parts[0]) : std::nullopt;
  const auto height = parts.size() == 3 ? read_int(parts[1]) : std::nullopt;
  // The rate goes into filter text as is, so only ffprobe's "N/D" form passes.
  const std::string rate = parts.size() == 3 ? parts[2] : "";
  const auto slash = rate.find('/');
  const bool rate_ok = slash != std::string::npos && base::is_digits(rate.substr(0, slash)) &&
                       base::is_digits(rate.substr(slash + 1));
  if (!width || !height || !rate_ok) {
    throw MediaProbeError("no video stream facts for " + path.string() + ": " +
                          base::trim(result.output));
  }
  return {*width, *height, rate};
}

std::optional<AudioStreamFacts> _probe_audio_stream(const fs::path& path) {
  const auto result = remembered_probe(
      {"-select_streams", "a:0", "-show_entries", "stream=sample_rate,channels", "-of", "csv=p=0"}, path);
  const auto parts = split_commas(first_line(result.output));
  if (parts.size() != 2) return std::nullopt;
  const auto rate = read_int(parts[0]);
  const auto channels = read_int(parts[1]);
  if (!rate || !channels) return std::nullopt;
  return AudioStreamFacts{*rate, *channels};
}

nlohmann::json probe_format_and_streams(const fs::path& path) {
  const auto run = remembered_probe({"-print_format", "json", "-show_format", "-show_streams"}, path);
  if (run.exit_code != 0) {
    const std::string error = base::trim(run.error);
    throw MediaProbeError(error.size() <= 400 ? error : error.substr(error.size() - 400));
  }
  return nlohmann::json::parse(run.output);
}

}  // namespace domain::rendering
