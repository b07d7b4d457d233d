#pragma once
// The family's two secrets in the operating system's credential store: the
// shared sign-in text and the assistant engine's host secret.
#include <memory>
#include <optional>
#include <string>

#include "tessarine_paths/result.h"

namespace shell {

inline constexpr const char* FAMILY_SERVICE = "com.morvenix.tessarine";
inline constexpr const char* SHARED_SESSION_ACCOUNT = "shared-session";
inline constexpr const char* HOST_SECRET_ACCOUNT = "nimbrel-host-secret";
// Secrets above this many UTF-16 code units (2,560 bytes) are refused, as the
// family's other platforms' stores refuse them.
inline constexpr size_t MAX_SECRET_UTF16_UNITS = 1280;

// A credential store reached through one seam so tests can use their own.
// Items carry "service", "account" and "target" and are found by "target".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  struct Read {
    enum class Kind { found, missing, failed } kind;
    std::string secret;  // found
    std::string error;   // failed
  };
  // Connects to the store; the store's error text when it is unreachable.
  virtual Status open() = 0;
  virtual Read read(const std::string& target) = 0;
  // Creates or replaces the item.
  virtual Status write(const std::string& target, const std::string& account, const std::string& secret) = 0;
  // Deletes the item; an error also when none exists.
  virtual Status remove(const std::string& target) = 0;
};

// The Secret Service (libsecret), default collection.
std::unique_ptr<CredentialStore> secret_service_store();

// One entry of the family service.
class CredentialEntry {
 public:
  CredentialEntry(CredentialStore& store, std::string target, std::string account)
      : store_(store), target_(std::move(target)), account_(std::move(account)) {}
  CredentialStore::Read get_password() { return store_.read(target_); }
  // Refuses secrets above the size limit before the store sees them.
  Status set_password(const std::string& secret);
  Status delete_credential() { return store_.remove(target_); }
  const std::string& target() const { return target_; }

 private:
  CredentialStore& store_;
  std::string target_;
  std::string account_;
};

// An entry under the family service, or the store's error.
Result<std::shared_ptr<CredentialEntry>> credential_entry(CredentialStore& store, const std::string& target,
                                                          const std::string& account);
// "shared-session.com.morvenix.tessarine".
Result<std::shared_ptr<CredentialEntry>> shared_session_entry(CredentialStore& store);

// The commands: null, false and false on any failure; the host secret or one
// of its five error texts.
std::optional<std::string> read_shared_auth(CredentialStore& store);
bool write_shared_auth(CredentialStore& store, const std::string& content);
bool clear_shared_auth(CredentialStore& store);
Result<std::string> get_nimbrel_host_secret(CredentialStore& store);

}  // namespace shell
