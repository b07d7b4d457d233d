/*
 * Declares the JSON fields of the API's records, one table for each record, and marks those that
 * must be present. Fields without required() may be left out. The two folder listings share one
 * helper, so their common fields cannot drift apart.
 */
#include "server/models/api_records.h"

#include "base/record_fields.h"

namespace server::models {

namespace {

// A template, because each record has its own builder type. The keys are part of the JSON the API
// speaks, so a renamed member must keep its text here.
template <class T>
void dir_listing_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::path>("path").required();
  b.template field<&T::parent>("parent");
  b.template field<&T::dirs>("dirs");
  b.template field<&T::files>("files");
}

}  // namespace

Q_RECORD_TABLE(SettingsResponse) {
  Q_FIELD(settings).required();
  Q_FIELD(defaults).required();
}

Q_RECORD_TABLE(UpdateSettingsRequest) { Q_FIELD(updates).required(); }

// Unlike `updates` above, `keys` may be missing, so an empty object is a valid reset request.
Q_RECORD_TABLE(ResetSettingsRequest) { Q_FIELD(keys); }

Q_RECORD_TABLE(BackupInfo) {
  Q_FIELD(name).required();
  Q_FIELD(scope).required();
  Q_FIELD(created_at).required();
  Q_FIELD(size_bytes).required();
  Q_FIELD(total_files).required();
  Q_FIELD(total_bytes).required();
  Q_FIELD(path);
}

// Only a request's scope is held to this one value; the scope in BackupInfo and RestoreResult is
// any text the record can hold.
Q_RECORD_TABLE(CreateBackupRequest) { Q_FIELD(scope).required().one_of({BACKUP_SCOPE_CONFIG}); }

Q_RECORD_TABLE(RestoreResult) {
  Q_FIELD(name).required();
  Q_FIELD(scope).required();
  Q_FIELD(restored_files).required();
  Q_FIELD(pre_restore_snapshot);
  Q_FIELD(warnings);
}

Q_RECORD_TABLE(ImportProjectRequest) { Q_FIELD(source).required(); }

Q_RECORD_TABLE(ImportProjectResult) {
  Q_FIELD(project_id).required();
  Q_FIELD(renamed_from);
  Q_FIELD(restored_files).required();
  Q_FIELD(warnings);
}

Q_RECORD_TABLE(DirListing) { dir_listing_fields(b); }

// The common fields come first, then the two that only this listing has.
Q_RECORD_TABLE(AssetBrowseListing) {
  dir_listing_fields(b);
  Q_FIELD(roots);
  Q_FIELD(confined);
}

Q_RECORD_TABLE(AssetPathStatus) {
  Q_FIELD(key).required();
  Q_FIELD(value);
  Q_FIELD(set);
  Q_FIELD(exists);
  Q_FIELD(is_file);
  Q_FIELD(expects_file);
}

Q_RECORD_TABLE(CurrentUser) {
  Q_FIELD(id).required();
  Q_FIELD(email).required();
  Q_FIELD(email_verified);
}

Q_RECORD_TABLE(AuthTicket) {
  Q_FIELD(ticket).required();
  Q_FIELD(expires_in).required();
  Q_FIELD(scope);
}

Q_RECORD_TABLE(ConnectionStatus) {
  Q_FIELD(plugin_id).required();
  Q_FIELD(connection_id).required();
  Q_FIELD(available).required();
  Q_FIELD(manifest);
  Q_FIELD(compatible);
  Q_FIELD(base_url);
  Q_FIELD(configured);
}

Q_RECORD_TABLE(ConnectionEndpointUpdate) { Q_FIELD(base_url).required(); }

}  // namespace server::models
