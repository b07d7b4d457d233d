/*
 * Keeps two secrets in the credential store, each reached through a CredentialEntry made by
 * credential_entry, which opens the store every time. The shared sign-in functions reduce every
 * error to nullopt or false. The host secret function reports error texts instead, and creates and
 * stores a new secret when none exists.
 */
#include "lib/credentials.h"

#include <sys/random.h>

#include <cerrno>

#include "tessarine_paths/text.h"

namespace shell {

Status CredentialEntry::set_password(const std::string& secret) {
  if (!valid_utf8(secret)) return std::string("the secret is not valid UTF-8");
  // Length counts UTF-16 units, not bytes: a character outside the basic plane takes two, so 640
  // of them just fit into 1,280.
  if (utf16_length(secret) > MAX_SECRET_UTF16_UNITS)
    return "Attribute 'password' is longer than platform limit of " + std::to_string(MAX_SECRET_UTF16_UNITS * 2) +
           " chars";
  return store_.write(target_, account_, secret);
}

Result<std::shared_ptr<CredentialEntry>> credential_entry(CredentialStore& store, const std::string& target,
                                                          const std::string& account) {
  using R = Result<std::shared_ptr<CredentialEntry>>;
  if (auto err = store.open()) return R::fail(*err);
  // The entry keeps a reference to the store, which must outlive it.
  return R::ok(std::make_shared<CredentialEntry>(store, target, account));
}

Result<std::shared_ptr<CredentialEntry>> shared_session_entry(CredentialStore& store) {
  return credential_entry(store, std::string(SHARED_SESSION_ACCOUNT) + "." + FAMILY_SERVICE, SHARED_SESSION_ACCOUNT);
}

std::optional<std::string> read_shared_auth(CredentialStore& store) {
  auto entry = shared_session_entry(store);
  if (!entry.has_value()) return std::nullopt;
  auto read = (*entry.value)->get_password();
  if (read.kind != CredentialStore::Read::Kind::found) return std::nullopt;
  return read.secret;
}

bool write_shared_auth(CredentialStore& store, const std::string& content) {
  auto entry = shared_session_entry(store);
  // set_password returns an error text or nothing, so the negation means success.
  return entry.has_value() && !(*entry.value)->set_password(content);
}

bool clear_shared_auth(CredentialStore& store) {
  auto entry = shared_session_entry(store);
  // Removing a missing item is an error, so a second clear in a row returns false.
  return entry.has_value() && !(*entry.value)->delete_credential();
}

Result<std::string> get_nimbrel_host_secret(CredentialStore& store) {
  using R = Result<std::string>;
  auto entry = credential_entry(store, std::string(HOST_SECRET_ACCOUNT) + "@" + FAMILY_SERVICE, HOST_SECRET_ACCOUNT);
  if (!entry.has_value()) return R::fail("could not access the OS keyring: " + entry.error);
  auto read = (*entry.value)->get_password();
  // Only a missing item goes on to generation; a failed read returns, so an existing secret is not
  // overwritten because the store could not be read.
  switch (read.kind) {
    case CredentialStore::Read::Kind::found:
      if (trim_space(read.secret).empty()) return R::fail("the stored Kelvora host secret is empty");
      return R::ok(read.secret);
    case CredentialStore::Read::Kind::failed:
      return R::fail("could not read the Kelvora host secret: " + read.error);
    case CredentialStore::Read::Kind::missing:
      break;
  }
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues until all 32 are filled.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::fail("could not generate a host secret: " + system_error_text(errno));
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string secret;
  // Each byte gives two digits, high half first: 0xaf becomes "af", and 32 bytes become 64
  // characters.
  for (unsigned char b : bytes) {
    secret.push_back(hex[b >> 4]);
    secret.push_back(hex[b & 15]);
  }
  // The secret is returned only once it is stored, so later calls read the same one.
  if (auto err = (*entry.value)->set_password(secret))
    return R::fail("could not store the Kelvora host secret in the OS keyring: " + *err);
  return R::ok(secret);
}

}  // namespace shell
