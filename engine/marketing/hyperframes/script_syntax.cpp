#include "marketing/hyperframes/script_syntax.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/hashing.h"
#include "base/lru_memo.h"
#include "base/process.h"
#include "base/text.h"
#include "marketing/hyperframes/page_scan.h"

namespace marketing::hyperframes {

namespace {

// A script body in a file of its own, removed when the object goes.
class ScriptFile {
 public:
  static std::optional<ScriptFile> write(std::string_view body) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-inline-script-XXXXXX.js").string();
    int fd = ::mkostemps(pattern.data(), 3, O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ScriptFile file(pattern);
    bool ok = true;
    for (size_t done = 0; ok && done < body.size();) {
      ssize_t n = ::write(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return file;
  }
  ScriptFile(ScriptFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  ScriptFile& operator=(ScriptFile&&) = delete;
  ~ScriptFile() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScriptFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Whether `line` starts with a word ending in "Error:" ("SyntaxError: ...").
bool names_an_error(std::string_view line) {
  size_t word = 0;
  while (word < line.size() && (std::isalnum(static_cast<unsigned char>(line[word])) || line[word] == '_')) ++word;
  return word >= 5 && word < line.size() && line[word] == ':' && line.substr(word - 5, 5) == "Error";
}

// The line naming the error, else the first non-blank line, else "syntax
// error". Node's output is read as bytes: it need not be valid UTF-8.
std::string summary_of(std::string_view errors) {
  std::optional<std::string> first;
  size_t at = 0;
  while (at <= errors.size()) {
    size_t end = errors.find('\n', at);
    if (end == std::string_view::npos) end = errors.size();
    std::string line = base::trim(std::string(errors.substr(at, end - at)));
    if (!line.empty()) {
      if (names_an_error(line)) return line;
      if (!first) first = line;
    }
    at = end + 1;
  }
  return first.value_or("syntax error");
}

// Node's verdict per script: the digest of the node program and the body to
// the problem text, or "" when node accepts it. A page list re-checks the
// same scripts on every load; node costs tens of milliseconds a run.
base::LruMemo<std::string, std::string>& verdicts() {
  static base::LruMemo<std::string, std::string> memo(4096);
  return memo;
}

}  // namespace

std::vector<std::string> inline_script_syntax_problems(std::string_view page, std::chrono::milliseconds timeout) {
  const scan::Utf8Text utf8(page);
  const std::string_view text = utf8.view();
  std::vector<std::string> problems;
  auto node = base::which("node");
  if (!node) return problems;
  for (const scan::Element& script : scan::elements(text, "script", true)) {
    std::string_view tag = text.substr(script.start_tag.begin, script.start_tag.end - script.start_tag.begin);
    if (scan::attribute(tag, "src")) continue;
    std::string_view body = text.substr(script.body.begin, script.body.end - script.body.begin);
    if (scan::is_blank(body)) continue;
    const std::string key = base::sha256_hex(node->string() + '\0' + std::string(body));
    if (auto known = verdicts().get(key)) {
      if (!known->empty()) problems.push_back(*known);
      continue;
    }
    auto file = ScriptFile::write(body);
    if (!file) continue;
    base::ProcessSpec spec;
    spec.argv = {node->string(), "--check", file->path()};
    spec.merge_stderr = false;
    base::ProcessResult result;
    try {
      result = base::run_process(spec, timeout);
    } catch (const std::exception&) {
      continue;
    }
    // A run that timed out gives no verdict to keep.
    if (result.timed_out) continue;
    if (result.exit_code == 0) {
      verdicts().put(key, "");
      continue;
    }
    std::string problem = "inline <script> has invalid syntax: " + summary_of(result.error);
    if (result.exit_code > 0) verdicts().put(key, problem);  // not a run killed by a signal
    problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace marketing::hyperframes
