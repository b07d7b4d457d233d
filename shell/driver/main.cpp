// quorvane-shell-driver: the desktop shell's engine half without a window,
// for tests. It runs the setup hook's engine steps, then reads one request a
// line on standard input ({"id": 1, "cmd": "get_engine_status", "args": {}})
// and writes one answer a line ({"id": 1, "ok": ...} or {"id": 1, "error":
// "..."}) and the events ({"event": "engine-stopped", "payload": ...}). End
// of input, SIGINT or SIGTERM run the exit handler; the exit code is 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine_sidecar/engine_control.h"
#include "lib/commands.h"

namespace {

std::mutex out_mutex;

void write_line(const nlohmann::ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void exit_shell(shell::ShellApp& app) {
  static std::atomic<bool> exiting{false};
  if (!exiting.exchange(true)) {
    shell::on_app_exit(app);
    std::lock_guard lock(out_mutex);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  for (;;) ::pause();
}

}  // namespace

int main() {
  // Signals go to one thread that runs the exit handler; every other thread
  // (the supervisors and commands included) keeps them blocked.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  static shell::ShellApp app;
  app.emit = [](const std::string& event, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
  };
  auto store = shell::secret_service_store();
  static shell::Shell sh{app, *store};

  std::thread([quit] {
    int sig = 0;
    sigwait(&quit, &sig);
    exit_shell(app);
  }).detach();

  shell::setup_engine(app);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = nlohmann::json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      write_line({{"id", nullptr}, {"error", "invalid request"}});
      continue;
    }
    nlohmann::ordered_json id = request.contains("id") ? nlohmann::ordered_json::parse(request["id"].dump()) : nullptr;
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
    shell::dispatch_command(sh, request["cmd"].get<std::string>(), args, [id](shell::CommandAnswer a) {
      nlohmann::ordered_json line;
      line["id"] = id;
      if (a.ok) {
        line["ok"] = std::move(a.value);
      } else {
        line["error"] = a.error;
      }
      write_line(line);
    });
  }
  exit_shell(app);
}
