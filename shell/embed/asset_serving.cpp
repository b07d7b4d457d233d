/*
 * Answers a request path from the compiled-in web files and builds the security policy that pages
 * carry. serve_asset resolves the path to a stored key, decompresses that file, picks its media
 * type and, for .html keys, adds script hashes to the policy text its caller passes in. The policy
 * is joined and later split on the same "; " separator, so both functions must agree on it.
 */
#include "embed/asset_serving.h"

#include <array>

namespace shell {

std::string content_security_policy(std::string_view download_origin) {
  // The size is part of the type: a directive added here needs the count raised, and one removed
  // without lowering it leaves an empty entry and a trailing separator.
  const std::array<std::string, 10> directives = {
      "default-src 'self'",
      "connect-src 'self' http://127.0.0.1:8767 ws://127.0.0.1:8767 ipc: http://ipc.localhost "
      "http://localhost:8765 http://127.0.0.1:8765 " +
          std::string(download_origin),
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "style-src-attr 'unsafe-inline'",
      "media-src 'self' blob: data: asset: https://asset.localhost http://127.0.0.1:8765 http://localhost:8765",
      "img-src 'self' data: asset: https://asset.localhost blob:",
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
  };
  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d;
  }
  return policy;
}

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out;
  size_t start = 0;
  // With <= a policy ending in "; " yields one last empty directive, so the separator is written
  // back and a call without hashes returns the text unchanged.
  while (start <= policy.size()) {
    size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    std::string directive(policy.substr(start, end - start));
    // The blank after the name keeps longer names such as script-src-elem from matching.
    if (directive == "script-src" || directive.rfind("script-src ", 0) == 0) {
      for (const auto& h : hashes) directive += " " + h;
    }
    if (!out.empty()) out += "; ";
    out += directive;
    start = end + 2;
  }
  return out;
}

std::optional<std::string> resolve_asset_key(const WebFiles& files, std::string_view path) {
  std::string key(path);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (files.files.count(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool looks_like_text(std::string_view bytes) {
  // Bytes from 0x80 up pass, so UTF-8 text qualifies, as does an empty file; one control byte such
  // as 0x01 is enough to fail.
  for (unsigned char c : bytes) {
    if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')) return false;
  }
  return true;
}

}  // namespace

std::string asset_media_type(std::string_view key, std::string_view bytes) {
  static const std::array<std::pair<const char*, const char*>, 10> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  for (const auto& [ext, type] : types) {
    if (ends_with(key, ext)) return type;
  }
  return looks_like_text(bytes) ? "text/plain" : "application/octet-stream";
}

std::optional<Asset> serve_asset(const WebFiles& files, std::string_view path, std::string_view policy) {
  auto key = resolve_asset_key(files, path);
  if (!key) return std::nullopt;
  // find cannot miss here, because resolve_asset_key returns only keys it has found in the same
  // map.
  auto bytes = brotli_decompress(files.files.find(*key)->second);
  if (!bytes) return std::nullopt;
  Asset asset{*key, std::move(*bytes), "", ""};
  // Reads asset.bytes because *bytes has just been moved from. The type follows the resolved key,
  // so /projects/abc answered by the start page is text/html.
  asset.media_type = asset_media_type(asset.key, asset.bytes);
  if (ends_with(asset.key, ".html")) {
    std::vector<std::string> hashes = files.global_hashes;
    if (auto page = files.page_hashes.find(asset.key); page != files.page_hashes.end()) {
      hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    }
    asset.policy = policy_with_script_hashes(policy, hashes);
  }
  return asset;
}

}  // namespace shell
