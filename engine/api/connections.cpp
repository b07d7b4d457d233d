/*
 * Reports the state of each known peer and lets the UI change a peer's base URL. Requests naming a
 * peer pass through known, which rejects ids outside the fixed table, and each answer is built by
 * status_of from the peer's client and the registry. The endpoint route updates the registry first
 * and then answers with a newly computed status.
 */
#include "api/connections.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/text.h"
#include "base/url.h"
#include "server/connections/instrument_client.h"
#include "server/connections/media_client.h"
#include "server/connections/pellowin_client.h"
#include "server/connections/registry.h"
#include "server/models/api_records.h"
#include "tessarine_shared/http_error.h"

namespace api {
namespace {

using nlohmann::json;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

// One peer the UI may ask about, with its client's two best-effort calls.
struct KnownConnection {
  // Not owned: the text must live as long as the program, as the static table below does.
  const char* id;
  std::optional<json> (*get_manifest)();
  bool (*check_compatibility)();
};

// The order of the list answer.
const std::vector<KnownConnection>& known_connections() {
  static const std::vector<KnownConnection> known = {
      {server::connections::pellowin_client::CONNECTION_ID, server::connections::pellowin_client::get_manifest,
       server::connections::pellowin_client::check_compatibility},
      {server::connections::instrument_client::CONNECTION_ID, server::connections::instrument_client::get_manifest,
       server::connections::instrument_client::check_compatibility},
      {server::connections::media_client::CONNECTION_ID, server::connections::media_client::get_manifest,
       server::connections::media_client::check_compatibility},
  };
  return known;
}

// Compares the text, not the pointers. The returned reference points into the static table, so
// handlers may keep it for the whole request.
const KnownConnection& known(const std::string& id) {
  for (const auto& c : known_connections())
    if (id == c.id) return c;
  throw HttpError(404, "Unknown connection: " + id);
}

json status_of(const KnownConnection& c) {
  // The manifest is fetched twice; a hung peer is waited for once.
  server::connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  server::models::ConnectionStatus status;
  status.plugin_id = status.connection_id = c.id;
  auto manifest = c.get_manifest();
  status.compatible = c.check_compatibility();
  // Tells only whether the registry lists a URL for this peer; it says nothing about whether the
  // peer answers.
  status.configured = server::connections::list_base_urls().count(c.id) > 0;
  // A peer without a base URL is a normal state to report: the field keeps its default and the
  // rest of the status is still sent.
  try {
    status.base_url = server::connections::get_base_url(c.id);
  } catch (const server::connections::ConnectionNotFound&) {
  }
  // Available means that the manifest arrived. Compatibility is asked separately, so the two flags
  // can differ.
  status.available = manifest.has_value();
  if (manifest) status.manifest = *manifest;
  return base::dump(status);
}

}  // namespace

tessarine_shared::Router connections_router() {
  tessarine_shared::Router router("", "connections");
  router.get("", [](Request&) -> Response {
    json list = json::array();
    // Peers are asked one after another, each with its own wait guard, so the delays of several
    // slow peers add up.
    for (const auto& c : known_connections()) list.push_back(status_of(c));
    return tessarine_shared::json_response(list);
  });

  router.get("/{connection_id}", [](Request& request) -> Response {
    return tessarine_shared::json_response(status_of(known(request.path_param("connection_id"))));
  });

  router.put("/{connection_id}/endpoint", [](Request& request) -> Response {
    // Looked up before the body is read, so an unknown id answers 404 whatever the body holds.
    const auto& c = known(request.path_param("connection_id"));
    auto update = base::validate<server::models::ConnectionEndpointUpdate>(request.json_body(), {"body"});
    // Trimmed first, so a URL of only spaces counts as empty and clears the stored one instead of
    // failing the scheme test.
    const std::string url = base::trim(update.base_url);
    if (url.empty()) {
      server::connections::clear_base_url(c.id);
    } else if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
      // rfind with position 0 is a prefix test, and it is case-sensitive. The throw comes before
      // any write, so a refused URL leaves the stored one in place.
      throw HttpError(400, "base_url must start with http:// or https:// (got '" + url + "')");
    } else {
      // Stored without its trailing slash.
      server::connections::set_base_url(c.id, base::url::without_trailing_slash(url));
    }
    return tessarine_shared::json_response(status_of(c));
  });
  return router;
}

}  // namespace api
