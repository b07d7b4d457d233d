#include "api/fonts.h"

#include <nlohmann/json.hpp>

#include "server/hyperframes_fonts.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

using tessarine_shared::Request;
using tessarine_shared::Response;
namespace fonts = server::hyperframes_fonts;

// The one query parameter, required and at least one character long.
std::string family_param(const Request& request) {
  auto family = request.query_param("family");
  if (!family)
    throw base::ValidationError::single("missing", {"query", "family"}, "Field required", nullptr);
  if (family->empty())
    throw base::ValidationError::single("string_too_short", {"query", "family"},
                                        "String should have at least 1 character", *family);
  return *family;
}

}  // namespace

tessarine_shared::Router fonts_router() {
  tessarine_shared::Router router("/fonts", "fonts");
  router.get("", [](Request&) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : fonts::list_fonts())
      list.push_back({{"family", entry.family}, {"source", entry.source}, {"files", entry.files}});
    return tessarine_shared::ordered_json_response({{"fonts", list}});
  });
  // Only a file that fontconfig names for the family ever goes out, never a
  // path from the client.
  router.get("/file", [](Request& request) {
    const std::string family = family_param(request);
    auto file = fonts::font_file_for_family(family);
    if (!file) throw tessarine_shared::HttpError(404, "No web-loadable font file for family '" + family + "'");
    return tessarine_shared::file_response(request, *file, fonts::font_media_type(*file));
  });
  return router;
}

}  // namespace api
