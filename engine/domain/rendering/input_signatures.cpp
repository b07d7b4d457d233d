/*
 * Turns files, fonts, a source tree and lower thirds into small JSON values or digests that change
 * when the input does. File signatures take one stat of the file, then digest its bytes, either
 * afresh or through a memo keyed by size and times. The two environment signatures are slower to
 * build and are kept process-wide; the Remotion one contains the font one, so the two must be
 * reset together and in order. Missing inputs get a fixed marker or digest of their own, while a
 * file that exists but cannot be read throws.
 */
#include "domain/rendering/input_signatures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/errors.h"
#include "base/hashing.h"
#include "base/lru_memo.h"
#include "base/process.h"
#include "base/text.h"
#include "freeze/component_environment.h"
#include "pellowin_core/paths.h"
#include "server/models/scenes.h"
#include "tessarine_shared/app_dependencies.h"

namespace domain::rendering {

using nlohmann::json;

namespace {

constexpr size_t kHashChunk = 65536;
constexpr size_t kStrongMemoEntries = 128;

// Counted per thread, so work running in parallel on other threads does not show up in a caller's
// figure. A digest answered from the memo reads nothing and adds nothing.
thread_local uint64_t t_digest_bytes = 0;

// The cast comes first so that the multiplication is done in 64 bits; 2 s and 5 ns give
// 2000000005.
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The caller's path text in normal form: "." and ".." folded, doubled and
// trailing separators dropped; links not resolved.
std::string normal_text(const fs::path& path) {
  // lexically_normal keeps a trailing separator: "a/./b/../c/" becomes "a/c/", and the loop below
  // makes it "a/c". The size test leaves the root "/" whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The regular file's status; nullopt when absent or not a regular file.
std::optional<struct stat> regular_status(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes and the size and times are those of its
  // target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::string file_digest(const fs::path& path, const struct stat& st) {
  // Rereading up to the limit catches an edit that leaves size and times unchanged. Above it the
  // cost is avoided by trusting those values as the file's identity.
  if (st.st_size <= FULL_HASH_LIMIT) return _hash_file_full(path);
  return _hash_file_strong(path, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim));
}

// Reads the whole file in `chunk`-byte pieces, handing each to `feed`;
// returns the number of bytes read. Throws std::system_error.
template <class Feed>
uint64_t read_file(const fs::path& path, size_t chunk, Feed&& feed) {
  // Close-on-exec keeps the descriptor out of child processes, such as the fc-list run started
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::errno_error("cannot read " + path.string());
  std::vector<char> buffer(chunk);
  uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal arriving before any data was read is not an error, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved before it.
      const int err = errno;
      ::close(fd);
      throw base::errno_error("cannot read " + path.string(), err);
    }
    if (n == 0) break;
    feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

using StrongKey = std::tuple<std::string, int64_t, int64_t, int64_t>;

base::LruMemo<StrongKey, std::string>& strong_memo() {
  static base::LruMemo<StrongKey, std::string> memo(kStrongMemoEntries);
  return memo;
}

// A process-wide remembered text; a reset during a computation keeps the
// computed value out of the memo, so nothing from before a reset survives it.
class EnvMemo {
 public:
  // The lock is not held while `compute` runs, so two threads may both do the work, but neither
  // blocks the other or a reset. If the generation was 3 at the start and a reset makes it 4, the
  // caller still gets its value but it is not stored.
  template <class Compute>
  std::string get(Compute&& compute) {
    uint64_t generation;
    {
      std::lock_guard lock(mu_);
      if (value_) return *value_;
      generation = generation_;
    }
    std::string value = compute();
    std::lock_guard lock(mu_);
    if (generation == generation_) value_ = value;
    return value;
  }
  void reset() {
    std::lock_guard lock(mu_);
    value_.reset();
    // Raised even when nothing is stored, since a computation may be under way that has to be
    // marked stale.
    ++generation_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> value_;
  uint64_t generation_ = 0;
};

EnvMemo& font_memo() {
  static EnvMemo memo;
  return memo;
}

EnvMemo& remotion_memo() {
  static EnvMemo memo;
  return memo;
}

std::vector<std::string> font_lines() {
  base::ProcessSpec spec;
  // fontconfig itself turns the two backslash escapes into a tab and a newline.
  spec.argv = {"fc-list", "--format", "%{family[0]}\\t%{file}\\n"};
  spec.merge_stderr = false;
  std::vector<std::string> lines;
  try {
    const auto result = base::run_process(spec, std::chrono::seconds(20));
    // A time-out or failed run gives no lines at all, so partial output never enters the
    // signature.
    if (result.timed_out || result.exit_code != 0) return lines;
    size_t start = 0;
    const std::string& out = result.output;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      // A last line without a newline still counts: "a\nb" yields "a" and "b".
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
  } catch (const base::ProcessError&) {
    lines.clear();
  }
  return lines;
}

std::string compute_font_sig() {
  std::vector<std::string> lines = font_lines();
  // Sorting makes the digest independent of the order in which fc-list prints the fonts.
  std::sort(lines.begin(), lines.end());
  base::Sha1 sha;
  if (lines.empty()) sha.update("no-fontconfig");
  for (const auto& line : lines) {
    const size_t tab = line.find('\t');
    // Without a tab, `substr` takes the whole line as the family, and the empty file name then
    // leads to "missing".
    const std::string family = line.substr(0, tab);
    const std::string file = tab == std::string::npos ? "" : line.substr(tab + 1);
    sha.update(base::trim(family));
    sha.update(":");
    struct stat st {};
    if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
      // Size and time stand in for the font's bytes, which are not read: family "Sans" with 1200
      // bytes, modified at 5 s, feeds "Sans:1200:5000000000".
      sha.update(std::to_string(st.st_size) + ":" + std::to_string(ns_of(st.st_mtim)));
    } else {
      sha.update("missing");
    }
  }
  return sha.hex_digest();
}

std::string source_tree_digest() {
  base::Sha1 sha;
  const auto project = remotion_project_dir();
  // With no project or no "src" folder the result is the digest of empty input, so callers still
  // get a well-formed value.
  if (!project) return sha.hex_digest();
  const fs::path src = *project / "src";
  std::error_code ec;
  if (!fs::is_directory(src, ec)) return sha.hex_digest();
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps one entry whose type cannot be read from ending the walk, which
    // stops on `ec`.
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) files.push_back(it->path());
  }
  // Element-wise order of the paths, the same on every machine.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    sha.update(file.lexically_relative(src).string());
    // The NUL marks where the name ends, so file "a" holding "bc" differs from file "ab" holding
    // "c". The explicit length is needed because "\0" read as a C string is empty.
    sha.update(std::string_view("\0", 1));
    read_file(file, 1 << 20, [&](std::string_view bytes) { sha.update(bytes); });
    sha.update(std::string_view("\0", 1));
  }
  return sha.hex_digest();
}

}  // namespace

std::string _hash_file_full(const fs::path& path) {
  base::Sha1 sha;
  t_digest_bytes += read_file(path, kHashChunk, [&](std::string_view bytes) { sha.update(bytes); });
  return sha.hex_digest();
}

std::string _hash_file_strong(const fs::path& path, int64_t size, int64_t mtime_ns, int64_t ctime_ns) {
  return strong_memo().get_or_compute(StrongKey{path.string(), size, mtime_ns, ctime_ns},
                                      [&] { return _hash_file_full(path); });
}

uint64_t digest_bytes_read() { return t_digest_bytes; }
void reset_digest_bytes_read() { t_digest_bytes = 0; }

json _file_sig(const fs::path& path) {
  if (path.empty()) return nullptr;
  const std::string text = normal_text(path);
  const auto st = regular_status(path);
  if (!st) return json::array({text, "missing"});
  const int64_t size = st->st_size;
  // A small file's times are left out, so touching it keeps its signature, while touching a larger
  // one changes it. A file of exactly 67108864 bytes still takes the short form.
  if (size <= FULL_HASH_LIMIT) return json::array({text, size, "sha1", file_digest(path, *st)});
  return json::array({text, size, ns_of(st->st_mtim), ns_of(st->st_ctim), "sha1", file_digest(path, *st)});
}

json _content_sig(const fs::path& path) {
  if (path.empty()) return nullptr;
  const auto st = regular_status(path);
  if (!st) return json::array({"missing"});
  // Times are left out at every size; touching a large file forces a new digest, but equal bytes
  // give an equal signature.
  return json::array({static_cast<int64_t>(st->st_size), "sha1", file_digest(path, *st)});
}

std::string _font_env_sig() { return font_memo().get(compute_font_sig); }

std::string _remotion_bundle_sig() {
  return remotion_memo().get([] { return base::sha1_hex(source_tree_digest() + ":" + _font_env_sig()); });
}

void reset_render_env_sig_cache() {
  // Fonts go first. In the other order, a Remotion computation starting between the two resets
  // could pick up the old font signature and store it as current.
  font_memo().reset();
  remotion_memo().reset();
}

std::optional<fs::path> remotion_project_dir(bool provision) {
  if (!base::env::installed_mode()) return pellowin_core::PROJECT_DIR() / "engine" / "marketing" / "remotion";
  // A configured folder wins even when `provision` is set, so nothing is installed then; its
  // existence is not checked here.
  if (auto configured = base::env::non_blank("QUORVANE_REMOTION_DIR")) return fs::path(*configured);
  if (provision) return fs::path(freeze::provision_component_path("quorvane-remotion"));
  try {
    const auto status =
        tessarine_shared::dependency_install_status(freeze::dependency_data_root(), "quorvane-remotion");
    const auto installed = status.find("installed");
    const auto directory = status.find("directory");
    if (installed != status.end() && installed->is_boolean() && installed->get<bool>() &&
        directory != status.end() && directory->is_string()) {
      return fs::path(directory->get<std::string>());
    }
  } catch (const std::exception&) {
    // An unreadable receipt means no installed project.
  }
  return std::nullopt;
}

json _lt_sig(const json& lower_third) {
  if (!lower_third.is_object()) return nullptr;
  auto field = [&](const char* name) {
    // Looked up with `find` because `[]` on a const object requires the key to exist.
    auto it = lower_third.find(name);
    return it == lower_third.end() ? json(nullptr) : *it;
  };
  return json::array({field("title"), field("subtitle"), field("side")});
}

json _lt_sig(const std::optional<server::models::LowerThird>& lower_third) {
  if (!lower_third) return nullptr;
  // The closing null holds the place of the side, so this equals the JSON overload's result for
  // the same title and subtitle without a side: title "A" alone gives ["A", null, null].
  return json::array({lower_third->title,
                      lower_third->subtitle ? json(*lower_third->subtitle) : json(nullptr), nullptr});
}

}  // namespace domain::rendering
