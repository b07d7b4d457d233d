#pragma once
// How the window's own pages are answered from the compiled-in files: the
// path lookup with its fall-backs to the start page, the media type and the
// page's content-security policy.
#include <optional>
#include <string>
#include <string_view>

#include "embed/web_files.h"

namespace shell {

// The page's policy, ten directives joined by "; ", with the family download
// server's HTTPS origin last in connect-src.
std::string content_security_policy(std::string_view download_origin);

// `policy` with `hashes` appended to its script-src directive; the other
// directives are left as they are.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The key a request path is answered from: "/" is "/index.html"; a missing
// path tries path + ".html", path + "/index.html", then "/index.html".
// nullopt when even the start page is missing.
std::optional<std::string> resolve_asset_key(const WebFiles& files, std::string_view path);

// The media type by file name: .html, .js (text/javascript), .css, .svg and
// a few more; otherwise judged by the bytes (text/plain for UTF-8 text,
// application/octet-stream else).
std::string asset_media_type(std::string_view key, std::string_view bytes);

struct Asset {
  std::string key;
  std::string bytes;
  std::string media_type;
  std::string policy;  // empty except for pages
};

// The answer to a request path: the file decompressed, its type and, for a
// page, `policy` with the global and the page's own script hashes. nullopt
// when nothing (not even the start page) answers, or a stored file is damaged.
std::optional<Asset> serve_asset(const WebFiles& files, std::string_view path, std::string_view policy);

}  // namespace shell
