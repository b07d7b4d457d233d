/*
 * Turns a signed envelope into a checked release entry, and works out the platform name, download
 * origin and archive URLs that go with it. _verify_envelope checks the signature before it parses
 * the payload; its manifest goes to _select_entry, whose entry in turn goes to _installed_bytes
 * and _archive_bytes. _archive_bytes repeats none of the archive checks, so it must come after
 * _select_entry. manifest_url and _archive_url build on the origin from _download_base, which has
 * no trailing slash. Nothing is kept between calls, and a failed check surfaces as an
 * AppDependencyError.
 */
#include "tessarine_shared/dependency_manifest.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/utsname.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/env.h"
#include "base/url.h"

namespace tessarine_shared {
namespace {

using nlohmann::json;

bool is_positive_whole(const json& v) {
  // is_number_integer() is also true for unsigned values, so the unsigned case goes first: a
  // number above INT64_MAX would turn negative in the signed read. Floats such as 1.0 are refused.
  if (v.is_number_unsigned()) return v.get<uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<int64_t>() > 0;
  return false;
}

// Upper-case digits are refused because the download step compares digests as plain text, where
// "AB" and "ab" differ.
bool is_lower_hex64(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_supported_archive_name(const json& v) {
  if (!v.is_string()) return false;
  const auto& name = v.get_ref<const std::string&>();
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  return archive_format(name).has_value();
}

// A malformed key, a malformed signature and a wrong signature all give false, so the caller
// reports them with one message.
bool verify_ed25519(const std::string& key_b64, const std::string& signature_b64, const std::string& payload) {
  auto der = strict_base64_decode(key_b64);
  auto sig = strict_base64_decode(signature_b64);
  if (!der || !sig) return false;
  // d2i_PUBKEY advances the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())),
                                                          EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing: the digest argument has to be null, and the message must be
  // passed whole in one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The signature covers the domain line followed by the payload, so a signature made with the
  // same key over the bare payload does not pass.
  std::string message(DEPENDENCY_SIGNING_DOMAIN);
  message += payload;
  // EVP_DigestVerify may return 0 or a negative value on failure; only exactly 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

void _safe_name(const std::string& value, const std::string& label) {
  // "." and ".." consist of allowed characters, so they need their own test. The explicit ranges
  // keep the result independent of the locale.
  bool ok = !value.empty() && value != "." && value != ".." &&
            std::all_of(value.begin(), value.end(), [](unsigned char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
            });
  if (!ok) throw AppDependencyError(label + " has an unsafe name; contact support and retry");
}

std::string _platform_name_for(const std::string& system, const std::string& machine) {
  std::string s = base::ascii_lower(system), m = base::ascii_lower(machine);
  if (s == "windows") return "win32-x64";
  // The machine matters only for this system: "Darwin" with "arm64" gives "darwin-arm64", while
  // "Darwin" with "x86_64" falls through to the error.
  if (s == "darwin" && (m == "arm64" || m == "aarch64")) return "darwin-arm64";
  if (s == "linux") return "linux-x64";
  throw AppDependencyError("unsupported platform " + s + "/" + m +
                           "; install this dependency on a supported machine and retry");
}

std::string _platform_name(const std::optional<std::string>& given) {
  if (given) return *given;
  struct utsname u {};
  // "unknown" matches no system, so a failed uname ends in the unsupported-platform error.
  if (uname(&u) != 0) return _platform_name_for("unknown", "unknown");
  return _platform_name_for(u.sysname, u.machine);
}

std::string _download_base(const std::optional<std::string>& base_url) {
  std::string origin;
  if (base_url) {
    origin = *base_url;
  } else if (auto env = base::env::get("TESSARINE_DOWNLOAD_SERVER_URL")) {
    origin = *env;
  } else {
    origin = production_download_origin();
  }
  // Without this, manifest_url would produce "//deps/", and _archive_url could fail to recognise
  // the production origin.
  origin = base::url::without_trailing_slash(origin);
  if (base::url::is_secure_or_loopback(origin)) return origin;
  throw AppDependencyError(
      "the download server override must use HTTPS (plain HTTP is only allowed on loopback); fix it and retry");
}

std::string _archive_url(const std::string& url, const std::string& origin) {
  std::string production = base::url::without_trailing_slash(production_download_origin());
  auto prod = base::url::parse(production);
  auto archive = base::url::parse(url);
  // Only an archive published on the production host is redirected, and only when another origin
  // is in use. An archive hosted elsewhere, or a URL that does not parse, is returned unchanged.
  if (origin == production || !prod || !archive || archive->scheme != prod->scheme || archive->host != prod->host)
    return url;
  // rfind with position 0 matches only at the start, so "/x/deps/a.zip" is refused.
  if (archive->path.rfind("/deps/", 0) != 0) {
    throw AppDependencyError("dependency archive path is outside /deps; retry the install");
  }
  return origin + archive->path;
}

std::string manifest_url(const std::string& origin, const std::string& app, const std::string& dependency) {
  return origin + "/deps/" + app + "/" + dependency + "/manifest.json";
}

json _verify_envelope(const json& envelope, const std::string& trusted_key, const std::string& dependency) {
  if (!envelope.is_object() || !envelope.contains("payload") || !envelope.contains("signature") ||
      !envelope["payload"].is_string() || !envelope["signature"].is_string()) {
    throw AppDependencyError(dependency + " published manifest is malformed; retry the install");
  }
  const auto& payload = envelope["payload"].get_ref<const std::string&>();
  // The signature covers the payload text byte for byte, so it is checked on the string as
  // received, before anything inside is parsed.
  if (!verify_ed25519(trusted_key, envelope["signature"].get<std::string>(), payload)) {
    throw AppDependencyError(dependency + " published manifest failed signature verification; retry the install");
  }
  // With false as the last argument, a syntax error gives a discarded value instead of an
  // exception.
  json manifest = json::parse(payload, nullptr, false);
  if (manifest.is_discarded()) {
    throw AppDependencyError(dependency + " published manifest is not valid JSON; retry the install");
  }
  // value() throws on anything but an object, hence the test. A missing key becomes null, which
  // then fails the type checks below.
  auto field = [&](const char* key) { return manifest.is_object() ? manifest.value(key, json()) : json(); };
  json schema = field("schemaVersion"), component = field("component");
  // A valid signature does not say which dependency the manifest describes. The component test
  // stops a signed manifest of one dependency from being used for another.
  if (!manifest.is_object() || !schema.is_number_integer() || schema.get<int64_t>() != 1 ||
      !component.is_string() || component.get<std::string>() != dependency) {
    throw AppDependencyError("published manifest is not for " + dependency + "; retry the install");
  }
  json sequence = field("sequence");
  // Unsigned values are accepted without a signed read, which could make a large one look
  // negative. Zero is valid; -1 is not.
  if (!sequence.is_number_integer() || (!sequence.is_number_unsigned() && sequence.get<int64_t>() < 0)) {
    throw AppDependencyError(dependency + " published manifest has an invalid sequence; retry the install");
  }
  json entries = field("entries");
  if (!entries.is_array() || entries.empty()) {
    throw AppDependencyError(dependency + " has no installable releases; retry the install");
  }
  return manifest;
}

json _select_entry(const json& manifest, const std::string& dependency, const std::string& platform) {
  const json* chosen = nullptr;
  for (const auto& entry : manifest.at("entries")) {
    // Entries that are not objects are skipped, because value() would throw on them. When a
    // platform appears twice, the earlier entry wins.
    if (entry.is_object() && entry.value("platform", json()) == json(platform)) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) {
    throw AppDependencyError(dependency + " has no verified " + platform +
                             " bundle; choose a supported machine and retry");
  }
  const json& entry = *chosen;
  // These tests must precede the entry["id"] read below: operator[] on a const json has undefined
  // behaviour when the key is absent.
  if (!entry.value("id", json()).is_string() || !entry.value("version", json()).is_string()) {
    throw AppDependencyError(dependency + " release metadata is incomplete; retry the install");
  }
  // The id names the install folder, so it must be one plain component.
  _safe_name(entry["id"].get<std::string>(), "release");
  json archives = entry.value("archives", json());
  if (!archives.is_array() || archives.empty()) {
    throw AppDependencyError(dependency + " release has no archive; retry the install");
  }
  for (const auto& a : archives) {
    // This lambda always throws, so each check below can rely on the ones before it. One bad
    // archive rejects the whole release.
    auto fail = [&](const std::string& what) { throw AppDependencyError(dependency + what + "; retry the install"); };
    if (!a.is_object() || a.value("kind", json()) != json("component")) fail(" release has invalid archive metadata");
    json url = a.value("url", json());
    // This applies to the URL as published; _archive_url may later replace its origin with an
    // override, which can be plain HTTP on loopback.
    if (!url.is_string() || url.get<std::string>().rfind("https://", 0) != 0) fail(" archive URL is not HTTPS");
    if (!is_supported_archive_name(a.value("name", json()))) fail(" uses an unsupported archive format");
    if (!is_lower_hex64(a.value("sha256", json()))) fail(" archive has no valid SHA-256");
    if (!is_positive_whole(a.value("sizeBytes", json()))) fail(" archive has no valid size");
  }
  // The caller gets a copy, so the entry stays valid after the manifest is gone.
  return entry;
}

uint64_t _installed_bytes(const json& entry, const std::string& dependency) {
  json v = entry.is_object() ? entry.value("installedBytes", json()) : json();
  if (!is_positive_whole(v)) {
    throw AppDependencyError(dependency + " has no valid installed size; retry the install");
  }
  return v.get<uint64_t>();
}

uint64_t _archive_bytes(const json& entry) {
  uint64_t total = 0;
  for (const auto& a : entry.at("archives")) {
    uint64_t size = a.at("sizeBytes").get<uint64_t>();
    // With total 5 below UINT64_MAX and a size of 8, 8 > 5 holds and the result is UINT64_MAX.
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;  // saturate: never wraps to "fits"
  }
  return total;
}

std::optional<ArchiveFormat> archive_format(const std::string& name) {
  // Only the ending counts: "Tool.TAR.GZ" is tar_gz and "a.tar.zip" is zip, while a bare ".tar" or
  // ".gz" gives nullopt.
  std::string l = base::ascii_lower(name);
  if (l.ends_with(".tar.gz") || l.ends_with(".tgz")) return ArchiveFormat::tar_gz;
  if (l.ends_with(".tar.xz")) return ArchiveFormat::tar_xz;
  if (l.ends_with(".zip")) return ArchiveFormat::zip;
  return std::nullopt;
}

std::optional<std::string> strict_base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padded base64 comes in groups of four characters. Empty text passes and decodes to an empty
  // string, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are taken as padding. In "A===" the third stays in the text and is refused as
  // a character outside the alphabet.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int v = value(text[i]);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and a byte is taken off whenever 8 or more are waiting. "TWE="
    // gives 19, 22 and 4: after 12 bits "M" comes out and 4 remain, after 10 bits "a" comes out
    // and 2 are dropped. Older bits left in acc are masked off by 0xFF.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace tessarine_shared
