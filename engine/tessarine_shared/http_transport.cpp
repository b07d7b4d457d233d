// The transport under HttpApp: cpp-httplib carries bytes, every decision
// (routing, layers, errors, ranges) is the application's. This is the only
// file of the library that includes httplib.h.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tessarine_shared/http_app.h"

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

constexpr std::size_t kFileChunk = 256 * 1024;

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
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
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
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;  // shutting down with nothing left to do
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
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

}  // namespace

HttpApp::HttpApp(std::string title, std::string version, Lifespan lifespan, ServerOptions options)
    : title_(std::move(title)),
      version_(std::move(version)),
      lifespan_(std::move(lifespan)),
      options_(options),
      transport_(std::make_unique<Transport>()) {}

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

  if (lifespan_.startup) lifespan_.startup();

  httplib::Server server;
  std::size_t workers = options_.worker_threads;
  server.new_task_queue = [workers] { return new GrowingThreadPool(workers); };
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
  });
  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres) { answer(hreq, hres); };
  // One catch-all per method: routing is ours. "[\s\S]*" also takes paths
  // whose decoded form holds a line break.
  const char* all = R"([\s\S]*)";
  server.Get(all, dispatch);
  server.Post(all, dispatch);
  server.Put(all, dispatch);
  server.Patch(all, dispatch);
  server.Delete(all, dispatch);
  server.Options(all, dispatch);
  serve_streamed_bodies(server);

  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    if (lifespan_.shutdown) lifespan_.shutdown();
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  }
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

void HttpApp::answer(const httplib::Request& hreq, httplib::Response& hres,
                     const std::function<void(Request&)>& prepare) const {
  auto& mutable_request = const_cast<httplib::Request&>(hreq);
  // httplib would cut every body to a requested Range and compress text
  // bodies (holding back event-stream chunks); ranges are file_response's
  // job and loopback answers gain nothing from compression.
  mutable_request.ranges.clear();
  mutable_request.headers.erase("Accept-Encoding");

  auto pending = std::make_shared<Pending>();
  Request& summary = pending->request;  // what a stream's error report names; no body
  summary.method = hreq.method;
  set_target(summary, hreq.target);
  for (const auto& [name, value] : hreq.headers) summary.headers.emplace(name, value);
  summary.remote_addr = hreq.remote_addr;

  Request req = summary;
  req.body = std::move(mutable_request.body);  // uploads can be large: never copied
  if (prepare) prepare(req);
  pending->response = handle(req);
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
