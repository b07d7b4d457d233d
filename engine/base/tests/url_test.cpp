#include "base/url.h"

#include <gtest/gtest.h>

namespace {

// Every place that sends a secret or takes a configured base URL asks this
// one rule; the table is what each of them accepts.
TEST(UrlRule, HttpsOrPlainHttpToALoopbackHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://auth.example.com", true},
      {"HTTPS://dl.example.com:8443/deps", true},
      {"http://127.0.0.1:9000", true},
      {"http://127.0.0.2/", true},
      {"http://127.9.8.7/health", true},
      {"http://127.255.255.254", true},
      {"http://[::1]:8765/health", true},
      {"http://localhost/", true},
      {"HTTP://LOCALHOST", true},
      {"http://LocalHost/health", true},
      {"http://user:secret@127.0.0.1:9/", true},        // userinfo does not change the host
      {"http://127.0.0.1@10.0.0.1/", false},            // ... which here is 10.0.0.1
      {"http://localhost:80@evil.example/", false},
      {"http://10.0.0.1:5555", false},
      {"http://128.0.0.1", false},
      {"http://[::2]/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://example.com", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:9", false},
      {"/health", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::url::is_secure_or_loopback(c.url), c.allowed) << c.url;
}

TEST(UrlRule, PartsAndTrailingSlashes) {
  auto parts = base::url::parse("HTTP://User@LocalHost:9/Deps/a.zip?sig=1#x");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "localhost");
  EXPECT_EQ(parts->path, "/Deps/a.zip");
  EXPECT_TRUE(parts->has_userinfo);
  EXPECT_EQ(base::url::parse("https://h")->path, "/");
  EXPECT_FALSE(base::url::parse("https://h")->has_userinfo);
  EXPECT_EQ(base::url::parse("https://h/deps/../other/a.zip")->path, "/other/a.zip");  // no way round a prefix test

  EXPECT_EQ(base::url::without_trailing_slash("http://h:1//"), "http://h:1");
  EXPECT_EQ(base::url::without_trailing_slash("http://h:1/base/"), "http://h:1/base");
  EXPECT_EQ(base::url::without_trailing_slash("http://h:1"), "http://h:1");
  EXPECT_EQ(base::url::without_trailing_slash("/"), "");
}

}  // namespace
