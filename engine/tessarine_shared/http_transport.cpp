// The transport under HttpApp: cpp-httplib carries bytes, every decision
// (routing, layers, errors, ranges) is the application's. This is the only
// file of the library that includes httplib.h.
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/stream_slots.h"

namespace tessarine_shared {

struct HttpApp::Transport {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool listening = false;
  bool serving = false;
  int port = 0;
  httplib::Server* server = nullptr;

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileChunk = 256 * 1024;
// A request head (request line and headers) must arrive whole within this
// time, however slowly its bytes trickle in.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// While another connection waits for a worker, or many workers wait on
// clients (heads in progress, idle keep-alive connections), a client that
// has kept one waiting this long loses it, so the workers stay free for
// clients that send whole requests.
constexpr auto kClientWaitUnderPressure = std::chrono::milliseconds(500);
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// When the worker running the current job took it from the queue's tail:
// a connection's wait for its first request counts from its accept.
thread_local Clock::time_point tl_job_enqueued_at;

// Workers are started as requests need them, up to `max`: an event stream
// holds its worker for its whole life, so the ceiling must be high, but
// starting hundreds of threads up front would cost the engine its quick
// start and idle memory. Started workers stay for the life of the server.
class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  explicit GrowingThreadPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(fn), Clock::now()});
      if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
  }

  // Whether a connection waits for a worker: every worker is busy and the
  // pool may start no more. Event streams hold most workers for their whole
  // lives, so the few left can all be waiting on clients that send nothing.
  bool starved() {
    std::lock_guard lock(mutex_);
    return jobs_.size() > idle_ && threads_.size() >= max_;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();  // no enqueue after shutdown: threads_ is stable
  }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point enqueued_at;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shutting down with nothing left to do
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      tl_job_enqueued_at = job.enqueued_at;
      job.fn();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// What the transport knows of the connection a worker serves.
struct Connection {
  // The answer leaves bytes of the request unread (a refused or oversized
  // body): the connection cannot carry another request.
  bool close_after = false;
};
thread_local Connection* tl_connection = nullptr;

// The connection's socket with one read buffer (httplib reads a head byte by
// byte), a deadline on the request head and the pressure rule above.
class SocketStream final : public httplib::Stream {
 public:
  // `give_up` says whether a client that has kept the worker waiting since
  // `since` must now lose it.
  using GiveUp = std::function<bool(Clock::time_point since)>;

  SocketStream(int sock, int read_timeout_s, int write_timeout_s, GiveUp give_up)
      : sock_(sock), read_timeout_(read_timeout_s * 1000), write_timeout_(write_timeout_s * 1000),
        give_up_(std::move(give_up)) {}

  // Reads of the request head fail once kHeadDeadline has passed since `start`.
  void begin_head(Clock::time_point start) {
    head_start_ = start;
    in_head_ = true;
    late_read_used_ = false;
  }
  void end_head() { in_head_ = false; }
  bool in_head() const { return in_head_; }

  // Waits up to `idle` for the next request on a kept-alive connection.
  bool wait_for_request(std::chrono::milliseconds idle) {
    if (pos_ < len_) return true;  // pipelined
    late_read_used_ = false;
    auto since = Clock::now();
    return wait_in_slices(since + idle, since);
  }

  bool is_readable() const override { return pos_ < len_ || poll_one(POLLIN, read_timeout_) > 0; }

  // Open for writing within the write time-out, and not closed by the client
  // (an event stream notices a departed client here).
  bool is_writable() const override {
    if (poll_one(POLLOUT, write_timeout_) <= 0) return false;
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!wait_readable()) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (poll_one(POLLOUT, write_timeout_) <= 0) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait_readable() {
    if (!in_head_) return poll_one(POLLIN, read_timeout_) > 0;
    return wait_in_slices(head_start_ + kHeadDeadline, head_start_);
  }

  // Waits for bytes until `end`, giving up early by the GiveUp rule for a
  // wait that began at `since`. Once late, one read of what has already
  // arrived is still allowed: a whole head that waited in the queue while
  // the workers were busy is served, a head trickling in is not.
  bool wait_in_slices(Clock::time_point end, Clock::time_point since) {
    for (;;) {
      auto now = Clock::now();
      if (now >= end || give_up_(since)) {
        if (late_read_used_) return false;
        late_read_used_ = true;
        return poll_one(POLLIN, Clock::duration::zero()) > 0;
      }
      int r = poll_one(POLLIN, std::min<Clock::duration>(end - now, kPollSlice));
      if (r != 0) return r > 0;
    }
  }

  int poll_one(short events, Clock::duration wait) const {
    pollfd p{sock_, events, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    int r;
    do r = ::poll(&p, 1, std::max(ms, 0));
    while (r < 0 && errno == EINTR);
    return r;
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }

  int sock_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  GiveUp give_up_;
  bool in_head_ = false;
  bool late_read_used_ = false;
  Clock::time_point head_start_;
  char buffer_[16 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// httplib's server with our own connection loop: every accepted socket
// close-on-exec, a deadline on each request head, idle and slow clients
// dropped first when workers run short, and a request without a body length
// read as one with an empty body.
class Server final : public httplib::Server {
 public:
  explicit Server(std::size_t workers) : pressure_at_(std::max<std::size_t>(workers / 4, 8)) {
    new_task_queue = [this, workers] {
      auto* pool = new GrowingThreadPool(workers);
      pool_ = pool;
      return pool;
    };
  }

  // A bigger queue of pending connections than httplib's 5: a browser's
  // burst of new connections would otherwise wait for SYN retransmits.
  void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    Clock::time_point accepted = tl_job_enqueued_at;
    // Counted while this worker waits on its client rather than serving it.
    bool waiting = false;
    auto set_waiting = [&](bool on) {
      if (on != waiting) (on ? ++waiting_on_clients_ : --waiting_on_clients_);
      waiting = on;
    };
    SocketStream strm(sock, static_cast<int>(read_timeout_sec_), static_cast<int>(write_timeout_sec_),
                      [this](Clock::time_point since) {
                        if (svr_sock_ == INVALID_SOCKET) return true;  // the server stops
                        if (Clock::now() - since < kClientWaitUnderPressure) return false;
                        return waiting_on_clients_ > pressure_at_ || pool_.load()->starved();
                      });
    bool ret = false;
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
      set_waiting(true);
      bool first = count == keep_alive_max_count_;
      if (!first && !strm.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_))) break;
      strm.begin_head(first ? accepted : Clock::now());
      Connection connection;
      tl_connection = &connection;
      bool connection_closed = false;
      ret = process_request(strm, count == 1, connection_closed, [&](httplib::Request& req) {
        strm.end_head();
        set_waiting(false);
        read_missing_length_as_empty(req);
      });
      tl_connection = nullptr;
      // A head that never came whole leaves the connection's framing unknown.
      if (!ret || connection_closed || connection.close_after || strm.in_head()) break;
    }
    set_waiting(false);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // HTTP/1.1: a request with neither Content-Length nor Transfer-Encoding has
  // no body. httplib would read to the end of the connection instead.
  static void read_missing_length_as_empty(httplib::Request& req) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      req.set_header("Content-Length", "0");
  }

  const std::size_t pressure_at_;
  std::atomic<std::size_t> waiting_on_clients_{0};
  // The workers of the current listen (httplib owns and ends the pool).
  std::atomic<GrowingThreadPool*> pool_{nullptr};
};

bool iequals(const std::string& a, const char* b) {
  return std::equal(a.begin(), a.end(), b, b + std::char_traits<char>::length(b),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

class SinkWriter final : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const HttpApp::Transport& transport) : sink_(sink), transport_(transport) {}

  bool write(std::string_view data) override {
    if (!open()) return false;
    if (data.empty()) return true;  // an empty write would end the chunked body
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }
  bool open() const override { return !failed_ && !transport_.is_stopping(); }
  // httplib asks the connection's stream, whose is_writable (above) reads a
  // client's close as the end of the connection.
  bool connected() override {
    if (open() && sink_.is_writable && !sink_.is_writable()) failed_ = true;
    return open();
  }
  bool wait_for(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(transport_.mutex);
    transport_.changed.wait_for(lock, timeout, [this] { return transport_.stopping; });
    lock.unlock();
    return open();
  }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  const HttpApp::Transport& transport_;
  bool failed_ = false;
};

// What a streamed answer needs after the handler returned.
struct Pending {
  Request request;
  Response response;
  std::atomic<bool> producer_threw{false};
};

// httplib then answers "Connection: close" and our loop ends the connection.
void end_connection_after_answer(const httplib::Request& hreq) {
  if (tl_connection) tl_connection->close_after = true;
  auto& headers = const_cast<httplib::Request&>(hreq).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
}

bool has_body(const httplib::Request& hreq) {
  return hreq.has_header("Transfer-Encoding") || hreq.get_header_value("Content-Length") != "0";
}

// Reads the body as it was sent. httplib hands a multipart body only to
// part callbacks, and to a plain receiver not at all (it throws
// bad_function_call): while this reads, the request's type is hidden from
// it, so a route that takes JSON meets the multipart text and refuses it as
// any body that is not JSON.
bool read_whole(const httplib::Request& hreq, const httplib::ContentReader& reader,
                const std::function<bool(const char*, size_t)>& receive) {
  if (!hreq.is_multipart_form_data()) return reader(receive);
  auto& headers = const_cast<httplib::Request&>(hreq).headers;
  auto type = headers.find("Content-Type");
  std::string sent = type->second;
  headers.erase(type);
  struct Restore {
    httplib::Headers& headers;
    std::string& sent;
    ~Restore() { headers.emplace("Content-Type", std::move(sent)); }
  } restore{headers, sent};
  return reader(receive);
}

// Reads the body into the request, refusing (413, nothing more read) one
// longer than `limit`, whether its length is declared or found while reading.
std::function<void(Request&)> body_reader(const httplib::Request& hreq, const httplib::ContentReader& reader,
                                          std::size_t limit) {
  return [&hreq, &reader, limit](Request& request) {
    auto refuse = [&hreq](int status, const char* detail) {
      end_connection_after_answer(hreq);
      throw HttpError(status, detail);
    };
    if (hreq.has_header("Content-Length")) {
      const std::string declared = hreq.get_header_value("Content-Length");
      unsigned long long length = 0;
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > limit))
        refuse(413, "Request body too large");
    }
    bool too_large = false;
    auto receive = [&](const char* data, size_t size) {
      if (request.body.size() + size > limit) {
        too_large = true;
        return false;
      }
      request.body.append(data, size);
      return true;
    };
    bool complete = read_whole(hreq, reader, receive);
    if (too_large) refuse(413, "Request body too large");
    if (!complete) refuse(400, "Incomplete request body");
  };
}

}  // namespace

HttpApp::HttpApp(std::string title, std::string version, Lifespan lifespan, ServerOptions options)
    : title_(std::move(title)),
      version_(std::move(version)),
      lifespan_(std::move(lifespan)),
      options_(options),
      stream_slots_(std::make_shared<StreamSlots>(options.max_event_streams, options.max_event_streams_per_client)),
      transport_(std::make_unique<Transport>()) {
  if (options.max_event_streams >= options.worker_threads ||
      options.max_event_streams_per_client >= options.worker_threads)
    throw std::invalid_argument("event streams must be bounded below the worker count");
}

HttpApp::~HttpApp() = default;

int HttpApp::port() const {
  std::lock_guard lock(transport_->mutex);
  return transport_->listening ? transport_->port : 0;
}

bool HttpApp::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(transport_->mutex);
  return transport_->changed.wait_for(lock, timeout, [this] { return transport_->listening; });
}

void HttpApp::stop() {
  std::unique_lock lock(transport_->mutex);
  transport_->stopping = true;
  transport_->changed.notify_all();
  if (transport_->server && transport_->listening) transport_->server->stop();
}

void HttpApp::serve(const std::string& host, int port) {
  {
    std::lock_guard lock(transport_->mutex);
    if (transport_->serving) throw std::logic_error("the application is already serving");
    // A stop() that came first (a signal during start-up) is kept: serve no more.
    if (transport_->stopping) return;
    transport_->serving = true;
  }
  struct ServingFlag {
    Transport& t;
    ~ServingFlag() {
      std::lock_guard lock(t.mutex);
      t.serving = false;
      t.listening = false;
      t.server = nullptr;
      t.changed.notify_all();
    }
  } serving_flag{*transport_};

  std::size_t workers = options_.worker_threads;
  Server server(workers);
  server.set_keep_alive_max_count(options_.keep_alive_max_count);
  server.set_keep_alive_timeout(options_.keep_alive_timeout_s);
  // Headers and body leave in separate writes; without this, Nagle and the
  // client's delayed ACK hold small answers back by tens of milliseconds.
  server.set_tcp_nodelay(true);
  // httplib's default is SO_REUSEPORT, with which a second engine would bind
  // the same port beside a running one and share its requests. SO_REUSEADDR
  // only allows a quick restart over connections in TIME_WAIT.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres) { answer(hreq, hres, nullptr); };
  // Methods with a body get it unread: routing reads it after the gates.
  auto dispatch_unread = [this](const httplib::Request& hreq, httplib::Response& hres,
                                const httplib::ContentReader& body) { answer(hreq, hres, &body); };
  // One catch-all per method: routing is ours. "[\s\S]*" also takes paths
  // whose decoded form holds a line break.
  const char* all = R"([\s\S]*)";
  server.Get(all, dispatch);
  server.Post(all, dispatch_unread);
  server.Put(all, dispatch_unread);
  server.Patch(all, dispatch_unread);
  server.Delete(all, dispatch_unread);
  server.Options(all, dispatch);
  // httplib refuses a Range header that its own parser cannot read (a
  // malformed or overflowing one) with a bare 416 before any route runs.
  // Ranges are file_response's to judge, and it serves the whole file for a
  // header it cannot read: such a GET is answered as if httplib had let it
  // through. A 416 that file_response made carries Content-Range and stays.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& hreq, httplib::Response& hres) {
    const bool range_refused_unrouted = hres.status == 416 && !hres.has_header("Content-Range") &&
                                        hreq.has_header("Range") && (hreq.method == "GET" || hreq.method == "HEAD");
    if (!range_refused_unrouted) return httplib::Server::HandlerResponse::Unhandled;
    answer(hreq, hres, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  }));

  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  // The start-up runs only once the port is ours: a second engine started on
  // a port in use must change nothing (its start-up would reset or resume the
  // running engine's renders). Connections made meanwhile wait in the
  // backlog until the accept loop runs.
  if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  if (lifespan_.startup) lifespan_.startup();
  server.raise_backlog();
  bool stop_early;
  {
    std::lock_guard lock(transport_->mutex);
    transport_->server = &server;
    transport_->port = bound;
    stop_early = transport_->stopping;
  }
  if (!stop_early) {
    // httplib's stop() does nothing before its accept loop runs, so this
    // thread flags "listening" once it runs and passes on a stop() that came
    // in between.
    std::atomic<bool> loop_ended{false};
    std::thread announce([this, &server, &loop_ended] {
      while (!server.is_running() && !loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(transport_->mutex);
      if (loop_ended) return;
      transport_->listening = true;
      transport_->changed.notify_all();
      if (transport_->stopping) server.stop();
    });
    server.listen_after_bind();
    loop_ended = true;
    announce.join();
    std::lock_guard lock(transport_->mutex);
    transport_->listening = false;
    transport_->stopping = true;  // wakes any stream still waiting
    transport_->changed.notify_all();
  }
  if (lifespan_.shutdown) lifespan_.shutdown();
}

void HttpApp::answer(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* body) const {
  auto& mutable_request = const_cast<httplib::Request&>(hreq);
  auto pending = std::make_shared<Pending>();
  Request& summary = pending->request;  // what a stream's error report names; no body
  summary.method = hreq.method;
  set_target(summary, hreq.target);
  for (const auto& [name, value] : hreq.headers) summary.headers.emplace(name, value);
  summary.remote_addr = hreq.remote_addr;

  // httplib would cut every body to a requested Range and compress text
  // bodies (holding back event-stream chunks): ranges are file_response's
  // job, and a handler that compresses (the hosted interface) reads
  // Accept-Encoding from its own copy of the headers and sets
  // Content-Encoding itself.
  mutable_request.ranges.clear();
  mutable_request.headers.erase("Accept-Encoding");

  Request req = summary;
  req.body = std::move(mutable_request.body);  // uploads can be large: never copied
  // A route declared streamed takes its multipart body through
  // read_multipart instead; routing reads every other body, capped, once the
  // gates have passed.
  std::function<bool()> close_parts;
  if (body) {
    req.read_body = body_reader(hreq, *body, options_.max_body_bytes);
    close_parts = offer_multipart(req, hreq, *body);
  }
  pending->response = handle(req);
  const bool parts_read = close_parts && close_parts();
  // Answered before its body was read: the body is still on the
  // connection, so the connection ends with this answer.
  if (req.read_body && has_body(hreq) && !parts_read) end_connection_after_answer(hreq);
  Response& res = pending->response;

  hres.status = res.status;
  std::string content_type = res.header("Content-Type").value_or("");
  for (const auto& [name, value] : res.headers)
    if (!iequals(name, "Content-Type") && !iequals(name, "Content-Length")) hres.headers.emplace(name, value);

  if (res.stream) {
    const Transport& transport = *transport_;
    hres.set_chunked_content_provider(
        content_type,
        [this, pending, &transport](size_t, httplib::DataSink& sink) {
          SinkWriter writer(sink, transport);
          try {
            pending->response.stream(writer);
          } catch (...) {
            pending->producer_threw = true;
            report_stream_error(pending->request, std::current_exception());
          }
          if (writer.failed()) return false;  // the client left: drop the connection
          sink.done();
          return true;
        },
        [pending](bool) { pending->response.finish(pending->producer_threw); });
    return;
  }
  if (res.file) {
    auto in = std::make_shared<std::ifstream>(res.file->path, std::ios::binary);
    std::uint64_t base = res.file->offset;
    hres.set_content_provider(
        res.file->length, content_type,
        [in, base](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string buffer(std::min(length, kFileChunk), '\0');
          in->clear();
          in->seekg(static_cast<std::streamoff>(base + offset));
          in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          auto got = in->gcount();
          // A file that shrank under us: stop rather than loop forever.
          if (got <= 0) return false;
          return sink.write(buffer.data(), static_cast<size_t>(got));
        },
        [pending](bool) { pending->response.finish(false); });
    return;
  }
  if (!res.body.empty() || !content_type.empty()) hres.set_content(std::move(res.body), content_type);
  res.finish(false);
}

void HttpApp::report_stream_error(const Request& request, std::exception_ptr error) const {
  if (!unhandled_) return;
  try {
    unhandled_(request, error);  // logs it; the answer has begun, so its body is dropped
  } catch (...) {
  }
}

}  // namespace tessarine_shared
