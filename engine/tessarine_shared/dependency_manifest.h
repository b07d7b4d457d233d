#pragma once
// Signed dependency manifests: names, platform names, the download origin and
// archive URLs, the Ed25519 envelope check and the choice of a release. The
// steps carry a leading underscore because only the installer calls them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace tessarine_shared {

// Every failure of the installer; the message is a sentence for the user that
// ends with what to do next.
Q_ERROR(AppDependencyError, base::Error);

// The Ed25519 key that signs the family's manifests, base64 of its DER
// SubjectPublicKeyInfo (fixed when the engine is built).
std::string trusted_dependency_key();
// The family download server's production origin (fixed when built).
std::string production_download_origin();
// The line put in front of every payload before signing and verifying.
inline constexpr std::string_view DEPENDENCY_SIGNING_DOMAIN = "tessarine-app-dependency-payload-v1\n";

// Throws "{label} has an unsafe name; contact support and retry" unless
// `value` is non-empty, not "." or "..", and only ASCII letters, digits, ".",
// "_" and "-".
void _safe_name(const std::string& value, const std::string& label);

// The platform name of a system and machine (any case); throws the
// unsupported-platform error for anything but Windows, Linux and arm macOS.
std::string _platform_name_for(const std::string& system, const std::string& machine);
// `given` unchanged when present, else this machine's platform name.
std::string _platform_name(const std::optional<std::string>& given = std::nullopt);

// The download origin without trailing "/": `base_url`, else
// TESSARINE_DOWNLOAD_SERVER_URL when set, else the production origin. Throws
// unless it is HTTPS, or plain HTTP on a loopback host (base/url.h).
std::string _download_base(const std::optional<std::string>& base_url = std::nullopt);

// Where an archive is fetched from: as published, or on an override origin
// the same "/deps/" path when published on the production host (throws when
// such a path lies outside "/deps/").
std::string _archive_url(const std::string& url, const std::string& origin);

// "{origin}/deps/{app}/{dependency}/manifest.json".
std::string manifest_url(const std::string& origin, const std::string& app, const std::string& dependency);

// The parsed manifest of a signed envelope; throws the first failing check's
// message (malformed, signature, JSON, component, sequence, entries).
nlohmann::json _verify_envelope(const nlohmann::json& envelope, const std::string& trusted_key,
                                const std::string& dependency);

// The first entry for `platform` with its id, version and archives checked.
// The id must also be a safe name, since it becomes a folder.
nlohmann::json _select_entry(const nlohmann::json& manifest, const std::string& dependency,
                             const std::string& platform);

// The entry's "installedBytes"; throws unless it is a whole number above 0.
uint64_t _installed_bytes(const nlohmann::json& entry, const std::string& dependency);

// Sum of the entry's archive sizes (already checked by _select_entry).
uint64_t _archive_bytes(const nlohmann::json& entry);

enum class ArchiveFormat { tar_gz, tar_xz, zip };
// The format an archive name announces by its ending, in any case (".tar.gz"
// and ".tgz", ".tar.xz", ".zip"); nullopt for any other name.
std::optional<ArchiveFormat> archive_format(const std::string& name);

// Strict standard base64: nullopt for any character outside the alphabet or
// a wrong padding.
std::optional<std::string> strict_base64_decode(std::string_view text);

}  // namespace tessarine_shared
