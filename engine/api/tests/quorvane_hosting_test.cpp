/*
 * Checks which paths get the built interface, which get a file and which get a 404, first on the
 * path rules alone, then on whole answers, and finally over a real connection for compression.
 * UiFolder lays out a small interface on disk, create_app builds an app on it, and get() passes
 * requests to that app in-process. Files are read when they are asked for, so the folder has to
 * outlive the app; each test that uses one declares it first. An answer may name a file instead of
 * carrying its bytes, and the tests then read that file themselves.
 */
#include "api/quorvane_hosting.h"

#include <brotli/decode.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/app_factory.h"
#include "api/engine_services_testing.h"
#include "base/http_client.h"
#include "support/temp_dir.h"
#include "tessarine_shared/tests/test_support.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using tessarine_shared::Request;
using tessarine_shared::Response;

// A built UI folder beside a secret the hosting must never serve.
class UiFolder {
 public:
  // The secret lies one level above dist, where a single step up would reach it. The link inside
  // dist points at that same parent, so link-out/secret.txt leads there without any dots in the
  // path.
  UiFolder() {
    root_ = tmp_.path();
    fs::create_directories(dist() / "assets");
    write(dist() / "index.html", "<html>index</html>");
    write(dist() / "assets" / "app.js", "console.log(1)");
    write(dist() / "logo.png", "PNG");
    write(dist() / "favicon.svg", "<svg/>");
    write(root_ / "secret.txt", "secret");
    fs::create_directory_symlink(root_, dist() / "link-out");
  }
  fs::path dist() const { return root_ / "dist"; }

 private:
  // The temporary stream closes at the end of the statement, so the file is complete on return. A
  // missing parent folder would go unnoticed here, which is why the folders are created first.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  qtest::TempDir tmp_;
  fs::path root_;
};

Response get(const tessarine_shared::HttpApp& app, const std::string& target, const std::string& accept = "") {
  Request r;
  r.method = "GET";
  tessarine_shared::set_target(r, target);
  if (!accept.empty()) r.headers.emplace("Accept", accept);
  return app.handle(r);
}

// A prefix has to end at a slash or at the end of the path: /projects/abc/ belongs to the
// interface and /projectsx does not, and likewise /api and /apix. A path can also be neither, as
// /logo.png is.
TEST(Hosting, PathTests) {
  struct Case {
    const char* path;
    bool app_shell, non_spa, serve;
  } cases[] = {
      {"/", true, false, true},
      {"", true, false, true},
      {"/projects", true, false, true},
      {"/projects/abc/", true, false, true},
      {"/projectsx", false, false, false},
      {"/music/t1", true, false, true},
      {"/api", false, true, false},
      {"/api/projects", false, true, false},
      {"/apix", false, false, false},
      {"/assets/app.js", false, true, false},
      {"/favicon.svg", false, true, false},
      {"/health/", false, true, false},
      {"/openapi.json", false, true, false},
      {"/logo.png", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_shell_path(c.path), c.app_shell) << c.path;
    EXPECT_EQ(is_non_spa_path(c.path), c.non_spa) << c.path;
    EXPECT_EQ(should_serve_app_shell(c.path), c.serve) << c.path;
  }
  // Either a method other than GET or a false last argument is enough to turn down a path that is
  // accepted above.
  EXPECT_FALSE(should_serve_app_shell("/projects", "POST", true));
  EXPECT_FALSE(should_serve_app_shell("/projects", "GET", false));
}

// Known views get the index page even when the client asks for JSON, but an unknown path such as
// /elsewhere gets a 404, not the index. /favicon.svg is refused although it is on disk, while
// /logo.png beside it is served.
TEST(Hosting, ViewsFilesAndFallbacks) {
  UiFolder ui;
  auto app = create_app(ui.dist(), idle_services_for_tests());
  struct Case {
    const char* target;
    const char* accept;
    int status;
    const char* body;
  } cases[] = {
      {"/", "", 200, "<html>index</html>"},
      {"/projects/abc", "text/html,application/xhtml+xml", 200, "<html>index</html>"},
      {"/projects/abc", "application/json", 200, "<html>index</html>"},
      {"/settings/", "text/html", 200, "<html>index</html>"},
      {"/api/nothing-here", "text/html", 404, R"({"detail":"Not found"})"},
      {"/docs", "text/html", 404, R"({"detail":"Not found"})"},
      {"/favicon.svg", "text/html", 404, R"({"detail":"Not found"})"},
      {"/logo.png", "", 200, "PNG"},
      {"/assets/app.js", "", 200, "console.log(1)"},
      {"/assets/missing.js", "", 404, R"({"detail":"Not found"})"},
      {"/elsewhere", "text/html", 404, R"({"detail":"Not found"})"},
      {"/health", "text/html", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    Response r = get(*app, c.target, c.accept);
    EXPECT_EQ(r.status, c.status) << c.target;
    std::string body = r.body;
    // An answer with a file carries only its path, so the bytes are read from there to compare
    // them like any other body.
    if (r.file) {
      std::ifstream in(r.file->path, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(body, c.body) << c.target;
    // The interface's own files run in its origin; only user media is sandboxed.
    if (r.file) EXPECT_FALSE(r.header("Content-Security-Policy").has_value()) << c.target;
  }
  EXPECT_EQ(get(*app, "/assets/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

std::string brotli_decoded(const std::string& data) {
  // The output buffer is fixed at 1 MiB, ample for the bundle below, which is at most 32 bytes for
  // each of 2000 lines. Larger data would come back as not brotli.
  std::string out(1 << 20, '\0');
  // On the way in size is the room in the buffer, and on the way out the decoded length.
  size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<not brotli>";
  out.resize(size);
  return out;
}

std::string gzip_decoded(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a bare zlib
  // stream sent under the name gzip fails the test.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no zlib>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // Only Z_STREAM_END means that the whole stream and its checksum were read. A body cut short
  // ends with another code and gives the marker text.
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The interface's text files go out compressed in the coding the browser
// takes best, over a real connection; media, ranges and clients that take
// no coding get the plain bytes.
TEST(Hosting, TextFilesGoOutCompressedOverTheConnection) {
  UiFolder ui;
  std::string bundle;
  for (int i = 0; i < 2000; ++i) bundle += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  std::string video(4096, '\0');
  // The video bytes repeat every 16 characters and would compress well, so plain bytes in the
  // answer show that the file's type decided it.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>("text video bytes"[i % 16]);
  write_file(ui.dist() / "assets" / "bundle.js", bundle);
  write_file(ui.dist() / "clip.mp4", video);
  write_file(ui.dist() / "assets" / "icon.svg", "<svg/>");
  auto app = create_app(ui.dist(), idle_services_for_tests());
  // Declared after the app, so that serving ends before the app is destroyed.
  test_support::Serving serving(*app);
  // The client does not decode bodies: the test reads the bytes as they travelled.
  auto get_over_http = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    base::HttpRequest r;
    r.url = serving.url(target);
    r.headers = std::move(headers);
    return base::http_request(r);
  };

  // A text file carries Vary even when it goes out plain, because a cache has to know that another
  // client may get other bytes; media has none. q=0 rules brotli out and leaves gzip. Ranges count
  // plain bytes and include both ends, so bytes=4-7 is four bytes from offset 4. The six bytes of
  // icon.svg are compressed too: there is no lower limit at that size.
  struct Case {
    const char* target;
    const char* accept_encoding;  // nullptr: no header
    const char* range;
    int status;
    const char* coding;  // expected Content-Encoding, "" for none
    std::string plain;
    const char* vary;
  } cases[] = {
      {"/assets/bundle.js", "br", nullptr, 200, "br", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", "gzip, deflate, br", nullptr, 200, "br", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", "gzip, deflate", nullptr, 200, "gzip", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", "br;q=0, gzip;q=0.5", nullptr, 200, "gzip", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", "identity", nullptr, 200, "", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", nullptr, nullptr, 200, "", bundle, "Accept-Encoding"},
      {"/assets/bundle.js", "br", "bytes=0-9", 206, "", bundle.substr(0, 10), "Accept-Encoding"},
      {"/projects/abc", "br", nullptr, 200, "br", "<html>index</html>", "Accept-Encoding"},
      {"/assets/icon.svg", "gzip", nullptr, 200, "gzip", "<svg/>", "Accept-Encoding"},
      {"/clip.mp4", "br, gzip", nullptr, 200, "", video, ""},
      {"/clip.mp4", "br", "bytes=4-7", 206, "", video.substr(4, 4), ""},
      {"/logo.png", "br, gzip", nullptr, 200, "", "PNG", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "text/html"}};
    if (c.accept_encoding) headers.emplace_back("Accept-Encoding", c.accept_encoding);
    if (c.range) headers.emplace_back("Range", c.range);
    auto res = get_over_http(c.target, headers);
    std::string label = std::string(c.target) + " / " + (c.accept_encoding ? c.accept_encoding : "(none)");
    EXPECT_EQ(res.status, c.status) << label;
    // Indexing a missing header gives an empty string, which is what the table uses for no coding
    // and no Vary.
    std::string coding = res.headers["content-encoding"];
    EXPECT_EQ(coding, c.coding) << label;
    EXPECT_EQ(res.headers["vary"], c.vary) << label;
    std::string body = coding == "br" ? brotli_decoded(res.body) : coding == "gzip" ? gzip_decoded(res.body) : res.body;
    EXPECT_EQ(body, c.plain) << label;
    // Only the large bundle is measured, since a body of a few bytes can grow when it is
    // compressed.
    if (!coding.empty() && c.plain.size() > 1000) EXPECT_LT(res.body.size(), c.plain.size() / 3) << label;
  }

  // A rebuilt interface replaces the file: its new bytes go out, not the kept compressed old ones.
  std::string rebuilt = bundle + "export const rebuilt = true;\n";
  write_file(ui.dist() / "assets" / "bundle.js", rebuilt);
  // Both codings were asked for above, so a kept copy of either would show here as the text
  // without its last line.
  for (const char* coding : {"br", "gzip"}) {
    auto res = get_over_http("/assets/bundle.js", {{"Accept-Encoding", coding}});
    EXPECT_EQ(res.headers["content-encoding"], coding);
    EXPECT_EQ(std::string(coding) == "br" ? brotli_decoded(res.body) : gzip_decoded(res.body), rebuilt) << coding;
  }
}

// The targets try plain and encoded dots, slashes and backslashes, absolute paths, the link and a
// zero byte after a valid name. %252e must be decoded only once, to the harmless name %2e.
TEST(Hosting, NoPathClimbsOutOfTheFolder) {
  UiFolder ui;
  auto app = create_app(ui.dist(), idle_services_for_tests());
  for (const char* target : {"/../secret.txt", "/..%2Fsecret.txt", "/%2E%2E/secret.txt", "/%2e%2e%2fsecret.txt",
                             "/assets/../../secret.txt", "/assets/..%2F..%2Fsecret.txt", "//etc/passwd",
                             "/%2Fetc%2Fpasswd", "/link-out/secret.txt", "/..%5Csecret.txt", "/C:%5Cwindows",
                             "/%252e%252e/secret.txt", "/logo.png%00.html"}) {
    Response r = get(*app, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_FALSE(r.file.has_value()) << target;
  }
  // The ordinary file is found, so the refusal of the link comes from where it leads and not from
  // a function that finds nothing.
  EXPECT_EQ(confined_file(ui.dist(), "logo.png"), ui.dist() / "logo.png");
  EXPECT_EQ(confined_file(ui.dist(), "link-out/secret.txt"), std::nullopt);
}

TEST(Hosting, WithoutAFolderNothingIsHosted) {
  auto app = create_app(fs::path("/nonexistent/quorvane/dist"), idle_services_for_tests());
  Response r = get(*app, "/", "text/html");
  EXPECT_EQ(r.status, 404);
  // The capital F matters: the hosted app above answers "Not found", so this exact text shows that
  // a different 404 replied.
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(get(*app, "/projects", "text/html").status, 404);
}

}  // namespace
}  // namespace api
