// dependency-server: stands in for the family's download server on loopback.
// Serves "<root>/<app>/<dep>/manifest.json" at /deps/<app>/<dep>/manifest.json
// and every other file under /deps/ with Range (206, 416). POST /_control
// tells it to misbehave; every request is logged as one JSON line (--log) and
// listed by GET /_requests.
//
// Control body: {"mode": "normal|corrupt|truncate|stall|ignore-range|status|huge",
//                "after": byte offset where corrupt/truncate/stall act (default 0),
//                "status": HTTP status for mode "status",
//                "size": bytes of blanks that mode "huge" sends in place of the
//                        file (default 2 GiB); its log line, written when the
//                        client stops reading, says how many were "sent",
//                "target": "archives" (default), "manifest" or "all",
//                "count": requests affected before "normal" returns (default: all)}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Answers one HTTP request per loopback connection, each on its own detached thread. handle parses
// the request, then replaces the shared control, dumps the request list, or passes a file below
// the root to serve_file, which takes its own copy of the control before deciding what to send.
// The control and the request list live in g_server and are touched only under its mutex; the root
// and log path are set before the first thread starts and only read afterwards. Except in mode
// "huge", a file request is logged before its answer goes out, so a client holding the answer can
// already find the line.
struct Control {
  std::string mode = "normal";
  uint64_t after = 0;
  int status = 500;
  std::string target = "archives";
  // Only a positive count runs down. Zero and negative values keep the control in force until the
  // next POST to /_control.
  long count = -1;
  // The shift is done in 64 bits because 2 << 30 does not fit a 32-bit int.
  uint64_t size = uint64_t{2} << 30;
};

struct Server {
  fs::path root;
  fs::path log_file;
  std::mutex mutex;
  Control control;
  // Starts as an empty array, not null, so GET /_requests answers "[]" before anything is logged.
  json requests = json::array();
};

Server g_server;

// Returns true only when all n bytes were handed to the kernel. One send may take just part of
// them, so the loop moves on by what was taken; an interrupted call is repeated, and any other
// error gives up.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool send_text(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Sends a whole answer with a body held in memory. Each string in extra is a complete header line
// without its line ending. The connection serves no second request, hence "Connection: close".
void respond(int fd, int status, const std::string& body, const std::string& type = "application/json",
             const std::vector<std::string>& extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra) head += h + "\r\n";
  head += "Connection: close\r\n\r\n";
  send_text(fd, head + body);
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller must not hold it. "range"
// is written as null when the header was absent, while "sent" appears only when a value is passed.
void log_request(const std::string& method, const std::string& path, const std::optional<std::string>& range,
                 int status, const std::string& mode, std::optional<uint64_t> sent = std::nullopt) {
  json line = {{"method", method}, {"path", path}, {"range", range ? json(*range) : json(nullptr)},
               {"status", status}, {"mode", mode}};
  if (sent) line["sent"] = *sent;
  std::lock_guard lock(g_server.mutex);
  g_server.requests.push_back(line);
  if (!g_server.log_file.empty()) {
    // Opened and closed for each line under the lock, so lines from parallel requests do not mix
    // and each is in the file before the function returns.
    std::ofstream out(g_server.log_file, std::ios::app);
    out << line.dump() << "\n";
  }
}

// The control that applies to this request, counting it down.
Control take_control(bool is_manifest) {
  std::lock_guard lock(g_server.mutex);
  Control c = g_server.control;
  // Any target other than "all" and "manifest" acts as "archives". With target "archives" and an
  // archive request both sides are false, so it applies; with a manifest request they differ, so
  // it does not.
  bool applies = c.target == "all" || (c.target == "manifest") == is_manifest;
  if (c.mode == "normal" || !applies) return Control{};
  // Works on the shared control while the caller gets the copy made above. With count 2 the first
  // match leaves 1, the second reaches 0 and resets the control but still misbehaves itself, and
  // the third is normal.
  if (g_server.control.count > 0 && --g_server.control.count == 0) g_server.control = Control{};
  return c;
}

// "bytes=N-" or "bytes=N-M": the first and last byte; nullopt when malformed.
std::optional<std::pair<uint64_t, std::optional<uint64_t>>> parse_range(const std::string& value) {
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string spec = value.substr(6);
  auto dash = spec.find('-');
  // A suffix range such as "bytes=-500" has its dash at 0 and counts as malformed; serve_file then
  // sends the whole file with 200.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  // stoull throws on text without leading digits and on values beyond 64 bits; both end as
  // nullopt.
  try {
    uint64_t first = std::stoull(spec.substr(0, dash));
    std::string rest = spec.substr(dash + 1);
    if (rest.empty()) return std::make_pair(first, std::optional<uint64_t>());
    return std::make_pair(first, std::optional<uint64_t>(std::stoull(rest)));
  } catch (...) {
    return std::nullopt;
  }
}

// Waits until the client goes away (or a minute passes): a stalled transfer.
void stall(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    // The short poll lets the loop look at the deadline about ten times a second even when the
    // client is silent. Bytes that arrive are thrown away; only a closed or failed connection ends
    // the wait early.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

// Mode "huge": a body of `size` blanks, made as it goes, for as long as the
// client reads; logged afterwards with the bytes it took.
void serve_huge(int fd, const std::string& method, const std::string& path, const Control& c) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(c.size) + "\r\nConnection: close\r\n\r\n";
  uint64_t sent = 0;
  if (send_text(fd, head)) {
    // One 1 MiB block is sent again and again, so memory use does not grow with the size asked
    // for.
    std::string blanks(1 << 20, ' ');
    while (sent < c.size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(blanks.size(), c.size - sent));
      if (!send_all(fd, blanks.data(), n)) break;
      // Grows only after a complete block was handed over, so a client that leaves in the middle
      // of a block is logged without that block's part.
      sent += n;
    }
  }
  log_request(method, path, std::nullopt, 200, c.mode, sent);
}

// Modes "status" and "huge" return before the file's size is read. The others share one path,
// where the mode changes the range handling or the body loop. A mode name that no test here knows
// is served normally but logged under its own name.
void serve_file(int fd, const std::string& method, const std::string& path, const fs::path& file,
                const std::optional<std::string>& range_header, bool is_manifest) {
  Control c = take_control(is_manifest);
  if (c.mode == "status") {
    log_request(method, path, range_header, c.status, c.mode);
    respond(fd, c.status, "{\"detail\":\"told to fail\"}");
    return;
  }
  if (c.mode == "huge") return serve_huge(fd, method, path, c);
  uint64_t size = fs::file_size(file);
  // Both ends are inclusive. For an empty file last stays 0 rather than wrapping around, and the
  // length below is set to 0 separately.
  uint64_t first = 0, last = size ? size - 1 : 0;
  int status = 200;
  std::vector<std::string> extra = {"Accept-Ranges: bytes"};
  if (range_header && c.mode != "ignore-range") {
    auto range = parse_range(*range_header);
    // An empty file has no byte to start at, so any well-formed range on it ends here with 416.
    if (range && range->first >= size) {
      log_request(method, path, range_header, 416, c.mode);
      respond(fd, 416, "", "text/plain", {"Content-Range: bytes */" + std::to_string(size)});
      return;
    }
    if (range) {
      first = range->first;
      // An end past the file is cut to the last byte. For 1000 bytes, "bytes=200-299" gives a
      // length of 100, and "bytes=200-" keeps last at 999 and gives 800.
      if (range->second && *range->second < last) last = *range->second;
      status = 206;
      extra.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                      std::to_string(size));
    }
  }
  log_request(method, path, range_header, status, c.mode);
  uint64_t length = size ? last - first + 1 : 0;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += std::string("Content-Type: ") + (is_manifest ? "application/json" : "application/octet-stream") + "\r\n";
  // Announces the full length even when the body will be cut, which is how a client can tell that
  // "truncate" or "stall" left bytes out.
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& h : extra) head += h + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_text(fd, head) || method == "HEAD") return;

  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first));
  std::vector<char> buf(1 << 20);
  uint64_t pos = first, end = first + length;
  bool cut = c.mode == "truncate" || c.mode == "stall";
  while (pos < end) {
    uint64_t stop = end;
    // The cut is an offset in the file, not in the answer. With after 40 in a 100-byte file, a
    // request from 0 sends 40 bytes, one from 40 sends only headers, and one from 50 is past the
    // cut and gets everything.
    if (cut && c.after >= pos) stop = std::min(end, c.after);
    if (cut && pos >= stop) break;
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - pos));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // Flips bits in a single byte, and only if the block just read holds it. With after 1500000
    // the second 1 MiB block starts at 1048576, so index 451424 changes; a range that starts later
    // is sent unchanged.
    if (c.mode == "corrupt" && c.after >= pos && c.after < pos + got) buf[c.after - pos] ^= 0x5A;
    if (!send_all(fd, buf.data(), got)) return;
    pos += got;
  }
  // Skipped when the cut lies at or past the end of the range, because then the whole body has
  // gone out.
  if (c.mode == "stall" && pos < end) stall(fd);
}

void handle(int fd) {
  std::string data;
  char buf[8192];
  size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The size test bounds the header block; a client that exceeds it or closes early gets no
    // answer, just a closed connection.
    if (n <= 0 || data.size() > 65536) return;
    data.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(data.substr(0, header_end));
  std::string request_line;
  std::getline(lines, request_line);
  std::istringstream rl(request_line);
  std::string method, target;
  rl >> method >> target;
  std::optional<std::string> range;
  size_t content_length = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Header names are case-insensitive in HTTP, so they are lowered before comparing.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "range") range = value;
    if (name == "content-length") content_length = std::stoul(value);
  }
  // The reads above may have taken some or all of the body along with the headers; the loop below
  // fetches only what is still missing.
  std::string body = data.substr(header_end + 4);
  while (body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  std::string path = target.substr(0, target.find('?'));

  if (method == "POST" && path == "/_control") {
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // gets the 400.
    json c = json::parse(body, nullptr, false);
    if (!c.is_object()) return respond(fd, 400, "{\"detail\":\"bad control\"}");
    // Starts from the defaults, so a control replaces the previous one as a whole: fields left out
    // do not keep their earlier values.
    Control next;
    next.mode = c.value("mode", "normal");
    next.after = c.value("after", uint64_t{0});
    next.status = c.value("status", 500);
    next.target = c.value("target", "archives");
    next.count = c.value("count", -1L);
    next.size = c.value("size", next.size);
    {
      std::lock_guard lock(g_server.mutex);
      g_server.control = next;
    }
    return respond(fd, 200, "{\"ok\":true}");
  }
  if (method == "GET" && path == "/_requests") {
    std::lock_guard lock(g_server.mutex);
    return respond(fd, 200, g_server.requests.dump());
  }
  if ((method == "GET" || method == "HEAD") && path.rfind("/deps/", 0) == 0) {
    std::string rest = path.substr(6);
    fs::path file = g_server.root;
    bool ok = !rest.empty();
    size_t start = 0;
    while (ok) {
      size_t end = rest.find('/', start);
      std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Empty, "." and ".." parts lead to 404, so "/deps/a//b" is not found. Names are compared as
      // sent, without percent-decoding.
      if (part.empty() || part == "." || part == "..") ok = false;
      file /= part;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (ok && fs::is_regular_file(file)) {
      bool is_manifest = file.filename() == "manifest.json";
      return serve_file(fd, method, path, file, range, is_manifest);
    }
  }
  log_request(method, path, range, 404, "normal");
  respond(fd, 404, "{\"detail\":\"Not Found\"}");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in download server for app-owned dependencies", "dependency-server"};
  int port = 0;
  fs::path port_file;
  app.add_option("--root", g_server.root, "folder holding <app>/<dependency>/manifest.json and archives")->required();
  app.add_option("--port", port, "0 picks a free port");
  app.add_option("--port-file", port_file, "written with the port once listening");
  app.add_option("--log", g_server.log_file, "one JSON line per request");
  if (auto status = base::parse_command_line(app, {argv, argv + argc})) return *status;
  ::signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "dependency-server: cannot listen: " << std::strerror(errno) << "\n";
    return 1;
  }
  // With port 0 the kernel chose the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = ntohs(addr.sin_port);
  // Written after listen has succeeded, so a process that waits for this file can connect once it
  // has the port.
  if (!port_file.empty()) base::atomic_write(port_file, std::to_string(bound));
  if (port_file.empty()) std::cout << "listening on http://127.0.0.1:" << bound << std::endl;

  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread([fd] {
      handle(fd);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}
