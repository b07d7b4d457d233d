#include "shell_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <httplib.h>
#include <sstream>

#include "support/load_wait.h"

namespace shell_test {
namespace fs = std::filesystem;

FakeEngine::FakeEngine() {
  fs::create_directories(dir_.path() / "sidecars");
  fs::create_symlink(std::string(Q_TEST_DIR) + "/shell-fake-engine", program());
}

void FakeEngine::script(const nlohmann::json& script) {
  std::ofstream(dir_.path() / "sidecars" / "fake-script.json") << script.dump();
}

nlohmann::json FakeEngine::log(std::chrono::milliseconds timeout) {
  fs::path file = dir_.path() / "sidecars" / "fake-log.json";
  eventually([&] { return fs::exists(file); }, timeout);
  return read_json_file(file);
}

void FakeEngine::forget_log() { fs::remove(dir_.path() / "sidecars" / "fake-log.json"); }

nlohmann::json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

namespace {
// The whole of a /proc file, or "" when the process is gone. A process may end
// between the open and the read, and the read then fails with ESRCH; a file
// stream would throw there, so plain reads are used.
std::string read_proc(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}
}  // namespace

bool process_alive(pid_t pid) {
  // A zombie has ended: read its state rather than signalling it.
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    long ppid;
    if (rest >> state >> ppid && ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

namespace {
std::vector<std::string> split_nul(const std::string& path) {
  std::string text = read_proc(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\0') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  return out;
}
}  // namespace

std::vector<std::string> proc_cmdline(pid_t pid) { return split_nul("/proc/" + std::to_string(pid) + "/cmdline"); }

std::map<std::string, std::string> proc_environ(pid_t pid) {
  std::map<std::string, std::string> out;
  for (auto& entry : split_nul("/proc/" + std::to_string(pid) + "/environ")) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds timeout) {
  return qtest::eventually(fn, timeout);
}

Driver::Driver(std::map<std::string, std::string> env, bool own_network) {
  base::ProcessSpec spec;
  spec.argv = {e2e::bin("quorvane-shell-driver")};
  if (own_network) spec.argv.insert(spec.argv.begin(), std::string(Q_TEST_DIR) + "/shell-netns-exec");
  spec.env = std::move(env);
  spec.merge_stderr = false;
  spec.stdin_pipe = true;
  child_ = std::make_unique<base::ChildProcess>(spec);
  reader_ = std::thread([this] {
    child_->pump([this](std::string_view line, bool is_stderr) {
      std::lock_guard lock(mutex_);
      if (is_stderr) {
        stderr_.append(line);
        stderr_.push_back('\n');
      } else {
        auto value = nlohmann::json::parse(line, nullptr, false);
        lines_.push_back(value.is_discarded() ? nlohmann::json(std::string(line)) : value);
      }
      changed_.notify_all();
    });
  });
}

Driver::~Driver() {
  child_->kill_group(SIGKILL);
  child_->wait();
  if (reader_.joinable()) reader_.join();
}

void Driver::send_raw(const std::string& line) { child_->write_stdin(line + "\n"); }

nlohmann::json Driver::request(const std::string& cmd, const nlohmann::json& args, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  send_raw(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  std::unique_lock lock(mutex_);
  nlohmann::json found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
      if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
        found = *it;
        lines_.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> Driver::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
  auto line = lines_.front();
  lines_.erase(lines_.begin());
  return line;
}

std::optional<nlohmann::json> Driver::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it)
      if (it->is_object() && it->value("event", "") == name) {
        found = *it;
        lines_.erase(it);
        return true;
      }
    return false;
  });
  return found;
}

std::string Driver::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool Driver::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

void Driver::close_input() { child_->close_stdin(); }

std::optional<int> Driver::wait_exit(std::chrono::milliseconds timeout) { return child_->wait_for(timeout); }

struct HealthServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> release{false};
};

HealthServer::HealthServer(int status, std::string body, bool stall) : impl_(std::make_unique<Impl>()) {
  impl_->server.Get("/health", [this, status, body, stall](const httplib::Request&, httplib::Response& res) {
    while (stall && !impl_->release) std::this_thread::sleep_for(20ms);
    res.status = status;
    res.set_content(body, "application/json");
  });
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(5ms);
}

HealthServer::~HealthServer() {
  impl_->release = true;
  impl_->server.stop();
  impl_->thread.join();
}

std::string HealthServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/health"; }

std::string run_text(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  auto result = base::run_process({.argv = std::move(argv), .env = env, .merge_stderr = false}, 10s);
  if (result.exit_code != 0) return {};
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

std::optional<int> run_with_input(std::vector<std::string> argv, std::map<std::string, std::string> env,
                                  const std::string& input) {
  base::ChildProcess child({.argv = std::move(argv), .env = std::move(env), .capture = false, .stdin_pipe = true});
  child.write_stdin(input);
  child.close_stdin();
  return child.wait_for(10s);
}

bool unlock_keyring(const std::map<std::string, std::string>& env) {
  if (run_with_input({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, env, "test-password") != 0)
    return false;
  return eventually([&] {
    const std::string answer =
        run_text({"dbus-send", "--bus=" + env.at("DBUS_SESSION_BUS_ADDRESS"), "--print-reply",
                  "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                  "string:org.freedesktop.secrets"},
                 env);
    return answer.find("boolean true") != std::string::npos;
  });
}

std::string files_text(const fs::path& dir, const std::string& extension) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().extension() != extension) continue;
    std::ifstream in(entry.path());
    text.append((std::istreambuf_iterator<char>(in)), {});
  }
  return text;
}

namespace {

// An X server on its way out removes its socket file and lock after a new
// server may already have taken the same display number, and a client in a
// network namespace of its own has only that socket file (abstract sockets
// belong to a network namespace). `Xvfb -displayfd` takes the lowest free
// number, which is exactly the one a server of a test running beside this one
// has just given up; a number drawn from a wide range is practically never
// the one being given up. The server counts as started once such a client
// gets an answer from it while it still runs (a number already taken makes
// our server exit, and the answer was then another's).
// An X server also resets itself each time its last client leaves, and a
// client connecting during that reset is refused ("cannot open display"):
// the start-up probe, and the window searches polling before the program has
// connected, are each a last client. Four loops of probes side by side lost
// 2 of 1,200 connections to resets and none of 1,600 with -noreset.
std::unique_ptr<base::ChildProcess> start_xvfb(std::string& display) {
  const std::string xprop = base::which("xprop").value_or("xprop").string();
  std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> numbers(1000, 30000);
  std::string said;
  for (int attempt = 0; attempt < 5; ++attempt) {
    display = std::to_string(numbers(draw));
    if (fs::exists("/tmp/.X" + display + "-lock") || fs::exists("/tmp/.X11-unix/X" + display)) continue;
    auto xvfb = std::make_unique<base::ChildProcess>(base::ProcessSpec{
        .argv = {"Xvfb", ":" + display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}});
    bool answered = eventually([&] {
      if (xvfb->try_wait()) return true;
      return base::run_process({.argv = {std::string(Q_TEST_DIR) + "/shell-netns-exec", xprop, "-display",
                                         ":" + display, "-root", "-len", "0"}},
                               5s).exit_code == 0;
    }, 10s);
    if (answered && !xvfb->try_wait()) return xvfb;
    said += "display :" + display + (answered ? " was taken" : " did not answer a client in a network of its own") +
            "\n";
    xvfb->kill_group(SIGTERM);
    xvfb->pump([&](std::string_view line, bool) { said.append(line).append("\n"); },
               std::chrono::steady_clock::now() + 2s);
    xvfb->wait();
  }
  throw std::runtime_error("Xvfb did not start:\n" + said);
}

}  // namespace

Desktop::Desktop() {
  std::string display;
  xvfb_ = start_xvfb(display);
  const std::string bus = "unix:path=" + (home() / "bus").string();
  dbus_ = std::make_unique<base::ChildProcess>(base::ProcessSpec{
      .argv = {"dbus-daemon", "--session", "--nofork", "--address=" + bus}, .capture = false});
  if (!eventually([&] { return fs::exists(home() / "bus"); })) throw std::runtime_error("dbus-daemon did not start");
  fs::path run = home() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(home() / "family" / "Tessarine");
  env_ = {{"HOME", home().string()},
          {"DISPLAY", ":" + display},
          {"DBUS_SESSION_BUS_ADDRESS", bus},
          {"XDG_RUNTIME_DIR", run.string()},
          {"XDG_STATE_HOME", (home() / "state").string()},
          {"XDG_CACHE_HOME", (home() / "cache").string()},
          {"XDG_DATA_HOME", (home() / "share").string()},
          {"XDG_CONFIG_HOME", (home() / "config").string()},
          {"LOCALAPPDATA", (home() / "family").string()},
          {"QUORVANE_DATA_DIR", (home() / "data").string()},
          {"TESSARINE_MODE", "dev"},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

Desktop::~Desktop() {
  if (dbus_) {
    dbus_->kill_group(SIGTERM);
    dbus_->wait();
  }
  // An X server still on its way out removes its socket and lock file after
  // the next server may already have taken the same display number: the next
  // one must start only once this one is gone.
  if (xvfb_) {
    xvfb_->kill_group(SIGTERM);
    xvfb_->wait();
  }
}

std::string Desktop::visible_window() const {
  std::string id = run_text({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"}, env_);
  return id.substr(0, id.find('\n'));
}

bool Desktop::store_shared_sign_in(const std::string& token) {
  return unlock_keyring(env_) &&
         run_with_input({"secret-tool", "store", "--label=shared", "service", "com.morvenix.tessarine", "account",
                         "shared-session", "target", "shared-session.com.morvenix.tessarine"},
                        env_, nlohmann::json{{"accessToken", token}}.dump()) == 0;
}

std::unique_ptr<base::ChildProcess> Desktop::launch_beside_auth(const std::string& program, const std::string& token) {
  env_["QUORVANE_AUTH_SERVER"] = "http://127.0.0.1:18081";
  return std::make_unique<base::ChildProcess>(base::ProcessSpec{
      .argv = {std::string(Q_TEST_DIR) + "/shell-netns-exec", "/bin/sh", "-c",
               "\"$0\" --port 18081 --user \"$3\":u-1:window@example.com >\"$1\" 2>&1 & exec \"$2\"",
               e2e::bin("standin-auth-server"), (home() / "standin.log").string(), program, token},
      .env = env_,
      .capture = false});
}

}  // namespace shell_test
