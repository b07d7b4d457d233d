// Multipart bodies of streamed routes, read part by part over real sockets.
#include "tessarine_shared/multipart.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "tessarine_shared/http_app.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/tests/test_support.h"

namespace tessarine_shared {
namespace {

using nlohmann::json;
using test_support::RawConnection;
using test_support::Serving;

// Answers what arrived: each part's headers, size, SHA-256 and the largest
// piece handed over at once.
Response describe_parts(Request& request) {
  json parts = json::array();
  // Belongs to the part being read; null until the first part begins.
  std::unique_ptr<base::Sha256> hash;
  size_t largest = 0;
  // No callback marks the end of a part, so the digest is stored when the next part begins and
  // once more after the last. The guard covers a form without parts.
  auto finish = [&] {
    if (!parts.empty() && hash) parts.back()["sha256"] = hash->hex_digest();
  };
  bool ok = read_multipart(
      request,
      [&](const MultipartPart& part) {
        // Must come before the new hash and the push_back: until then parts.back() and hash still
        // belong to the previous part.
        finish();
        hash = std::make_unique<base::Sha256>();
        parts.push_back({{"name", part.name}, {"filename", part.filename}, {"type", part.content_type}, {"size", 0}});
        return true;
      },
      [&](std::string_view data) {
        hash->update(data);
        // A part may come in many pieces, so size and hash grow piece by piece and the content
        // itself is never kept.
        parts.back()["size"] = parts.back()["size"].get<size_t>() + data.size();
        largest = std::max(largest, data.size());
        return true;
      });
  finish();
  // A form that breaks off gets a 400, even if some parts had already been read.
  if (!ok) throw HttpError(400, "unreadable form");
  return json_response({{"parts", parts}, {"largest_piece", largest}});
}

// GoogleTest builds a new fixture, and so a new app, for each test. Each Serving is a local of the
// test body and is gone before app_ is destroyed.
class MultipartTest : public ::testing::Test {
 protected:
  MultipartTest() {
    Router router("/api");
    router.add_streamed("POST", "/uploads", describe_parts);
    router.add_streamed("POST", "/items/{item_id}/files", describe_parts);
    // Throws without touching the request, which leaves the body unread on the connection.
    router.add_streamed("POST", "/refused", [](Request&) -> Response { throw HttpError(401, "no"); });
    // An ordinary route, in contrast to the streamed ones: its handler finds the whole body in
    // r.body.
    router.post("/echo", [](Request& r) { return text_response(r.body); });
    router.get("/ping", [](Request&) { return text_response("pong"); });
    app_.include_router(router);
  }
  HttpApp app_{"test", "0"};
};

std::string binary_payload(size_t size) {
  // Random bytes with line breaks and boundary-like runs sown in.
  std::string data = base::random_bytes(size);
  // The run is eight characters and replaces eight, so the size stays as asked. The step is
  // slightly less than 64 KiB, so the runs drift against blocks of that size: offsets 1000, then
  // 985, then 970.
  for (size_t at = 1000; at + 8 < data.size(); at += 65521) data.replace(at, 8, "\r\n--\r\n--");
  return data;
}

TEST_F(MultipartTest, PartsArriveWholeAndInOrder) {
  Serving serving(app_);
  const std::string file = binary_payload(3 * 1024 * 1024 + 17);
  httplib::Client client("127.0.0.1", serving.port());
  httplib::MultipartFormDataItems items = {
      {"title", "A clip", "", ""},
      {"file", file, "clip.mp4", "video/mp4"},
      {"empty", "", "empty.bin", ""},
  };
  // Covers a fixed path, one with a parameter and one with a trailing slash; all must reach the
  // streaming handler.
  for (const char* target : {"/api/uploads", "/api/items/i1/files", "/api/uploads/"}) {
    auto res = client.Post(target, items);
    // On a failed connection the result holds no response, so this has to stop the test before
    // res-> is used.
    ASSERT_TRUE(res) << target;
    ASSERT_EQ(res->status, 200) << res->body;
    json parts = json::parse(res->body)["parts"];
    ASSERT_EQ(parts.size(), 3u) << parts;
    EXPECT_EQ(parts[0], (json{{"name", "title"}, {"filename", ""}, {"type", ""}, {"size", 6},
                              {"sha256", base::sha256_hex("A clip")}}));
    EXPECT_EQ(parts[1], (json{{"name", "file"}, {"filename", "clip.mp4"}, {"type", "video/mp4"},
                              {"size", file.size()}, {"sha256", base::sha256_hex(file)}}));
    EXPECT_EQ(parts[2]["size"], 0);
    // Shows that the file was streamed: had it been collected first and handed over at once, the
    // largest piece would equal its size.
    EXPECT_LT(json::parse(res->body)["largest_piece"].get<size_t>(), file.size());
  }
}

TEST_F(MultipartTest, OtherBodiesAreRefusedAndTheConnectionStaysInStep) {
  Serving serving(app_);
  struct Case {
    std::string target, content_type, body;
    int status;
    bool body_read;  // else the answer ends the connection, the body unread
  };
  // A complete, well-formed form, so the 401 it meets comes from the handler and not from the
  // body.
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
  const std::vector<Case> cases = {
      {"/api/uploads", "application/json", R"({"a": 1})", 400, false},
      {"/api/uploads", "multipart/form-data; boundary=XyZ", "--XyZ\r\nno headers end", 400, true},
      {"/api/refused", "multipart/form-data; boundary=XyZ", form, 401, false},
      {"/api/echo", "text/plain", "plain body", 200, true},
  };
  for (const auto& c : cases) {
    RawConnection conn(serving.port());
    ASSERT_TRUE(conn.ok());
    conn.send_text("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                   "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    // Reads up to a marker that ends the answer: the closing brace of the JSON error, or the
    // echoed text. Waiting for the connection to close would not do, as it may stay open.
    std::string answers = conn.read_until(c.target == "/api/echo" ? "plain body" : "}");
    EXPECT_EQ(test_support::status_of(answers), c.status) << c.target << "\n" << answers;
    if (!c.body_read) {
      // An unread body is never taken for the next request's first bytes.
      EXPECT_NE(answers.find("Connection: close"), std::string::npos) << c.target << "\n" << answers;
      continue;
    }
    // The next request on the same connection is read from its own first byte.
    (void)conn.send_text("GET /api/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answers += conn.read_until("pong");
    // "pong" must directly follow a header block. If bytes of the first body were left over, they
    // would be taken for the start of the ping request.
    EXPECT_NE(answers.find("\r\n\r\npong"), std::string::npos) << c.target << "\n" << answers;
  }
}

// A request passed straight to handle has no connection to stream from. The route answers 400 and
// does not fall back to request.body, although that is filled.
TEST_F(MultipartTest, WithoutTheTransportThereIsNothingToRead) {
  Request request;
  request.method = "POST";
  set_target(request, "/api/uploads");
  request.body = "--XyZ--\r\n";
  EXPECT_EQ(app_.handle(request).status, 400);
}

}  // namespace
}  // namespace tessarine_shared
