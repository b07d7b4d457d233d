/*
 * Handles three POST routes that restructure a stored project, each loading it first and answering
 * 404 when it is missing. The conversion works on two timelines, scene starts and lengths before
 * the talking heads leave and again after, and carries clips from one to the other as an offset
 * within their scene. Trim baking encodes a video, registers it, points the scene at it and saves,
 * in that order, so a failure can be undone backwards. Promotion delegates the work and turns its
 * errors into status codes. Scene edits happen in a loaded copy, and the project itself is written
 * by update_project.
 */
#include "api/project_pip.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hashing.h"
#include "base/numbers.h"
#include "base/record.h"
#include "domain/rendering/render_context.h"
#include "domain/timeline/positions.h"
#include "server/connections/peer_transport.h"
#include "server/db.h"
#include "server/media_assets_store.h"
#include "server/projects.h"
#include "api/media_assets.h"
#include "api/project_route_helpers.h"
#include "api/project_timeline.h"
#include "server/scene_codec.h"
#include "server/timing/speech_estimate.h"
#include "tessarine_shared/http_error.h"
#include "tessarine_shared/http_response.h"

namespace api {

namespace fs = std::filesystem;
namespace tl = domain::timeline;
using nlohmann::json;
using server::models::AnySceneModel;
using server::models::EffectClipModel;
using server::models::GroupModel;
using server::models::ProjectData;
using server::models::TalkingHeadSceneModel;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace {

Response project_response(const ProjectData& project) { return tessarine_shared::json_response(base::dump(project)); }

// The scene's own duration field, 0 when it has none or it is null.
double own_duration(const AnySceneModel& scene) {
  // The branch is picked at compile time for each scene type: reading `s.duration` would not
  // compile for a type without that field, and the field may be a plain double or an optional one.
  return std::visit(
      [](const auto& s) -> double {
        if constexpr (requires { s.duration; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.duration)>, double>)
            return s.duration;
          else
            return s.duration.value_or(0.0);
        } else {
          return 0.0;
        }
      },
      scene);
}

// Raises a scene's duration field to at least `floor`; scenes without one
// are left as they are.
void raise_duration(AnySceneModel& scene, double floor) {
  // A null duration counts as 0 and so always ends up set. With a floor of 6, null and 4 both
  // become 6 while 8 stays 8.
  std::visit(
      [floor](auto& s) {
        if constexpr (requires { s.duration; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s.duration)>, double>)
            s.duration = std::max(s.duration, floor);
          else
            s.duration = std::max(s.duration.value_or(0.0), floor);
        }
      },
      scene);
}

// Resolved starts of `scenes` in their stored form, each duration replaced.
tl::SceneTimes starts_with_lengths(const std::vector<const AnySceneModel*>& scenes,
                                   const std::vector<double>& lengths) {
  json stored = json::array();
  for (size_t i = 0; i < scenes.size(); ++i) {
    json dict = server::_scene_to_dict(*scenes[i]);
    // Only the JSON copy gets the replaced length, so the start computation sees measured or
    // estimated times while the scene models keep their own. `lengths` must run parallel to
    // `scenes`.
    dict["duration"] = lengths[i];
    stored.push_back(std::move(dict));
  }
  return tl::compute_scene_starts(stored);
}

double start_of(const tl::SceneTimes& starts, const std::string& id) {
  // An id the timeline does not hold starts at 0.
  auto it = starts.find(id);
  return it == starts.end() ? 0.0 : it->second;
}

// The length of the segment the last render made for the scene, if any.
std::optional<double> measured_length(const fs::path& work_dir, const std::string& scene_id) {
  // The scene id becomes a folder name, so it goes through safe_join; an id that it rejects counts
  // as not rendered.
  auto dir = base::safe_join(work_dir, scene_id);
  if (!dir) return std::nullopt;
  return _probe_duration(*dir / "segment.mp4");
}

// Drops `removed` ids from every group; a group left with fewer than two
// members is dissolved. Ids still in use elsewhere stay.
std::vector<GroupModel> prune_groups(std::vector<GroupModel> groups, const std::set<std::string>& removed) {
  std::vector<GroupModel> out;
  for (auto& g : groups) {
    std::erase_if(g.member_ids, [&](const std::string& id) { return removed.count(id) > 0; });
    // The size test covers each group, not just those that lost a member, so a group that came in
    // with one member goes too.
    if (g.member_ids.size() >= 2) out.push_back(std::move(g));
  }
  return out;
}

// Runs in stages that depend on each other: old lengths and starts, a target scene for each
// talking head, the new timeline of the remaining scenes, then the clips moved onto it. A single
// save at the end stores scenes, clips and groups together, so an error before it leaves the
// project as it was.
Response convert_talking_heads(Request& request) {
  // Each talking head's estimate may ask the avatar engine; a hung one costs one wait.
  server::connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  const std::string& project_id = request.path_param("project_id");
  ProjectData project = load_project_or_404(project_id);
  const fs::path work_dir =
      domain::rendering::RenderContext::for_project(server::projects::_project_dir(project_id)).work_dir();
  const auto& scenes = project.scenes;
  const size_t n = scenes.size();
  // With no other scene there is nothing to lay a picture-in-picture over:
  // converting would drop every talking head and its narration.
  if (n > 0 && std::all_of(scenes.begin(), scenes.end(), [](const AnySceneModel& s) {
        return std::holds_alternative<TalkingHeadSceneModel>(s);
      }))
    throw HttpError(409,
                    "Every scene is a talking head: there is no scene to place the picture-in-picture clips over. Add "
                    "a visual scene after a talking head, then convert.");

  std::vector<std::optional<double>> measured(n);
  std::vector<double> old_len(n);
  std::vector<const AnySceneModel*> all;
  for (size_t i = 0; i < n; ++i) {
    all.push_back(&scenes[i]);
    measured[i] = measured_length(work_dir, server::models::scene_id(scenes[i]));
    if (const auto* th = std::get_if<TalkingHeadSceneModel>(&scenes[i])) {
      // A measured length of 0 is no use for a talking head and falls back to the estimate. For
      // other scenes any measurement wins, since it tells how long the scene really ran in the
      // last render.
      old_len[i] = measured[i] && *measured[i] > 0 ? *measured[i]
                                                   : _estimate_talking_head_seconds(*th, project.voice);
    } else {
      old_len[i] = measured[i] ? *measured[i] : own_duration(scenes[i]);
    }
  }
  const tl::SceneTimes old_starts = starts_with_lengths(all, old_len);
  std::vector<double> old_start(n);
  for (size_t i = 0; i < n; ++i) old_start[i] = start_of(old_starts, server::models::scene_id(scenes[i]));

  auto is_talking_head = [&](size_t i) { return std::holds_alternative<TalkingHeadSceneModel>(scenes[i]); };
  // Each talking head goes to the nearest later scene that is not one. A head with nothing but
  // heads after it keeps an empty target.
  std::vector<std::optional<size_t>> target(n);
  std::map<size_t, double> hold;
  for (size_t i = 0; i < n; ++i) {
    if (!is_talking_head(i)) continue;
    for (size_t j = i + 1; j < n; ++j)
      if (!is_talking_head(j)) {
        target[i] = j;
        // Heads sharing a target all start with it, so the longest one counts, not the sum: heads
        // of 4 and 6 seconds before one scene give a hold of 6.
        hold[j] = std::max(hold.count(j) ? hold[j] : 0.0, old_len[i]);
        break;
      }
  }

  // The scenes that stay, targets held long enough to show their PIPs.
  std::vector<AnySceneModel> visible;
  std::vector<double> new_len;
  std::vector<const AnySceneModel*> visible_ptrs;
  for (size_t j = 0; j < n; ++j) {
    if (is_talking_head(j)) continue;
    AnySceneModel scene = scenes[j];
    auto h = hold.find(j);
    if (h != hold.end()) raise_duration(scene, h->second);
    // The measurement predates the raised duration, so it may be shorter than the hold. A scene
    // measured at 3 seconds with a hold of 6 must count as 6, or later scenes would start too
    // early.
    double length = measured[j] ? *measured[j] : own_duration(scene);
    if (h != hold.end()) length = std::max(length, h->second);
    visible.push_back(std::move(scene));
    new_len.push_back(length);
  }
  // Pointers are taken only once `visible` is complete, because push_back may move its elements
  // and leave earlier pointers dangling.
  for (const auto& s : visible) visible_ptrs.push_back(&s);
  const tl::SceneTimes new_starts = starts_with_lengths(visible_ptrs, new_len);
  std::map<std::string, double> new_length_of;
  for (size_t k = 0; k < visible.size(); ++k) new_length_of[server::models::scene_id(visible[k])] = new_len[k];

  std::vector<EffectClipModel> pips;
  for (size_t i = 0; i < n; ++i) {
    if (!is_talking_head(i) || !target[i]) continue;
    const auto& th = std::get<TalkingHeadSceneModel>(scenes[i]);
    EffectClipModel clip;
    clip.id = "pip_" + th.id;
    clip.kind = "talking_head_pip";
    clip.text = th.text;
    clip.voice = th.voice;
    clip.face = th.face;
    clip.speed = th.speed;
    clip.pip_hide = th.pip_hide;
    clip.start = start_of(new_starts, server::models::scene_id(scenes[*target[i]]));
    // The full length of the former scene; it fits because the target was held at least this long.
    clip.duration = old_len[i];
    clip.z_index = 10;
    clip.offset_x = 1474.0;
    clip.offset_y = 24.0;
    clip.animation_in = "slide_left";
    clip.animation_out = "fade";
    clip.animation_duration = 0.35;
    pips.push_back(std::move(clip));
  }

  // Gathers the ids that leave the project, scenes and clips alike, for pruning the groups at the
  // end.
  std::set<std::string> removed;
  for (size_t i = 0; i < n; ++i)
    if (is_talking_head(i)) removed.insert(server::models::scene_id(scenes[i]));
  std::vector<EffectClipModel> clips;
  for (const auto& original : project.effects_tracks) {
    if (original.kind == "talking_head_pip") {
      removed.insert(original.id);
      continue;
    }
    // Without scenes there is nothing to move a clip with: it stays put.
    if (n == 0) {
      clips.push_back(original);
      continue;
    }
    std::optional<size_t> home;
    // The home is the first scene that ends after the clip starts. With scenes at 0 to 5 and 5 to
    // 9, a clip at 5.0 belongs to the second, since an end equal to the start does not count.
    for (size_t i = 0; i < n && !home; ++i)
      if (old_len[i] > 0 && old_start[i] + old_len[i] > original.start) home = i;
    // A clip beyond the end of every scene takes the last listed scene that starts no later than
    // it does; if there is none, the first scene is used.
    if (!home)
      for (size_t i = 0; i < n; ++i)
        if (old_start[i] <= original.start) home = i;
    const size_t old_scene = home.value_or(0);
    double offset = std::max(0.0, original.start - old_start[old_scene]);
    // A clip lying on a talking head follows it to its target and keeps its offset. If a 4-second
    // head precedes a 6-second scene back to back, a clip at 1 stays at 1 and a clip at 7, 3
    // seconds into the scene, moves to 3.
    std::optional<size_t> new_scene = is_talking_head(old_scene) ? target[old_scene] : old_scene;
    if (!new_scene) {
      removed.insert(original.id);
      continue;
    }
    const std::string& new_id = server::models::scene_id(scenes[*new_scene]);
    const double length = new_length_of[new_id];
    // Keeps the start just inside the scene: an offset of 7 in a scene of 4 seconds becomes 3.99.
    // A length of 0 leaves the offset alone.
    if (length > 0) offset = std::min(offset, std::max(0.0, length - 0.01));
    EffectClipModel clip = original;
    clip.start = start_of(new_starts, new_id) + offset;
    // Pinned where it now lies: the save re-derives anchored starts, and an
    // old anchor would put the clip back where it was.
    server::models::EffectAnchorModel anchor;
    anchor.kind = "timeline";
    anchor.offset = clip.start;
    clip.anchor = anchor;
    clips.push_back(std::move(clip));
  }
  for (auto& p : pips) clips.push_back(std::move(p));
  // The id breaks ties between clips of equal start and layer, so the saved order does not depend
  // on the order they were built in.
  std::stable_sort(clips.begin(), clips.end(), [](const EffectClipModel& a, const EffectClipModel& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.z_index != b.z_index) return a.z_index < b.z_index;
    return a.id < b.id;
  });
  // A new clip can carry the same id as a dropped one, "pip_" and the scene id. Taking surviving
  // ids out again keeps such a clip in its groups.
  for (const auto& c : clips) removed.erase(c.id);

  server::models::UpdateProjectRequest change;
  change.scenes = savable(visible);
  // A project that had no scenes keeps none; one whose every scene is a
  // talking head was refused above.
  change.allow_empty_scenes = scenes.empty();
  change.effects_tracks = std::move(clips);
  change.groups = prune_groups(project.groups, removed);
  return project_response(server::projects::update_project(project_id, change));
}

std::string six_decimals(double value) {
  // Fixed notation never yields an exponent, so ffmpeg gets plain seconds: 1.5 becomes "1.500000".
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Encodes `length` seconds of `source` from `trim_in` into `target`, a
// browser-playable H.264 file; the seek follows the input so the cut is
// frame-accurate. A failure leaves no file and answers 500.
void _bake_media_card_trim(const fs::path& source, double trim_in, double length, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The "?" in "0:a?" makes sound optional, so a silent video still encodes. The explicit limit of
  // a year replaces the default of 300 seconds, which a long encode could exceed. A folder that
  // could not be created shows up here as a failed run.
  ToolRun run = run_media_tool(
      "ffmpeg",
      {"-y", "-loglevel", "error", "-i", media_file_arg(source), "-ss", six_decimals(trim_in), "-t",
       six_decimals(length), "-map", "0:v:0", "-map", "0:a?", "-c:v", "libx264", "-preset", "veryfast", "-crf",
       "22", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", media_file_arg(target)},
      std::chrono::hours(24 * 365));
  if (!run.ok || !fs::is_regular_file(target, ec)) {
    fs::remove(target, ec);
    throw HttpError(500, "Could not bake the media trim: " + run.error);
  }
}

std::string baked_name(std::string scene_id) {
  // The scene id "scene_3" gives the asset name "scene 3 (baked trim)".
  std::replace(scene_id.begin(), scene_id.end(), '_', ' ');
  return scene_id + " (baked trim)";
}

Response bake_trim(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  const std::string& scene_id = request.path_param("scene_id");
  ProjectData project = load_project_or_404(project_id);
  auto found = std::find_if(project.scenes.begin(), project.scenes.end(),
                            [&](const AnySceneModel& s) { return server::models::scene_id(s) == scene_id; });
  if (found == project.scenes.end()) throw HttpError(404, "Scene not found");
  // Points into `project.scenes`, so the changes made through it below are part of what is saved.
  auto* card = std::get_if<server::models::MediaCardSceneModel>(&*found);
  if (!card || !card->asset_id || card->asset_id->empty())
    throw HttpError(422, "Permanent trim is available only for Media Cards from managed assets");
  // Negative trims count as 0, so a card with only negative values has nothing to bake.
  const double trim_in = std::max(0.0, card->trim_in), trim_out = std::max(0.0, card->trim_out);
  if (trim_in == 0.0 && trim_out == 0.0) throw HttpError(422, "This Media Card has no trim to bake");

  // The project store's connection: the card's later measurement and the
  // project's deletion read the asset rows there.
  auto db = server::_get_conn();
  auto row = server::media_assets_store::find_media_asset(db, *card->asset_id);
  std::error_code ec;
  const fs::path source = row ? fs::path(row->stored_path) : fs::path();
  if (!row || source.empty() || !fs::is_regular_file(source, ec))
    throw HttpError(404, "Media Card source asset is unavailable");
  // An asset without an owner may be used by any project; one owned by another project is refused.
  const std::string owner = row->owner_project_id.value_or("");
  if (!owner.empty() && owner != project_id) throw HttpError(409, "Media Card source belongs to another project");
  auto source_length = _probe_duration(source);
  if (!source_length || *source_length <= trim_in + trim_out)
    throw HttpError(422, "Scene trim leaves no playable media");

  // The id is drawn before encoding because the file is named after it.
  const std::string asset_id = server::media_assets_store::new_asset_id();
  const fs::path target = server::projects::get_assets_dir(project_id) / (asset_id + ".mp4");
  // A source of 10 seconds trimmed by 2 and 3 gives 5 seconds from 2.0. The minimum of 0.05
  // applies when the trims leave a sliver, such as 0.02.
  _bake_media_card_trim(source, trim_in, std::max(0.05, *source_length - trim_in - trim_out), target);

  // Tells the handler below how far things got: before registration only the file has to go, after
  // it the asset row as well.
  bool registered = false;
  try {
    auto asset = register_project_video_file(project_id, asset_id, target, baked_name(scene_id),
                                             json::array({"derived", "baked-trim"}), &db);
    registered = true;
    card->asset_id = asset_id;
    card->path = "";
    // The new file already begins and ends at the old trim points; trims left in place would cut
    // it a second time.
    card->trim_in = 0.0;
    card->trim_out = 0.0;
    server::models::UpdateProjectRequest change;
    change.scenes = savable(project.scenes);
    ProjectData saved = server::projects::update_project(project_id, change);
    nlohmann::ordered_json answer;
    answer["project"] = nlohmann::ordered_json(base::dump(saved));
    answer["asset"] = std::move(asset);
    return tessarine_shared::ordered_json_response(answer);
  } catch (...) {
    if (registered) {
      // An error while deleting the row is swallowed so that the file is still removed and the
      // caller gets the original error.
      try {
        server::media_assets_store::delete_media_asset(db, asset_id);
      } catch (...) {
      }
    }
    fs::remove(target, ec);
    throw;
  }
}

Response promote(Request& request) {
  const std::string& project_id = request.path_param("project_id");
  // Called only for its 404; the loaded project is not used.
  load_project_or_404(project_id);
  try {
    return tessarine_shared::ordered_json_response(
        promote_project_video_asset(project_id, request.path_param("asset_id")));
  } catch (const MediaAssetInvalid& e) {
    // The status is read from the wording, case-sensitively: a message containing "not found" or
    // "unavailable" gives 404 and any other 409. Rewording those errors changes the answer.
    const std::string message = e.what();
    const bool missing =
        message.find("not found") != std::string::npos || message.find("unavailable") != std::string::npos;
    throw HttpError(missing ? 404 : 409, message);
  }
}

}  // namespace

double _estimate_talking_head_seconds(const TalkingHeadSceneModel& scene,
                                      const std::optional<std::string>& project_voice) {
  if (scene.duration && *scene.duration > 0) return *scene.duration;
  // An empty voice on the scene counts as none, so the project's voice is used for timing.
  const auto& voice = scene.voice && !scene.voice->empty() ? scene.voice : project_voice;
  const double estimate = server::timing::estimate_speech_seconds(scene.text, calibrated_timing(voice), scene.speed);
  if (estimate <= 0) return 5.0;
  // Rounding comes before the minimum: 7.26 gives 7.3, while 1.34 gives 1.3 and then 2.0.
  return std::max(2.0, base::round_half_even(estimate, 1));
}

// The handlers look up path parameters by the names in braces, so a name changed here must change
// there too.
void add_project_pip_routes(tessarine_shared::Router& router) {
  router.post("/{project_id}/convert-talking-heads-to-pip", convert_talking_heads);
  router.post("/{project_id}/scenes/{scene_id}/bake-trim", bake_trim);
  router.post("/{project_id}/media-assets/{asset_id}/promote", promote);
}

}  // namespace api
