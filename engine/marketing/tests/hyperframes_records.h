#pragma once
// A HyperFrames composition with a finished render as the runtime leaves it:
// the stored document, its state row, its history entry and the render file,
// each piece open to change before it is written.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hashing.h"
#include "base/json_text.h"
#include "marketing/hyperframes/render_digest.h"
#include "domain/rendering/tests/media_fixtures.h"
#include "server/db.h"
#include "server/hyperframes_render_store.h"
#include "server/hyperframes_store.h"

namespace marketing {

inline const std::string kSchemaDraft =
    R"(<html data-composition-variables='[{"id":"title","type":"string"}]'><body>x</body></html>)";

struct RenderRecord {
  std::string id;
  nlohmann::json doc;  // the stored document (updated_at is set by the store)
  std::string state_status = "done";
  bool state_output = true;
  bool state_history = true;
  std::string entry_status = "done";
  std::optional<std::string> entry_block;           // default: the document's
  std::optional<nlohmann::json> entry_variables;    // default: the document's
  bool entry_input_digest = true;
  std::optional<std::string> forced_input_digest;
  bool same_second = false;  // the entry made in the second of the save
  bool entry_output_digest = true;
  bool file = true;
  std::string after_render;  // bytes written over the file after the digest
  std::optional<std::filesystem::path> media;  // a real video copied as the render
};

// Writes `rec` with its render in `dir`; returns the render's path.
inline std::filesystem::path write_render_record(const RenderRecord& rec, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  nlohmann::ordered_json doc = nlohmann::ordered_json(rec.doc);
  server::hyperframes_store::upsert_hyperframes_composition(doc, rec.id);
  const auto saved = *server::hyperframes_store::get_hyperframes_composition(rec.id);
  const fs::path render = dir / (rec.id + ".mp4");
  if (rec.media) fs::copy_file(*rec.media, render, fs::copy_options::overwrite_existing);
  else domain::rendering::testing::write_file(render, "render bytes of " + rec.id);
  const std::string output_digest = base::sha256_file(render);
  if (!rec.after_render.empty()) domain::rendering::testing::write_file(render, rec.after_render);
  if (!rec.file) fs::remove(render);

  const json variables = rec.doc.value("variables", json::object());
  const std::optional<std::string> draft =
      rec.doc.contains("draft_block_html") ? std::optional<std::string>(rec.doc["draft_block_html"]) : std::nullopt;
  std::string digest = hyperframes::render_input_digest(rec.doc.value("block_name", ""), variables, draft,
                                                        rec.doc.value("storyboard", json(nullptr)), std::nullopt,
                                                        std::nullopt);
  if (rec.forced_input_digest) digest = *rec.forced_input_digest;
  // Late on the save's day sorts after the save as text; within its second,
  // ".999999+00:00" sorts below its "Z".
  const std::string saved_at = saved["updated_at"].get<std::string>();
  const std::string created = rec.same_second ? saved_at.substr(0, 19) + ".999999+00:00"
                                              : saved_at.substr(0, 11) + "23:59:59.000001+00:00";
  auto db = server::_get_conn();
  db.execute("DELETE FROM hyperframes_render_history WHERE composition_id = ?", {rec.id});
  db.execute(
      "INSERT INTO hyperframes_render_history (id, composition_id, created_at, status, variables, block_name, "
      "input_digest, output_digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {"hfr_" + rec.id, rec.id, created, rec.entry_status, base::dumps(rec.entry_variables.value_or(variables)),
       rec.entry_block.value_or(rec.doc.value("block_name", "")),
       rec.entry_input_digest ? base::SqlParam(digest) : base::SqlParam(nullptr),
       rec.entry_output_digest ? base::SqlParam(output_digest) : base::SqlParam(nullptr)});
  server::models::HyperframesRenderStatus status;
  status.composition_id = rec.id;
  status.status = rec.state_status;
  if (rec.state_output) status.output_path = render.string();
  if (rec.state_history) status.history_id = "hfr_" + rec.id;
  server::hyperframes_runtime::save_state(status);
  return render;
}

}  // namespace marketing
