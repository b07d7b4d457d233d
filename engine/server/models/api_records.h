/*
 * Plain data carriers with no logic of their own: a record pairs its members with a static table()
 * that returns its RecordTable and with a defaulted operator==. The comparison walks the members
 * in declaration order, so a member added later takes part in it without further work. Optional
 * members keep null apart from an empty value, and the comparison keeps them apart too. Numbers
 * and flags have initial values, so a default-built record holds nothing indeterminate.
 */
#pragma once
// Request and answer records of the settings, backups, assets, sign-in and
// connections API families.
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace server::models {

using Table = base::record::RecordTable;

struct SettingsResponse {
  base::JsonObject settings;
  base::JsonObject defaults;
  static const Table& table();
  bool operator==(const SettingsResponse&) const = default;
};

// Dotted setting keys to new values.
struct UpdateSettingsRequest {
  base::JsonObject updates;
  static const Table& table();
  bool operator==(const UpdateSettingsRequest&) const = default;
};

// Null or an empty list resets the whole document.
struct ResetSettingsRequest {
  // Both forms ask for the same reset, yet operator== tells them apart: a null list is not equal
  // to an empty one.
  std::optional<std::vector<std::string>> keys;
  static const Table& table();
  bool operator==(const ResetSettingsRequest&) const = default;
};

// The only backup scope.
inline constexpr const char* BACKUP_SCOPE_CONFIG = "config";

// Counts and sizes are 64-bit because an archive can pass the 32-bit limit: 3 GiB is 3221225472
// bytes, above 2147483647.
struct BackupInfo {
  std::string name;
  std::string scope;
  std::string created_at;
  int64_t size_bytes = 0;
  int64_t total_files = 0;
  int64_t total_bytes = 0;
  std::string path;
  static const Table& table();
  bool operator==(const BackupInfo&) const = default;
};

// The scope has no initial value here, so a default-built request carries an empty text until the
// scope is filled in.
struct CreateBackupRequest {
  std::string scope;  // "config"
  static const Table& table();
  bool operator==(const CreateBackupRequest&) const = default;
};

struct RestoreResult {
  std::string name;
  std::string scope;
  int64_t restored_files = 0;
  std::optional<std::string> pre_restore_snapshot;
  std::vector<std::string> warnings;
  static const Table& table();
  bool operator==(const RestoreResult&) const = default;
};

struct ImportProjectRequest {
  std::string source;  // the archive to import
  static const Table& table();
  bool operator==(const ImportProjectRequest&) const = default;
};

struct ImportProjectResult {
  std::string project_id;
  std::optional<std::string> renamed_from;
  int64_t restored_files = 0;
  std::vector<std::string> warnings;  // what the import did not take over
  static const Table& table();
  bool operator==(const ImportProjectResult&) const = default;
};

// The parent is optional, so a listing can say that it has none without using an empty path for
// it.
struct DirListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  static const Table& table();
  bool operator==(const DirListing&) const = default;
};

// Adds to the base listing by plain inheritance. table() is static and hides the base one, so the
// type named in the call picks the table; copying into a DirListing drops roots and confined.
struct AssetBrowseListing : DirListing {
  std::vector<std::string> roots;
  bool confined = false;
  static const Table& table();
  bool operator==(const AssetBrowseListing&) const = default;
};

// The four flags are stored independently and start false. Nothing here derives one from another,
// so whoever fills the record must keep them consistent, such as not setting is_file while exists
// is false.
struct AssetPathStatus {
  std::string key;
  std::string value;
  bool set = false;
  bool exists = false;
  bool is_file = false;
  bool expects_file = false;
  static const Table& table();
  bool operator==(const AssetPathStatus&) const = default;
};

struct CurrentUser {
  std::string id;
  std::string email;
  bool email_verified = false;
  static const Table& table();
  bool operator==(const CurrentUser&) const = default;
};

struct AuthTicket {
  std::string ticket;
  // A length of time, not a clock time. It starts at 0, so the issuer has to set it.
  int64_t expires_in = 0;  // seconds
  std::string scope = "stream";
  static const Table& table();
  bool operator==(const AuthTicket&) const = default;
};

struct ConnectionStatus {
  std::string plugin_id;
  std::string connection_id;
  bool available = false;
  std::optional<base::JsonObject> manifest;
  // Starts true, unlike the other two flags, so code that finds a mismatch must clear it
  // explicitly.
  bool compatible = true;
  std::optional<std::string> base_url;
  bool configured = false;
  static const Table& table();
  bool operator==(const ConnectionStatus&) const = default;
};

// The empty text clears the endpoint.
struct ConnectionEndpointUpdate {
  // Not optional, so this record has no null state and clearing is done with the empty text,
  // whereas ConnectionStatus can report a null base_url.
  std::string base_url;
  static const Table& table();
  bool operator==(const ConnectionEndpointUpdate&) const = default;
};

}  // namespace server::models
