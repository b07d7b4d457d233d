/*
 * Serves the settings document for reading, for a batch of updates and for a reset to defaults.
 * Both writing routes check the body's shape first, then load the document, change the copy in
 * memory and save it as the last step inside one transaction. An error thrown on the way therefore
 * skips the save, and no part of a refused request is stored by it. All three routes answer
 * through settings_answer, so a client gets the same shape back from each.
 */
#include "api/settings.h"

#include <nlohmann/json.hpp>

#include "base/json_parse.h"
#include "base/json_text.h"
#include "base/record.h"
#include "pellowin_core/settings.h"
#include "server/db.h"
#include "server/models/api_records.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

using Json = nlohmann::ordered_json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

Response settings_answer(const Json& document) {
  Json body;
  body["settings"] = document;
  body["defaults"] = pellowin_core::DEFAULT_SETTINGS();
  return tessarine_shared::ordered_json_response(body);
}

// The body in the order the client wrote it, after the record has checked
// its shape (the record's own JSON sorts keys, and updates apply in order).
Json ordered_body(const Request& request) { return base::parse_outside_ordered_json(request.body); }

// The separator goes in only once out has text: "a" and "b" with "; " give "a; b", and empty
// leading parts add no separator.
std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : sep) + part;
  return out;
}

// A path setting takes a string, number or boolean; null, an array or an object is refused with
// 400 before set_setting sees it.
void apply_update(Json& document, const std::string& key, const Json& value) {
  if (pellowin_core::is_path_setting(key) && !(value.is_string() || value.is_number() || value.is_boolean()))
    throw HttpError(400, key + ": expected a filesystem path string");
  if (pellowin_core::is_path_setting(key) && value.is_string())
    base::require_path_text(value.get<std::string>(), {"body", "updates", key});
  // set_setting takes text, so a string goes in without JSON quotes and any other value as its
  // JSON text, such as 5 as "5".
  const std::string text = value.is_string() ? value.get<std::string>() : base::dumps(value);
  try {
    pellowin_core::set_setting(document, key, text);
  } catch (const pellowin_core::SettingKeyError& e) {
    throw HttpError(400, key + ": '" + e.what() + "'");
  } catch (const pellowin_core::SettingValueError& e) {
    throw HttpError(400, key + ": " + e.what());
  }
}

}  // namespace

// Read, change and save run in one write transaction, so two overlapping
// saves of different keys both survive.
tessarine_shared::Router settings_router() {
  tessarine_shared::Router router("/settings", "settings");
  router.get("", [](Request&) -> Response { return settings_answer(current_settings()); });

  router.put("", [](Request& request) -> Response {
    base::validate<server::models::UpdateSettingsRequest>(request.json_body(), {"body"});
    const Json updates = ordered_body(request)["updates"];
    auto db = settings_db();
    Json saved = base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
      Json document = pellowin_core::load_settings(c);
      // Updates build on each other in the client's order, and the first bad one ends the whole
      // batch.
      for (auto it = updates.begin(); it != updates.end(); ++it) apply_update(document, it.key(), it.value());
      // The check runs once, after the last update, so settings that are only valid together can
      // be changed in one request. All its messages go into a single 400.
      auto messages = pellowin_core::settings_doctor(document, server::PROJECTS_DIR());
      if (!messages.empty()) throw HttpError(400, joined(messages, "; "));
      pellowin_core::save_settings(c, document);
      return document;
    });
    return settings_answer(saved);
  });

  router.post("/reset", [](Request& request) -> Response {
    auto body = base::validate<server::models::ResetSettingsRequest>(request.json_body(), {"body"});
    auto db = settings_db();
    Json saved = base::with_tx(db, base::TxMode::immediate, [&](base::Connection& c) {
      // An empty key list means the same as no list: everything is reset, so a client must not
      // send one to mean "nothing".
      if (!body.keys || body.keys->empty()) {
        pellowin_core::save_settings(c, pellowin_core::DEFAULT_SETTINGS());
        // The answer is read back from the database rather than taken from the defaults just
        // saved.
        return pellowin_core::load_settings(c);
      }
      Json document = pellowin_core::load_settings(c);
      for (const auto& key : *body.keys) {
        try {
          pellowin_core::reset_setting(document, key);
        } catch (const pellowin_core::SettingKeyError&) {
          // One unknown key refuses the whole reset, including the keys before it, since the save
          // comes after the loop.
          throw HttpError(400, "Unknown setting: " + key);
        }
      }
      pellowin_core::save_settings(c, document);
      return document;
    });
    return settings_answer(saved);
  });
  return router;
}

}  // namespace api
