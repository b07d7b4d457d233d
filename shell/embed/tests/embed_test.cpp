// The compiled-in web files: Brotli round trips, inline-script hashes as
// openssl computes them, the policy text and the lookup of request paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "embed/asset_serving.h"
#include "embed/web_files.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(Brotli, RoundTripsTextBinaryAndEmpty) {
  // The fixed seed gives the same bytes on every run. At 300,000 bytes the input exceeds the
  // 65,536-byte buffer in brotli_decompress, so its loop needs at least five passes.
  std::mt19937 rng(7);
  std::string random(300'000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 5000; ++i) repetitive += "<div class=\"card\">scene " + std::to_string(i) + "</div>\n";
  // The explicit length 3 is needed: built from the bare literal, the string would end at its
  // leading NUL and be empty.
  for (const std::string& input : {std::string(), std::string("a"), repetitive, random, std::string("\0\1\2", 3)}) {
    std::string packed = brotli_compress(input);
    auto back = brotli_decompress(packed);
    ASSERT_TRUE(back.has_value()) << input.size();
    EXPECT_EQ(*back, input);
  }
  // Only the repetitive text is held to a tenth of its size, since random bytes do not shrink.
  EXPECT_LT(brotli_compress(repetitive).size(), repetitive.size() / 10);
}

// Covers a stream cut in half, where the decoder still wants input, a whole stream followed by
// four extra bytes, which are left unread, and text that was never compressed.
TEST(Brotli, DamagedStreamsAreRefused) {
  std::string packed = brotli_compress(std::string(10'000, 'x') + "tail");
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)).has_value());
  EXPECT_FALSE(brotli_decompress(packed + "junk").has_value());
  EXPECT_FALSE(brotli_decompress("not brotli at all").has_value());
}

// The hash of `text` by the openssl command line, as a script source.
std::string openssl_source(const std::string& text) {
  // The process id keeps test processes running side by side out of each other's directory. Calls
  // within one process can reuse the name because each removes the directory before it returns.
  fs::path dir = fs::temp_directory_path() / ("embed-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir / "in", std::ios::binary) << text;
  // The digest is written as raw bytes, because the Base64 step below must encode the 32 bytes
  // themselves and not their hex text.
  auto digest = base::run_process({{"openssl", "dgst", "-sha256", "-binary", "-out", (dir / "d").string(),
                                    (dir / "in").string()}});
  EXPECT_EQ(digest.exit_code, 0) << digest.output;
  auto b64 = base::run_process({{"openssl", "base64", "-A", "-in", (dir / "d").string()}});
  fs::remove_all(dir);
  std::string encoded = b64.output;
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
  return "'sha256-" + encoded + "'";
}

// Of the seven tags that begin with "<script" in any case, three count: the theme, the upper-case
// one and the one with data-src. The two with src, the <scripts> element and the empty body are
// passed over.
TEST(InlineScripts, HashesMatchOpenssl) {
  const std::string theme = "\n  try { document.documentElement.classList.add('dark') } catch (e) {}\n";
  // The non-ASCII letter checks that the hash covers the page's raw bytes, including those above
  // 0x7F.
  const std::string second = "console.log(\"é\")";
  std::string html = "<!doctype html><html><head>\n<script>" + theme +
                     "</script>\n<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>\n"
                     "<SCRIPT data-x=1>" + second + "</SCRIPT><scripts>no</scripts><script src=x></script>"
                     "<script></script><script data-src=\"a\">" + second + "</script></head></html>";
  auto hashes = inline_script_hashes(html);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0], openssl_source(theme));
  EXPECT_EQ(hashes[1], openssl_source(second));
  // The same body under different tags gives the same source, and duplicates are kept.
  EXPECT_EQ(hashes[2], hashes[1]);
  // Checked directly, because inline_script_hashes skips empty bodies and would never reach this
  // case.
  EXPECT_EQ(script_hash_source(""), openssl_source(""));
}

// Comparing the whole string pins the order, the separators and the place of the download origin
// at the end of connect-src.
TEST(Policy, TenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy("https://downloads.example"),
            "default-src 'self'; "
            "connect-src 'self' http://127.0.0.1:8767 ws://127.0.0.1:8767 ipc: http://ipc.localhost "
            "http://localhost:8765 http://127.0.0.1:8765 https://downloads.example; "
            "script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-attr 'unsafe-inline'; "
            "media-src 'self' blob: data: asset: https://asset.localhost http://127.0.0.1:8765 http://localhost:8765; "
            "img-src 'self' data: asset: https://asset.localhost blob:; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'");
}

TEST(Policy, HashesGoIntoScriptSrcOnly) {
  std::string policy = content_security_policy("https://d.example");
  std::string with = policy_with_script_hashes(policy, {"'sha256-A'", "'sha256-B'"});
  EXPECT_NE(with.find("; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; "),
            std::string::npos)
      << with;
  // Each hash adds a blank and ten characters, so two add 22; any other growth would mean that
  // another directive changed too.
  EXPECT_EQ(with.size(), policy.size() + 22);
  EXPECT_EQ(policy_with_script_hashes(policy, {}), policy);
}

WebFiles sample_files() {
  WebFiles files;
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", "<html>start</html>"},
           {"/favicon.svg", "<svg/>"},
           {"/assets/app.js", "export {}"},
           {"/assets/app.css", "body{}"},
           {"/about.html", "<html>about</html>"},
           {"/docs/index.html", "<html>docs</html>"},
           {"/wam/LICENSE", "MIT License\n"},
           {"/blob.bin", std::string("\x89PNG\0\1", 6)},
       }) {
    files.files.emplace(key, brotli_compress(text));
  }
  files.global_hashes = {"'sha256-G'"};
  files.page_hashes["/index.html"] = {"'sha256-I'"};
  return files;
}

// Walks each fall-back of the lookup through serve_asset. The expected type belongs to the file
// that answers and not to the path asked for: /assets/missing.js falls back to the start page and
// is therefore text/html.
TEST(AssetServing, LookupTable) {
  WebFiles files = sample_files();
  struct Case {
    std::string path, key, type;
  };
  for (const auto& c : std::vector<Case>{
           {"/", "/index.html", "text/html"},
           {"", "/index.html", "text/html"},
           {"/index.html", "/index.html", "text/html"},
           {"favicon.svg", "/favicon.svg", "image/svg+xml"},
           {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
           {"/assets/app.js", "/assets/app.js", "text/javascript"},
           {"/assets/app.css", "/assets/app.css", "text/css"},
           {"/about", "/about.html", "text/html"},
           {"/docs", "/docs/index.html", "text/html"},
           {"/projects/abc", "/index.html", "text/html"},
           {"/assets/missing.js", "/index.html", "text/html"},
           {"/wam/LICENSE", "/wam/LICENSE", "text/plain"},
           {"/blob.bin", "/blob.bin", "application/octet-stream"},
       }) {
    auto asset = serve_asset(files, c.path, "script-src 'self'; style-src 'self'");
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->media_type, c.type) << c.path;
    // The policy must be empty exactly when the answer is not a page.
    EXPECT_EQ(asset->policy.empty(), c.type != "text/html") << c.path;
  }
  auto index = serve_asset(files, "/", "script-src 'self'; style-src 'self'");
  EXPECT_EQ(index->bytes, "<html>start</html>");
  // Global hashes come before the page's own, and "/" finds the latter because they are looked up
  // by the resolved key /index.html.
  EXPECT_EQ(index->policy, "script-src 'self' 'sha256-G' 'sha256-I'; style-src 'self'");
  EXPECT_EQ(serve_asset(files, "/about", "script-src 'self'")->policy, "script-src 'self' 'sha256-G'");
}

TEST(AssetServing, NoStartPageOrDamagedFileAnswersNothing) {
  WebFiles files = sample_files();
  files.files.erase("/index.html");
  EXPECT_FALSE(serve_asset(files, "/nothing", "").has_value());
  // Losing the start page affects only paths that need the fall-back; a file that is stored under
  // its own key still answers.
  EXPECT_TRUE(serve_asset(files, "/favicon.svg", "").has_value());
  // The key is still found, so this failure comes from decompression and not from the lookup.
  files.files["/favicon.svg"] = "garbage";
  EXPECT_FALSE(serve_asset(files, "/favicon.svg", "").has_value());
}

}  // namespace
}  // namespace shell
