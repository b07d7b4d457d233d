#pragma once
// The one reading of a URL the engine configures or sends a credential to:
// libcurl's own parser (the same one that later makes the request, so the
// host we judge is the host that gets connected to), one loopback rule and
// one trailing-slash rule.
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

// The parts of an absolute URL. `scheme` and `host` are lower case; an IPv6
// host keeps its brackets ("[::1]"); `path` is "/" when the URL names none.
struct Parts {
  std::string scheme;
  std::string host;
  std::string path;
  bool has_userinfo = false;
};

// The parts of `text`, or nullopt when libcurl does not read it as an
// absolute URL of a scheme it supports (relative text, blanks, bad ports).
std::optional<Parts> parse(const std::string& text);

// True for "localhost" (any case), 127.0.0.0/8 written as a dotted address,
// and "::1" (with or without brackets). Names that merely begin with one of
// these ("localhost.example", "127.0.0.1.example") are not loopback.
bool is_loopback_host(std::string_view host);

// True when a secret may travel to `text`: an https URL, or an http URL
// whose host is loopback. Unreadable URLs and other schemes are false.
bool is_secure_or_loopback(const std::string& text);

// `text` without its trailing "/" characters ("http://h:1//" -> "http://h:1"),
// so that a base URL joined with "/path" never doubles the slash.
std::string without_trailing_slash(std::string text);

}  // namespace base::url
