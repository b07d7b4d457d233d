// The credential store on the Secret Service through libsecret. Items live
// in the default collection and are looked up by "target" alone, so an item
// another program of the family stored under the same target is found.
#include <libsecret/secret.h>

#include "lib/credentials.h"

namespace shell {
namespace {

// Store, lookup and clear all pass this one schema, and being static it stays valid for the whole
// process. SECRET_SCHEMA_DONT_MATCH_NAME leaves the schema name out of searches, so an item saved
// under another schema name still matches by its attributes. The entry with a null name ends the
// attribute list.
const SecretSchema* family_schema() {
  static const SecretSchema schema = {
      "com.morvenix.tessarine.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error: the message is copied before g_error_free releases it, so the
// caller must not use the pointer again. A null error or message gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore : public CredentialStore {
 public:
  Status open() override {
    GError* error = nullptr;
    // Opening a session shows that the service can be reached. The reference is dropped at once
    // because the password calls below take no service object.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return take_error(error);
    g_object_unref(service);
    return std::nullopt;
  }

  Read read(const std::string& target) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(family_schema(), nullptr, &error, "target", target.c_str(), nullptr);
    // Lookup returns null both on failure and when nothing matches, so the error has to be tested
    // before the null secret.
    if (error) return {Read::Kind::failed, {}, take_error(error)};
    if (!secret) return {Read::Kind::missing, {}, {}};
    // Copied first, since secret_password_free wipes and releases the library's buffer.
    std::string text = secret;
    secret_password_free(secret);
    return {Read::Kind::found, std::move(text), {}};
  }

  Status write(const std::string& target, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    std::string label = target;
    // The attributes are name and value pairs in a variadic list, which the last nullptr must end.
    gboolean ok = secret_password_store_sync(family_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", FAMILY_SERVICE, "account", account.c_str(),
                                             "target", target.c_str(), nullptr);
    if (!ok) return take_error(error);
    return std::nullopt;
  }

  Status remove(const std::string& target) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(family_schema(), nullptr, &error, "target", target.c_str(), nullptr);
    // Clear answers FALSE both for an error and for no match; the error pointer tells the two
    // apart.
    if (error) return take_error(error);
    if (!removed) return std::string("No matching entry found in secure storage");
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace shell
