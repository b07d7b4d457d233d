#include "base/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace base::url {
namespace {

using Handle = std::unique_ptr<CURLU, void (*)(CURLU*)>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<Parts> parse(const std::string& text) {
  Handle handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Parts parts;
  parts.scheme = ascii_lower(part(handle.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = ascii_lower(part(handle.get(), CURLUPART_HOST).value_or(""));
  parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  parts.has_userinfo = part(handle.get(), CURLUPART_USER).has_value();
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(std::string(host));
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_secure_or_loopback(const std::string& text) {
  auto parts = parse(text);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace base::url
