#pragma once
// The assistant-engine role of standin-peer: the family assistant engine
// (Nimbrel) as the engine calls it. GET /health; POST
// /v1/generate/content/batch answering fixture block pages (task class
// "hyperframes_generation") or three rewrites of the brief's "Original
// line:" ("copy_naturalization": the line with "it is", "you will", "do
// not" and the like contracted, first; then that rewrite without its first
// number, then with an em dash); POST /v1/narration/rewrite answering the
// text padded or cut to fill the picture. A body that lacks a member the
// engine always sends is refused with 422, so a malformed call shows.
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace standins {

class AssistantEngine {
 public:
  // Answers `req` when it is one of the assistant engine's routes; false
  // when not. `options` come from a scripted "pass" answer:
  //   "pages"      block pages for the batch call, one per candidate in turn
  //                (the list repeating): "clean", "problems-1", "problems-2",
  //                "problems-3" (that many known contract problems), "prose"
  //                and "fence" (a clean page wrapped in prose or a code fence);
  //                default ["clean", "prose", "fence"]
  //   "in_band"    the rewrite's inBand (default true)
  //   "omit"       members left out of a rewrite answer
  //   "extra"      members added to the answer object
  //   "pad_bytes"  a "padding" member of that many bytes (an oversized answer)
  bool handle(const httplib::Request& req, httplib::Response& res, const nlohmann::json& options);

  // The fixture page of `kind` (see "pages"), its headline naming `index`.
  static std::string fixture_page(const std::string& kind, int index);
};

}  // namespace standins
