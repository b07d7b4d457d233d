// The application served over real loopback sockets: bytes on the wire,
// file ranges, event streams, throwing handlers and stopping.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/busy_machine.h"
#include "base/http_client.h"
#include "tessarine_shared/error_responses.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/request_logging.h"
#include "tessarine_shared/stream_slots.h"
#include "tessarine_shared/tests/test_support.h"
#include "support/temp_dir.h"
#include "support/load_wait.h"

namespace tessarine_shared {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::Serving;

base::HttpResponse fetch(const Serving& s, const std::string& target, const std::string& method = "GET",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The timeout turns a server that does not answer into a failed test instead of a hung one.
  base::HttpRequest r;
  r.method = method;
  r.url = s.url(target);
  r.headers = std::move(headers);
  r.timeout = 10;
  return base::http_request(r);
}

// Waits up to 5 s for `pred`.
template <class Pred>
bool eventually(Pred pred) {
  return qtest::eventually(pred, 5s, 10ms);
}

using qtest::TempDir;

// A stream that sends nothing but keep-alive comments until it ends.
Response idle_stream(Request&) {
  return event_stream_response([](EventStream& stream) {
    // The comma drops the result of wait_for and returns true, which tells run_event_loop to go
    // on. The step itself thus never ends the stream; the loop does that when the client leaves or
    // the app stops.
    run_event_loop(stream, [](EventStream& st, std::chrono::milliseconds wait) { return st.wait_for(wait), true; });
  });
}

// `n` clients, each holding GET /idle open after its answer's headers.
std::vector<std::unique_ptr<test_support::RawConnection>> open_idle_streams(int port, int n) {
  // Held by pointer because a RawConnection closes its descriptor on destruction, and a copy would
  // close the same one twice.
  std::vector<std::unique_ptr<test_support::RawConnection>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<test_support::RawConnection>(port));
    clients.back()->send_text("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the end of the headers means the stream has been answered before the next client
    // starts, so on return the server holds n of them.
    clients.back()->read_until("\r\n\r\n");
  }
  return clients;
}

// Serving keeps a reference to the app and stops it in its destructor, so callers declare the app
// first and the Serving after it.
std::unique_ptr<HttpApp> app_with_logs() {
  auto app = std::make_unique<HttpApp>("t", "1");
  install_error_responses(*app, {});
  install_request_logging(*app);
  return app;
}

TEST(Transport, AThrowingHandlerNeverTakesTheServerDown) {
  auto app = app_with_logs();
  app->get("/boom", [](Request&) -> Response { throw std::runtime_error("bad"); });
  // An int does not derive from std::exception, so this needs handling of its own beside /boom.
  // Three rounds show that the server goes on answering after both.
  app->get("/weird", [](Request&) -> Response { throw 42; });
  app->get("/ok", [](Request&) { return json_response({{"ok", true}}); });
  Serving s(*app);
  for (int i = 0; i < 3; ++i) {
    auto boom = fetch(s, "/boom");
    EXPECT_EQ(boom.status, 500);
    // The type name comes without "std::", and "detail" precedes "error" because nlohmann::json
    // sorts object keys.
    EXPECT_EQ(boom.body, R"({"detail":"runtime_error: bad","error":"runtime_error"})");
    EXPECT_EQ(fetch(s, "/weird").status, 500);
  }
  auto ok = fetch(s, "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(ok.header("content-type"), "application/json");
}

TEST(Transport, JsonBodiesArriveWholeAndMalformedOnesAre422) {
  auto app = app_with_logs();
  app->add_route("POST", "/echo", [](Request& req) { return json_response(req.json_body(), 201); });
  Serving s(*app);
  base::HttpRequest r;
  r.method = "POST";
  r.url = s.url("/echo");
  r.headers = {{"Content-Type", "application/json"}};
  // Large enough that the body will not fit one small read; a body cut short would fail to parse
  // or give a smaller size below.
  std::string big(200000, 'x');
  r.body = nlohmann::json{{"name", "caf\u00e9"}, {"big", big}}.dump();
  auto ok = base::http_request(r);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["big"].get<std::string>().size(), big.size());
  EXPECT_EQ(nlohmann::json::parse(ok.body)["name"], "caf\u00e9");
  r.body = "{not json";
  auto bad = base::http_request(r);
  EXPECT_EQ(bad.status, 422);
  // rfind with position 0 tests for a prefix. The rest of the message depends on the parser's
  // wording and is left open.
  EXPECT_EQ(bad.body.rfind(R"({"detail":[{"type":"json_invalid","loc":["body",)", 0), 0u) << bad.body;
}

TEST(Transport, EncodedSeparatorsAndDotSegmentsNeverReachAHandler) {
  auto app = app_with_logs();
  // Atomic because handlers run on the server's threads while the test thread reads the count.
  std::atomic<int> calls{0};
  Router r("/items");
  r.get("/{item_id}", [&](Request& req) {
    ++calls;
    return json_response({{"id", req.path_param("item_id")}});
  });
  app->include_router(r);
  Serving s(*app);
  for (const char* target : {"/items/a%2Fb", "/items/%2E%2E", "/items/..", "/items/.", "/items/a%5Cb"}) {
    // Sent raw because an HTTP client may resolve "/items/.." or re-encode the target itself, and
    // the server would then see a different path.
    auto answer = test_support::raw_exchange(s.port(), "GET", target);
    EXPECT_EQ(test_support::status_of(answer), 404) << target;
    EXPECT_EQ(test_support::body_of(answer), R"({"detail":"Not Found"})") << target;
  }
  EXPECT_EQ(calls, 0);
  // Shows that the route is reachable, so the zero calls above come from the refusals and not from
  // a missing route.
  auto fine = test_support::raw_exchange(s.port(), "GET", "/items/a%20b");
  EXPECT_EQ(test_support::body_of(fine), R"({"id":"a b"})");
}

TEST(Transport, FileAnswersHonourSingleByteRanges) {
  TempDir dir;
  auto file = dir.path() / "clip.bin";
  std::string content;
  // Neighbouring bytes differ, so a range that is off by one gives a different body: bytes 10 to
  // 19 are "klmnopqrst".
  for (int i = 0; i < 700000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is served.
  std::ofstream(file, std::ios::binary) << content;
  auto app = app_with_logs();
  app->get("/clip", [file](Request& req) { return file_response(req, file, "video/mp4"); });
  app->get("/missing", [dir = dir.path()](Request& req) { return file_response(req, dir / "nope", "video/mp4"); });
  Serving s(*app);
  const auto size = std::to_string(content.size());

  auto whole = fetch(s, "/clip");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");

  // Both ends of a range count, so 10-19 is ten bytes. "-5" means the last five, 699995 to 699999,
  // and an end past the file is cut to 699999. Byte 700000 is one past the last, and "-0" asks for
  // no bytes, so both give 416. A list of ranges gets the whole file with 200.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=10-19", 206, "bytes 10-19/" + size, content.substr(10, 10)},
      {"bytes=699990-", 206, "bytes 699990-699999/" + size, content.substr(699990)},
      {"bytes=-5", 206, "bytes 699995-699999/" + size, content.substr(699995)},
      {"bytes=100-9999999", 206, "bytes 100-699999/" + size, content.substr(100)},
      {"bytes=700000-", 416, "bytes */" + size, ""},
      {"bytes=-0", 416, "bytes */" + size, ""},
      {"bytes=0-1,5-6", 200, "", content},
      // Headers no range parser reads are ignored: the whole file, never a
      // bare refusal made before any route ran.
      {"bytes=abc", 200, "", content},
      {"bytes=20-10", 200, "", content},
      {"bytes=0-1,abc", 200, "", content},
      {"items=0-5", 200, "", content},
      {"bytes=99999999999999999999999-", 200, "", content},
      {"bytes=-99999999999999999999999", 200, "", content},
  };
  for (const auto& c : cases) {
    auto got = fetch(s, "/clip", "GET", {{"Range", c.range}});
    EXPECT_EQ(got.status, c.status) << c.range;
    EXPECT_EQ(got.header("content-range").value_or(""), c.content_range) << c.range;
    // Compared as a bool so that a failure prints the size and not up to 700000 bytes of content.
    EXPECT_TRUE(got.body == c.body) << c.range << " gave " << got.body.size() << " bytes";
  }
  auto head = fetch(s, "/clip", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), size);
  // HEAD treats an unreadable range as GET does: it is ignored, and the length is that of the
  // whole file.
  auto head_bad_range = fetch(s, "/clip", "HEAD", {{"Range", "bytes=x-y"}});
  EXPECT_EQ(head_bad_range.status, 200);
  EXPECT_EQ(head_bad_range.header("content-length"), size);
  // A route's own refusals keep their bodies under a bad Range header.
  auto missing_ranged = fetch(s, "/missing", "GET", {{"Range", "bytes=abc"}});
  EXPECT_EQ(missing_ranged.status, 404);
  EXPECT_EQ(missing_ranged.body, R"({"detail":"Not found"})");
  auto missing = fetch(s, "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not found"})");
}

TEST(Transport, UserMediaIsAnsweredAsASandboxedUnsniffedDocument) {
  TempDir dir;
  auto page = dir.path() / "upload.svg";
  std::ofstream(page) << R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  auto app = app_with_logs();
  app->get("/media", [page](Request& req) { return file_response(req, page, "image/svg+xml"); });
  // The extra argument marks the file as part of the interface. Without it file_response treats
  // the file as user media and adds the sandbox policy, which would keep the scripts of an SVG
  // opened as a page from running.
  app->get("/ui", [page](Request& req) {
    return file_response(req, page, "image/svg+xml", FileSource::interface_bundle);
  });
  Serving s(*app);
  // The three values give a whole answer, a partial one and one past the end of this short file,
  // because the headers have to be present on each kind.
  for (const auto& range : {std::string(), std::string("bytes=0-3"), std::string("bytes=999999-")}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!range.empty()) headers.emplace_back("Range", range);
    auto media = fetch(s, "/media", "GET", headers);
    EXPECT_EQ(media.header("content-security-policy"), "sandbox") << range << " " << media.status;
    EXPECT_EQ(media.header("x-content-type-options"), "nosniff") << range;
  }
  auto ui = fetch(s, "/ui");
  EXPECT_EQ(ui.status, 200);
  EXPECT_FALSE(ui.header("content-security-policy").has_value());
}

TEST(Transport, EventStreamDeliversEventsAndIsLoggedOnceAtItsEnd) {
  CapturedLog log;
  auto app = app_with_logs();
  app->get("/events", [](Request&) {
    return event_stream_response([](EventStream& stream) {
      if (!stream.send({"first"})) return;
      if (!stream.send({"two\nlines", "progress", "7"})) return;
      // Makes the stream last a measurable time. The logged duration must reach 300 ms too, which
      // shows that the line is written when the stream ends and not when its headers go out.
      stream.wait_for(300ms);
      (void)stream.send({R"({"done":true})", "done"});
    });
  });
  Serving s(*app);
  std::string received;
  auto started = std::chrono::steady_clock::now();
  base::HttpRequest req;
  req.url = s.url("/events?ticket=t1");
  // The client offers compression, yet the stream must go out plain: a compressor may hold small
  // events back until it has more input.
  req.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
  auto head = base::http_stream(req, [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head.header("content-encoding"), std::nullopt);
  // A line break ends a field in an event stream, so "two\nlines" is sent as two data lines, which
  // the receiver joins again. The id and event lines appear only where the producer gave them.
  EXPECT_EQ(received,
            "data: first\n\n"
            "id: 7\nevent: progress\ndata: two\ndata: lines\n\n"
            "event: done\ndata: {\"done\":true}\n\n");
  EXPECT_GE(took, 300ms);
  // The client can see the end of the stream before the server has logged it, hence the wait.
  ASSERT_TRUE(eventually([&] { return !log.of("tessarine.requests").empty(); }));
  auto lines = log.of("tessarine.requests");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // The logged path has no query, so the ticket in the URL stays out of the log.
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(INFO GET /events 200 (\d+)ms)"))) << lines[0];
  EXPECT_GE(std::stoi(m[1]), 300);
}

TEST(Transport, IdleStreamSendsKeepAliveAndNoticesTheClientLeaving) {
  CapturedLog log;
  auto app = app_with_logs();
  // Declared before the Serving, whose destructor ends the streams, so the flag outlives the
  // producer that writes to it.
  std::atomic<bool> producer_done{false};
  app->get("/idle", [&](Request&) {
    return event_stream_response([&](EventStream& stream) {
      // The step always asks to go on, so the line after the loop is reached once the loop itself
      // finds the stream over. The short 50 ms interval makes the next keep-alive, and with it the
      // discovery of a closed client, come soon.
      run_event_loop(
          stream, [](EventStream& st, std::chrono::milliseconds wait) { return st.wait_for(wait), true; }, 50ms);
      producer_done = true;
    });
  });
  Serving s(*app);
  {
    // Lives in a block of its own: leaving the block closes the socket, which is how the client
    // departs.
    test_support::RawConnection c(s.port());
    c.send_text("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
    auto got = c.read_until(": keep-alive\n\n");
    EXPECT_NE(got.find(": keep-alive\n\n"), std::string::npos) << got;
  }
  EXPECT_TRUE(eventually([&] { return producer_done.load(); }));
  EXPECT_TRUE(eventually([&] { return log.of("tessarine.requests").size() == 1; }));
}

// A stream that writes nothing (its work prints nothing for a while) still
// learns that its client has closed the connection, by looking at it.
TEST(Transport, AStreamSeesItsClientCloseWithoutWriting) {
  auto app = app_with_logs();
  std::atomic<bool> producer_done{false};
  app->get("/quiet", [&](Request&) {
    return event_stream_response([&](EventStream& stream) {
      while (stream.connected()) stream.wait_for(20ms);
      producer_done = true;
    });
  });
  Serving s(*app);
  {
    test_support::RawConnection c(s.port());
    c.send_text("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read_until("\r\n\r\n");
    // Long enough for several 20 ms turns of the producer's loop, so a connected() that wrongly
    // reported a close would have ended it by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(producer_done) << "the stream ended while its client was there";
  }
  EXPECT_TRUE(eventually([&] { return producer_done.load(); }));
}

TEST(Transport, StopEndsOpenStreamsPromptly) {
  auto app = app_with_logs();
  app->get("/idle", idle_stream);
  // Held by pointer so that the test can destroy it, and time that, while the clients are still
  // connected.
  auto serving = std::make_unique<Serving>(*app);
  auto clients = open_idle_streams(serving->port(), 5);
  auto started = std::chrono::steady_clock::now();
  // The destructor calls stop() and joins the thread that runs serve(), so the measured time
  // covers everything serve() waits for before it returns.
  serving.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Transport, OpenStreamsDoNotUseTheCpuWhileIdle) {
  auto app = app_with_logs();
  app->get("/idle", idle_stream);
  Serving s(*app);
  auto clients = open_idle_streams(s.port(), 40);
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system time of the whole process in microseconds, test clients included; these only
    // hold their sockets open during the measured second.
    return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
  };
  double before = cpu();
  std::this_thread::sleep_for(1s);
  double used_ms = (cpu() - before) / 1000;
  // A single thread spinning for that second would use about 1000 ms, so the limit leaves room for
  // keep-alives but not for a busy loop.
  EXPECT_LT(used_ms, 300) << "40 idle streams used " << used_ms << " ms of CPU in 1 s";
  // And the server still answers beside them.
  EXPECT_EQ(fetch(s, "/none").status, 404);
}

TEST(Transport, AStreamProducerThatThrowsIsLoggedAsUnhandled) {
  CapturedLog log;
  auto app = app_with_logs();
  app->get("/fails", [](Request&) {
    return event_stream_response([](EventStream& stream) {
      (void)stream.send({"one"});
      throw std::runtime_error("renderer vanished");
    });
  });
  Serving s(*app);
  auto got = fetch(s, "/fails");
  // The status had gone out with the headers before the producer threw, so the client sees 200 and
  // the events sent so far. The failure shows in the log alone, as 500.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "data: one\n\n");
  ASSERT_TRUE(eventually([&] { return !log.of("tessarine.requests").empty(); }));
  auto requests = log.of("tessarine.requests");
  EXPECT_TRUE(std::regex_match(requests.at(0), std::regex(R"(ERROR GET /fails 500 \d+ms \(unhandled\))")))
      << requests[0];
  auto errors = log.of("tessarine.errors");
  ASSERT_EQ(errors.size(), 1u);
  // The error and its cause are one log record with a line break inside, so the capture counts it
  // as one line.
  EXPECT_EQ(errors[0], "ERROR unhandled error on GET /fails\nruntime_error: renderer vanished");
}

// A start that cannot serve changes nothing: its start-up (which resets and
// resumes renders left by a prior process) never runs beside the engine that
// holds the port.
TEST(Transport, PortInUseFailsTheStartBeforeItsStartUpRuns) {
  HttpApp first("t", "1");
  Serving s(first);
  bool started = false, shut_down = false;
  HttpApp second("t", "1", {[&] { started = true; }, [&] { shut_down = true; }});
  // The first app still holds this port, so the second cannot bind it. serve() reports that by
  // throwing on the calling thread.
  EXPECT_THROW(second.serve("127.0.0.1", s.port()), std::runtime_error);
  EXPECT_FALSE(started);
  EXPECT_FALSE(shut_down);
}

}  // namespace
}  // namespace tessarine_shared

namespace tessarine_shared {
namespace {

TEST(Transport, AStopDuringStartUpEndsServeWithoutListening) {
  bool shut_down = false;
  // The start-up hook needs the app it is passed to, so it goes through a pointer that is set once
  // the app exists and before serve() runs the hook.
  HttpApp* self = nullptr;
  HttpApp app("t", "1", {[&] { self->stop(); }, [&] { shut_down = true; }});
  self = &app;
  // Runs on the test's own thread: if the stop asked for during start-up were lost, this call
  // would not return.
  app.serve("127.0.0.1", 0);
  // Start-up did run here, so shut-down follows it, unlike the start that fails on a port in use,
  // where neither runs.
  EXPECT_TRUE(shut_down);
  EXPECT_EQ(app.port(), 0);
}

// The limit `limit` stretched by how busy the machine is now.
std::chrono::milliseconds on_this_machine(std::chrono::milliseconds limit) {
  return base::stretched(limit, base::busy_machine_stretch(8.0));
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  // The stretch is taken once, at the start, so a load that changes during the wait does not move
  // the deadline.
  auto end = std::chrono::steady_clock::now() + on_this_machine(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

TEST(Transport, PathAndQueryValuesThatAreNotUtf8AreRefusedBeforeTheHandler) {
  auto app = app_with_logs();
  std::atomic<int> calls{0};
  Router r("/items");
  r.add("POST", "/{item_id}", [&](Request& req) {
    ++calls;
    return json_response({{"id", req.path_param("item_id")}, {"limit", req.query_param("limit").value_or("")}});
  });
  app->include_router(r);
  Serving s(*app);
  struct Case {
    std::string target;
    nlohmann::json loc;
  };
  // The bytes ff and fe do not occur in UTF-8, C3 opens a two-byte sequence that is cut off here,
  // and C0 AF is an overlong form of "/". The expected loc is a JSON array that names the
  // offending value, so the last row must blame "limit" and not "x".
  const std::vector<Case> cases = {
      {"/items/%ff%fe", {"path", "item_id"}},
      {"/items/a%C3", {"path", "item_id"}},
      {"/items/a?limit=%ff%fe", {"query", "limit"}},
      {"/items/a?x=1&limit=%C0%AF", {"query", "limit"}},
  };
  for (const auto& c : cases) {
    // raw_exchange sends no body, so the explicit length tells the server not to expect one after
    // a POST.
    auto answer = test_support::raw_exchange(s.port(), "POST", c.target, "Content-Length: 0\r\n");
    // Asserted, because an answer of another kind may not be JSON and parsing it below would
    // throw.
    ASSERT_EQ(test_support::status_of(answer), 422) << c.target << "\n" << answer;
    auto body = nlohmann::json::parse(test_support::body_of(answer));
    EXPECT_EQ(body["detail"][0]["type"], "string_unicode") << c.target;
    EXPECT_EQ(body["detail"][0]["loc"], c.loc) << c.target;
  }
  EXPECT_EQ(calls, 0);
  // Well-formed values beyond ASCII must still pass: C3 A9 is é and E2 82 AC is €.
  auto fine = test_support::raw_exchange(s.port(), "POST", "/items/caf%C3%A9?limit=%E2%82%AC", "Content-Length: 0\r\n");
  EXPECT_EQ(test_support::body_of(fine), "{\"id\":\"caf\u00e9\",\"limit\":\"\u20ac\"}");
}

TEST(Transport, AMultipartBodySentToAJsonRouteIsRefusedAsNotJson) {
  auto app = app_with_logs();
  std::atomic<int> written{0};
  app->add_route("POST", "/notes", [&](Request& req) {
    // json_body throws on the multipart text, so the count below it stays at 0.
    auto note = req.json_body();
    ++written;
    return json_response(note, 201);
  });
  app->add_route("POST", "/ping", [](Request&) { return json_response({{"ok", true}}); });
  Serving s(*app);
  base::HttpRequest r;
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello\r\n--XyZ--\r\n";
  r.url = s.url("/notes");
  auto refused = base::http_request(r);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.body.rfind(R"({"detail":[{"type":"json_invalid","loc":["body",)", 0), 0u) << refused.body;
  EXPECT_EQ(written, 0);
  // A route that ignores its body answers as it would for any other body.
  r.url = s.url("/ping");
  auto ping = base::http_request(r);
  EXPECT_EQ(ping.status, 200) << ping.body;
}

// A stream that sends keep-alive comments every 50 ms, so it notices a
// departed client at once, and counts itself while it runs.
Handler counted_stream(std::atomic<int>& running) {
  // Captures the counter by reference, so the counter has to outlive the server; the test declares
  // it before its Serving.
  return [&running](Request&) {
    return event_stream_response([&running](EventStream& stream) {
      ++running;
      run_event_loop(stream, [](EventStream& st, std::chrono::milliseconds wait) { return st.wait_for(wait), true; },
                     50ms);
      --running;
    });
  };
}

TEST(Transport, StreamsBeyondTheirBoundAreRefusedAndHealthStaysPrompt) {
  CapturedLog log;
  ServerOptions options;
  // The clients share one address, so the bound of 5 per client is reached before the overall 8.
  // Of 24 requests, 5 get a stream and 19 get 503. With 16 workers, the 5 streams leave enough of
  // them free for /health.
  options.worker_threads = 16;
  options.max_event_streams = 8;
  options.max_event_streams_per_client = 5;  // every client here is 127.0.0.1
  auto app = std::make_unique<HttpApp>("t", "1", Lifespan{}, options);
  install_request_logging(*app);
  std::atomic<int> running{0};
  app->get("/watch", counted_stream(running));
  app->get("/health", [](Request&) { return json_response({{"ok", true}}); });
  Serving s(*app);

  // More clients than there are workers, each holding its stream open.
  std::vector<std::unique_ptr<test_support::RawConnection>> open;
  int refused = 0;
  for (int i = 0; i < 24; ++i) {
    auto c = std::make_unique<test_support::RawConnection>(s.port());
    c->send_text("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c->read_until("\r\n\r\n");
    int status = test_support::status_of(head);
    if (status == 200) {
      // Keeping the connection keeps its stream open. A refused one is closed at the end of its
      // turn.
      open.push_back(std::move(c));
      continue;
    }
    ASSERT_EQ(status, 503) << "client " << i << ": " << head;
    // The first read stops once the headers are in, and the body may come in a later packet.
    // Reading again when it had already arrived would wait for a second "}".
    if (head.find("}") == std::string::npos) head += c->read_until("}");
    EXPECT_EQ(test_support::body_of(head), R"({"detail":"Too many open event streams; close some and try again."})");
    ++refused;
  }
  EXPECT_EQ(open.size(), 5u);
  EXPECT_EQ(refused, 19);
  // The count rises inside the producer, which may start after the client has its headers.
  EXPECT_TRUE(within(5s, [&] { return running == 5; })) << running;

  auto asked = std::chrono::steady_clock::now();
  auto health = fetch(s, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, on_this_machine(2s));

  // A client that leaves gives its place back.
  open.front().reset();
  // The server learns of the closed socket at a later keep-alive, and until then a new request
  // could still be refused. The request line is written when the stream ends, so the test waits
  // for it before asking again.
  EXPECT_TRUE(within(5s, [&] {
    for (const auto& line : log.of("tessarine.requests"))
      if (line.rfind("INFO GET /watch 200", 0) == 0) return true;
    return false;
  }));
  test_support::RawConnection again(s.port());
  again.send_text("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(test_support::status_of(again.read_until("\r\n\r\n")), 200);
}

TEST(Transport, IdleConnectionsBesideFullStreamSlotsLeaveHealthPrompt) {
  const ServerOptions options;  // the engine's own bounds
  auto app = std::make_unique<HttpApp>("t", "1", Lifespan{}, options);
  app->get("/watch", idle_stream);
  app->get("/health", [](Request&) { return json_response({{"ok", true}}); });
  Serving s(*app);
  auto time_health = [&] {
    auto asked = std::chrono::steady_clock::now();
    auto health = fetch(s, "/health");
    EXPECT_EQ(health.status, 200);
    return std::chrono::steady_clock::now() - asked;
  };

  // Every stream slot held: as many as one client may open from 127.0.0.1,
  // the rest from a second client address.
  std::vector<std::unique_ptr<test_support::RawConnection>> streams;
  for (std::size_t i = 0; i < options.max_event_streams; ++i) {
    // RawConnection binds to this source address, so the server sees a second client. Two
    // addresses are enough as long as the overall bound is at most twice the bound per client.
    const char* from = i < options.max_event_streams_per_client ? "127.0.0.1" : "127.0.0.2";
    streams.push_back(std::make_unique<test_support::RawConnection>(s.port(), from));
    ASSERT_TRUE(streams.back()->ok()) << i;
    streams.back()->send_text("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(test_support::status_of(streams.back()->read_until("\r\n\r\n")), 200) << i;
  }
  // Taken with the stream slots already full, so the comparison below shows what the idle
  // connections add and not what the streams cost.
  const auto baseline = time_health();

  // More idle connections than the workers the streams leave, none of them
  // ever sending a byte, each past any grace a new connection is given.
  std::vector<std::unique_ptr<test_support::RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    // The sockets stay in the vector, and so connected, until the test ends.
    idle.push_back(std::make_unique<test_support::RawConnection>(s.port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
  }
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    const auto took = time_health();
    EXPECT_LT(took, baseline + on_this_machine(1s)) << "asked " << i + 1;
  }
}

TEST(Transport, StreamSlotsBoundEachClientAndTheWhole) {
  // Three places overall and two per client. The third take for "a" fails while one place is still
  // free; "b" then fills that place, and "c" is refused although it holds nothing.
  auto slots = std::make_shared<StreamSlots>(3, 2);
  auto a1 = slots->take("a"), a2 = slots->take("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(slots->take("a"));  // the client's bound
  auto b1 = slots->take("b");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(slots->take("c"));  // the overall bound
  a1.reset();
  // The place taken here is given back at the end of the statement, when the unnamed result is
  // destroyed. That is why c1 can take it on the next line.
  EXPECT_TRUE(slots->take("c"));
  auto c1 = slots->take("c");
  EXPECT_TRUE(c1);
  // "a" holds just a2 by now, one below its own bound, so this refusal comes from the overall
  // bound: a2, b1 and c1 fill the three places.
  EXPECT_FALSE(slots->take("a"));
}

}  // namespace
}  // namespace tessarine_shared
