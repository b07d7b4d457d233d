// A scripted stand-in for quorvane-engine, for the shell's tests. It reads
// fake-script.json beside the path it was started as and logs its argv,
// environment and pids to fake-log.json there. Script keys (all optional):
// "stdout"/"stderr" (text written at once), "grandchild" (start a process in
// a session of its own that sleeps), "listen" (serve the port given as the
// first argument: accept and close), "sleep_ms" (then end), "exit" (code),
// "signal" (raised at the end). The log also holds the blocked and ignored
// signal masks it started with ("SigBlk", "SigIgn"). Without "sleep_ms" it runs until killed.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(argv[0]).parent_path();
  nlohmann::json script = nlohmann::json::object();
  if (std::ifstream in{dir / "fake-script.json"}) {
    std::stringstream text;
    text << in.rdbuf();
    script = nlohmann::json::parse(text.str());
  }
  nlohmann::json log;
  log["argv"] = std::vector<std::string>(argv, argv + argc);
  log["pid"] = ::getpid();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) log["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (std::ifstream status{"/proc/self/status"}) {
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
        log[line.substr(0, 6)] = line.substr(line.find_first_not_of(" \t", 7));
  }
  if (script.value("grandchild", false)) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    log["grandchild"] = pid;
  }
  {
    std::ofstream out(dir / "fake-log.json.tmp");
    out << log.dump();
  }
  fs::rename(dir / "fake-log.json.tmp", dir / "fake-log.json");

  if (script.contains("stdout")) {
    std::string s = script["stdout"];
    ::write(1, s.data(), s.size());
  }
  if (script.contains("stderr")) {
    std::string s = script["stderr"];
    ::write(2, s.data(), s.size());
  }
  if (script.value("listen", false) && argc > 1) {
    std::thread([port = std::atoi(argv[1])] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return;
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    }).detach();
  }
  if (!script.contains("sleep_ms")) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int>()));
  if (script.contains("signal")) ::raise(script["signal"].get<int>());
  return script.value("exit", 0);
}
