#include "marketing/pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <cstdio>
#include <ctime>
#include <map>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/text.h"
#include "base/time_text.h"
#include "marketing/assembly_keys.h"
#include "marketing/assets.h"
#include "marketing/console.h"
#include "marketing/duration_promotion.h"
#include "marketing/music_stage.h"
#include "marketing/pipeline_internal.h"
#include "marketing/project_loader.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "marketing/scene_keys.h"
#include "marketing/pronunciation_gate.h"
#include "marketing/scene_renderers.h"
#include "marketing/speech.h"
#include "marketing/speech_batch.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/positions.h"
#include "pellowin_core/paths.h"
#include "server/db.h"
#include "server/store_errors.h"
#include "server/projects.h"

namespace marketing {

namespace r = domain::rendering;
using nlohmann::json;
using nlohmann::ordered_json;

namespace detail {

bool has_stage(const std::set<std::string>& stages, const std::string& stage) { return stages.count(stage) > 0; }

fs::path usable_join(const fs::path& root, const std::string& name) {
  auto joined = base::safe_join(root, name);
  if (!joined || name.empty()) throw base::ValueError("not a usable file name: " + name);
  return *joined;
}

}  // namespace detail

using detail::has_stage;
using detail::SegmentLists;
using detail::usable_join;

const std::vector<std::string>& _ALL_STAGES() {
  static const std::vector<std::string> stages{"demo", "voice", "screen", "effects", "measure", "assemble"};
  return stages;
}

std::string _quoted_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", '" : "'") + ids[i] + "'";
  return out + "]";
}

std::string _scene_type(const SceneRecord& scene) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TalkingHeadScene>) return "talking_head";
        if constexpr (std::is_same_v<T, OutroScene>) return "outro";
        if constexpr (std::is_same_v<T, DemoScene>) return "demo";
        if constexpr (std::is_same_v<T, ClipScene> || std::is_same_v<T, MediaCardScene>) return "clip";
        if constexpr (std::is_same_v<T, CustomScene>) return "custom";
        if constexpr (std::is_same_v<T, BlankScene>) return "blank";
        return "screen";
      },
      scene);
}

std::optional<std::vector<Span>> _scene_pip_hide(const SceneRecord& scene) {
  const auto* th = std::get_if<TalkingHeadScene>(&scene);
  if (th && th->pip_hide && !th->pip_hide->empty()) return *th->pip_hide;
  return std::nullopt;
}

std::pair<double, double> _scene_trims(const SceneTiming& timing) {
  return {std::max(0.0, timing.trim_in.value_or(0.0)), std::max(0.0, timing.trim_out.value_or(0.0))};
}

std::optional<fs::path> _project_music_file(const MarketingScript& model) {
  if (!model.music || model.music->empty()) return std::nullopt;
  const fs::path file = usable_join(pellowin_core::APP_DATA_DIR() / "music", *model.music);
  return fs::is_regular_file(file) ? std::optional<fs::path>(file) : std::nullopt;
}

double _effect_end(const EffectClip& clip) {
  double lead = clip.start + clip.trim_in;
  if (clip.kind == "talking_head_pip") lead = std::max(0.0, lead - clip.audio_pause_duration);
  return lead + std::max(0.0, clip.duration - clip.trim_in - clip.trim_out);
}

namespace {

std::vector<std::string> scene_ids(const std::vector<SceneRecord>& scenes) {
  std::vector<std::string> ids;
  for (const auto& s : scenes) ids.push_back(scene_id(s));
  return ids;
}

std::vector<std::string> split_ids(const std::optional<std::string>& list) {
  std::vector<std::string> ids;
  if (!list) return ids;
  std::size_t from = 0;
  while (from <= list->size()) {
    std::size_t comma = list->find(',', from);
    if (comma == std::string::npos) comma = list->size();
    auto item = base::trim(list->substr(from, comma - from));
    if (!item.empty()) ids.push_back(item);
    from = comma + 1;
  }
  return ids;
}

std::string joined_sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// Every selected id must name an item that `matches`; the missing ones fail
// the render under `label`.
template <class Matches>
void require_ids(const std::vector<std::string>& selected, const std::string& label, Matches matches) {
  std::vector<std::string> missing;
  for (const auto& id : selected)
    if (!matches(id) && std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
  if (!missing.empty()) throw base::Error(label + " not found: " + joined_sorted(missing));
}

bool has_effect(const MarketingScript& model, const std::string& id, const std::string& kind) {
  return std::any_of(model.effects_tracks.begin(), model.effects_tracks.end(),
                     [&](const EffectClip& c) { return c.id == id && (c.kind.empty() ? "composition" : c.kind) == kind; });
}

fs::path absolute_assets(const std::string& assets) {
  fs::path path = base::env::expand_user(assets);
  if (path.is_relative()) path = fs::current_path() / path;
  return path;
}

// Screen scenes without a screenshot get a dark placeholder picture in the
// assets folder, made once; the model (never the project) names it.
void fill_screen_placeholders(MarketingScript& model, const fs::path& assets) {
  for (auto& record : model.scenes) {
    auto* screen = std::get_if<ScreenScene>(&record);
    if (!screen || !base::trim(screen->screenshot).empty()) continue;
    const std::string name = "placeholder_" + screen->id + ".png";
    const fs::path file = usable_join(assets, name);
    if (!fs::exists(file)) {
      try {
        r::FFmpegArtifactExecutor().still_frame(file, "#111827", "1920x1080");
      } catch (const r::FFmpegRenderFailed& e) {
        throw base::Error("screen placeholder creation failed (exit " + std::to_string(e.returncode()) + ")");
      }
      _print("placeholder created: " + name);
    }
    screen->screenshot = name;
  }
}

// The segment a scene's producer made, or nullopt when its stage is not in
// the set (the caller then looks for an existing segment).
std::optional<fs::path> produce_segment(const SceneRecord& record, const MarketingScript& model,
                                        const detail::RenderRun& run, const fs::path& assets,
                                        const SceneKeyBuilders& keys) {
  const auto& stages = run.options.stages;
  const bool reuse = run.options.skip_existing;
  const fs::path& work = run.work;
  return std::visit(
      [&](const auto& s) -> std::optional<fs::path> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TalkingHeadScene>) {
          if (!has_stage(stages, "voice")) return std::nullopt;
          return render_talking_head(s, work, model.voice, model.source,
                                     reuse || run.verified_talking_heads.count(s.id) > 0);
        } else if constexpr (std::is_same_v<T, TitleCardScene>) {
          if (!has_stage(stages, "screen")) return std::nullopt;
          return render_title_card(s, work, reuse, keys);
        } else if constexpr (std::is_same_v<T, ScreenScene>) {
          if (!has_stage(stages, "screen")) return std::nullopt;
          return render_screen(s, work, assets, reuse, keys, model.caption_accent);
        } else if constexpr (std::is_same_v<T, OutroScene>) {
          if (!has_stage(stages, "screen")) return std::nullopt;
          return render_outro(s, work, reuse, keys);
        } else if constexpr (std::is_same_v<T, DemoScene>) {
          if (!has_stage(stages, "demo")) return std::nullopt;
          return render_demo(s, work, reuse, keys, model.output_resolution, model.caption_accent, run.project_id);
        } else if constexpr (std::is_same_v<T, CustomScene>) {
          if (!has_stage(stages, "screen")) return std::nullopt;
          return render_custom_scene(s, work, reuse, keys, model.output_resolution, run.project_id);
        } else if constexpr (std::is_same_v<T, MediaCardScene>) {
          return render_media_card(s, work, reuse, keys);
        } else if constexpr (std::is_same_v<T, ClipScene>) {
          return render_clip(s, work, reuse, keys);
        } else if constexpr (std::is_same_v<T, BlankScene>) {
          if (!has_stage(stages, "screen")) return std::nullopt;
          return render_blank(s, work, keys, model.output_resolution);
        } else {
          return std::nullopt;
        }
      },
      record);
}

void append_segment(SegmentLists& lists, const fs::path& segment, double duration, const MarketingScript& model,
                    std::size_t i, const domain::timeline::SceneTimes& gap_map) {
  const SceneRecord& record = model.scenes[i];
  const auto timing = scene_timing(record);
  const double span = _segment_span(record, segment, model.fixed_length_scenes.count(scene_id(record)) > 0);
  lists.segments.push_back(segment);
  lists.types.push_back(_scene_type(record));
  lists.durations.push_back(span > 0.0 ? span : duration);
  lists.spans.push_back(span);
  lists.pip_hide.push_back(_scene_pip_hide(record));
  lists.transitions_out.push_back(timing.transition_out);
  lists.transitions_in.push_back(timing.transition_in);
  lists.gap_fades_out.push_back(timing.gap_fade_out);
  lists.gap_fades_in.push_back(timing.gap_fade_in);
  const auto gap = gap_map.find(scene_id(record));
  lists.gaps.push_back(gap == gap_map.end() ? 0.0 : gap->second);
  lists.trims.push_back(_scene_trims(timing));
}

// The segment's probed length; 0.0 when it cannot be read.
double segment_seconds(const fs::path& segment) { return r::MediaProbeExecutor().duration(segment).value_or(0.0); }

// What one scene's turn of the loop left: its segment (none when the scene
// has neither a producer in the stage set nor a file on disk), whether its
// producer made it, its console lines and its error.
struct SceneTurn {
  ConsoleGate console;  // opened when the scene's lines are next to print
  std::optional<fs::path> segment;
  bool produced = false;
  double duration = 0.0;
  std::string lines;
  std::exception_ptr error;
  bool taken = false;
  bool ended = false;
};

// Scenes whose producers drive one outside party that works in order: a demo
// capture (the browser, the project's hooks and the application they act on)
// and a talking head (the avatar engine). They run one at a time, in order.
bool in_ordered_lane(const SceneRecord& record) {
  return std::holds_alternative<DemoScene>(record) || std::holds_alternative<TalkingHeadScene>(record);
}

void run_scene_turn(const SceneRecord& record, const MarketingScript& model, const detail::RenderRun& run,
                    const fs::path& assets, const SceneKeyBuilders& keys, SceneTurn& turn) {
  ConsoleCapture capture(turn.console);
  try {
    if (auto produced = produce_segment(record, model, run, assets, keys)) {
      turn.segment = *produced;
      turn.produced = true;
    } else {
      const bool talking = std::holds_alternative<TalkingHeadScene>(record);
      const fs::path root = talking ? r::_shared_talking_head_dir(run.work) : run.work;
      const fs::path existing = usable_join(root, scene_id(record)) / "segment.mp4";
      if (fs::exists(existing)) turn.segment = existing;
    }
    if (turn.segment) turn.duration = segment_seconds(*turn.segment);
  } catch (...) {
    turn.error = std::current_exception();
  }
  turn.lines = capture.take();
}

// Who renders which scene when: workers take the first scene not yet taken,
// except that a scene of the ordered lane waits while another one runs. The
// first failure stops the taking.
class SceneTurns {
 public:
  explicit SceneTurns(const std::vector<SceneRecord>& scenes) : scenes_(scenes), turns_(scenes.size()) {}

  SceneTurn& operator[](std::size_t i) { return turns_[i]; }

  // One worker: takes and runs turns until none is left or the run stopped.
  void work(const std::function<void(std::size_t)>& run_turn) {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const auto i = next_turn();
      if (!i) {
        if (std::all_of(turns_.begin(), turns_.end(), [](const SceneTurn& t) { return t.taken; })) return;
        changed_.wait(lock);
        continue;
      }
      const bool ordered = in_ordered_lane(scenes_[*i]);
      turns_[*i].taken = true;
      lane_busy_ = lane_busy_ || ordered;
      lock.unlock();
      run_turn(*i);
      lock.lock();
      turns_[*i].ended = true;
      produced_ = produced_ || turns_[*i].produced;
      if (ordered) lane_busy_ = false;
      if (turns_[*i].error) stopped_ = true;
      changed_.notify_all();
      note_settled();
    }
  }

  // Waits until more than `known` scenes from the first on have ended well
  // and some scene was rendered (not reused) so far, and returns how many;
  // 0 once every scene has ended or the run stopped.
  std::size_t wait_for_prefix(std::size_t known) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (settled_) return 0;
      std::size_t k = 0;
      while (k < turns_.size() && turns_[k].ended && !turns_[k].error) ++k;
      if (k > known && produced_) return k;
      changed_.wait(lock);
    }
  }

  // Whether every scene has ended or the run stopped.
  bool settled() const { return settled_; }

  // Waits until turn `i` has ended (true) or will never start (false).
  bool wait_for(std::size_t i) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return turns_[i].ended || (stopped_ && !turns_[i].taken); });
    return turns_[i].ended;
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
    note_settled();
  }

 private:
  // Called under the lock: marks the run settled when it is, and wakes work
  // done ahead that waits for an encode place, so it sees it.
  void note_settled() {
    if (settled_) return;
    if (!stopped_ && !std::all_of(turns_.begin(), turns_.end(), [](const SceneTurn& t) { return t.ended; })) return;
    settled_ = true;
    r::wake_idle_waiters();
  }

  // The first scene not yet taken that may start now.
  std::optional<std::size_t> next_turn() const {
    bool lane_waiting = false;
    for (std::size_t i = 0; i < turns_.size(); ++i) {
      if (turns_[i].taken) continue;
      if (!in_ordered_lane(scenes_[i])) return i;
      if (!lane_busy_ && !lane_waiting) return i;
      lane_waiting = true;
    }
    return std::nullopt;
  }

  const std::vector<SceneRecord>& scenes_;
  std::vector<SceneTurn> turns_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false, lane_busy_ = false, produced_ = false;
  std::atomic<bool> settled_ = false;
};

// The memory a scene's render may hold: one encode at the output's size.
std::size_t scene_memory_bytes(const MarketingScript& model) {
  try {
    const auto [w, h] = _parse_resolution(model.output_resolution);
    return r::encode_memory_bytes(w, h, "yuv420p");
  } catch (const std::exception&) {
    return r::encode_memory_bytes(1920, 1080, "yuv420p");
  }
}

// The segment lists of the first `k` scenes, which have all ended.
SegmentLists prefix_lists(const MarketingScript& model, SceneTurns& turns, std::size_t k,
                          const domain::timeline::SceneTimes& gap_map) {
  SegmentLists lists;
  for (std::size_t i = 0; i < k; ++i) {
    if (turns[i].segment) append_segment(lists, *turns[i].segment, turns[i].duration, model, i, gap_map);
  }
  return lists;
}

// Encodes join pieces of the first scenes' segments while later scenes
// render; returns when its stop says so.
using JoinAhead = std::function<void(const SegmentLists&, const std::function<bool()>& stop)>;

// Produces the scenes' segments side by side, as many at once as encodes run
// side by side, and prints each scene's lines together in scene order. The
// first failure stops new scenes from starting; the ones running finish, and
// the failure of the first scene in order that failed is raised.
SegmentLists scene_loop(const MarketingScript& model, const detail::RenderRun& run, const fs::path& assets,
                        const JoinAhead& ahead) {
  SegmentLists lists;
  const auto gap_map = domain::timeline::resolved_gaps(timeline_scenes(model.scenes));
  const auto keys = scene_key_builders();
  const std::size_t count = model.scenes.size();
  const std::size_t scene_bytes = scene_memory_bytes(model);
  SceneTurns turns(model.scenes);
  std::vector<std::thread> workers;
  const auto join_workers = [&] {
    turns.stop();
    for (auto& w : workers) w.join();
  };
  try {
    // Each worker keeps its encode place while scenes are left to take, so
    // the join's pieces started ahead never hold a scene back.
    for (std::size_t w = 0; w < std::min(count, r::side_by_side_encodes()); ++w)
      workers.emplace_back([&] {
        r::EncodeSlot slot(scene_bytes);
        turns.work([&](std::size_t i) { run_scene_turn(model.scenes[i], model, run, assets, keys, turns[i]); });
      });
    // The join's pieces over the scenes rendered so far, while the rest
    // render: the join later finds them kept under their keys.
    if (ahead)
      workers.emplace_back([&] {
        try {
          for (std::size_t known = 0; (known = turns.wait_for_prefix(known)) > 0;)
            ahead(prefix_lists(model, turns, known, gap_map), [&] { return turns.settled(); });
        } catch (const std::exception&) {
          // Best effort: the join encodes whatever is not kept.
        }
      });
  } catch (...) {
    join_workers();
    throw;
  }

  std::size_t i = 0;
  // The scene next in order prints as it goes, so a long capture shows its
  // progress; the ones after it hold their lines until their turn.
  for (; i < count; ++i) {
    turns[i].console.open();
    if (!turns.wait_for(i) || turns[i].error) break;
    const SceneTurn& turn = turns[i];
    _print_captured(turn.lines);
    if (!turn.segment) continue;
    append_segment(lists, *turn.segment, turn.duration, model, i, gap_map);
    const std::string& id = scene_id(model.scenes[i]);
    _print((turn.produced ? "  [green]done[/green] " : "  [dim]reusing[/dim] ") + id);
    if (fs::exists(*turn.segment)) _print_path("    ", turn.segment->string());
  }
  join_workers();
  // A failure: the lines of the scenes that ran up to the first one that
  // failed, then its error.
  for (; i < count; ++i) {
    if (!turns[i].ended) continue;
    _print_captured(turns[i].lines);
    if (turns[i].error) std::rethrow_exception(turns[i].error);
  }
  return lists;
}

void synthesize_black_base(const MarketingScript& model, const fs::path& work, SegmentLists& lists) {
  double length = 0.0;
  for (const auto& clip : model.effects_tracks) length = std::max(length, _effect_end(clip));
  const std::string color = base::trim(model.base_color).empty() ? "black" : model.base_color;
  const fs::path segment = _synthesize_black_base(work, model.output_resolution, length, color);
  lists = SegmentLists{};
  lists.segments = {segment};
  lists.types = {"blank"};
  lists.durations = {length};
  lists.spans = {0.0};
  lists.pip_hide = {std::nullopt};
  lists.transitions_in = {std::string("cut")};
  lists.gap_fades_out = {std::nullopt};
  lists.gap_fades_in = {std::nullopt};
  lists.gaps = {0.0};
  lists.trims = {{0.0, 0.0}};
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", length);
  _print(std::string("  [cyan]base[/cyan] effects-only: synthesized 1 base segment (") + text + "s)");
}

// The music of a render: `--music`, else the project's file from the
// music library folder. A bed the project names and that is not there is
// said, as the assembly would leave it out without a word.
std::optional<fs::path> resolve_music(const PipelineOptions& options, const MarketingScript& model) {
  if (options.music) return fs::path(*options.music);
  auto file = _project_music_file(model);
  if (!file && model.music && !model.music->empty() && has_stage(options.stages, "assemble"))
    _print("⚠️  Music bed '" + *model.music + "' is left out of the video: the music folder has no file of that name");
  return file;
}

void write_manifest(const MarketingScript& model, const fs::path& work, const SegmentLists& lists,
                    const std::optional<fs::path>& music) {
  ordered_json segments = ordered_json::array(), hides = ordered_json::array();
  for (const auto& s : lists.segments) segments.push_back(s.string());
  for (const auto& hide : lists.pip_hide) {
    if (!hide) {
      hides.push_back(nullptr);
      continue;
    }
    ordered_json spans = ordered_json::array();
    for (const auto& [a, b] : *hide) spans.push_back({a, b});
    hides.push_back(spans);
  }
  ordered_json manifest{{"project", model.project},
                        {"segments", segments},
                        {"segment_types", lists.types},
                        {"pip_hide", hides},
                        {"output_resolution", model.output_resolution},
                        {"music", music ? ordered_json(music->string()) : ordered_json(nullptr)},
                        {"music_volume_db", model.music_volume_db}};
  base::atomic_write(work / "manifest.json", base::dumps(manifest, {.indent = 2}));
}

// The selected voice-over clips' speech, in track order, then their measured
// lengths into the project. The promotion is best effort: the speech is
// made either way.
void voiceover_road(const MarketingScript& model, const std::vector<std::string>& ids, const fs::path& work,
                    const std::string& project_id, bool reuse, bool prepare) {
  for (const auto& clip : model.effects_tracks) {
    if (clip.kind != "voiceover" || std::find(ids.begin(), ids.end(), clip.id) == ids.end()) continue;
    _print("start " + clip.id);
    render_voiceover_audio(clip, work, model.voice, project_id, !reuse);
    _print("  done " + clip.id);
  }
  try {
    _promote_rendered_durations(project_id, work.parent_path(), std::nullopt, std::nullopt,
                                std::set<std::string>(ids.begin(), ids.end()), prepare, work);
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]measure skipped[/yellow]: ") + e.what());
  }
}

void single_scene_ending(const SegmentLists& lists, bool preview) {
  const fs::path& first = lists.segments.front();
  if (preview) {
    const fs::path copy = first.parent_path() / "preview.mp4";
    r::publish_copy(first, copy);
    _print_path("\n[bold green]Preview[/bold green] → ", copy.string());
    return;
  }
  _print_path("\n[bold green]Done[/bold green] → ", first.string());
}

}  // namespace

MarketingScript _apply_preview_overrides(const MarketingScript& model, const std::string& id) {
  MarketingScript copy = model;
  copy.scenes.clear();
  for (const auto& s : model.scenes)
    if (scene_id(s) == id) copy.scenes.push_back(s);
  if (copy.scenes.empty())
    throw base::ValueError("Scene '" + id + "' not found in project (ids: " + _quoted_ids(scene_ids(model.scenes)) +
                           ")");
  copy.output_resolution = PREVIEW_RESOLUTION;
  return copy;
}

fs::path default_output_root() {
  if (auto configured = _global_asset_default("render.output_root"); !configured.empty()) return configured;
  try {
    return server::PROJECTS_DIR().parent_path() / "renders";
  } catch (const std::exception&) {
    return pellowin_core::APP_DATA_DIR() / "renders";
  }
}

fs::path _default_output(const std::string& project_name) {
  const fs::path root = default_output_root();
  const fs::path output = usable_join(root, project_name + "_" + base::local_date_compact() + ".mp4");
  fs::create_directories(root);
  return output;
}

DeliveredFiles delivered_files(const fs::path& output) {
  DeliveredFiles files{output, output, output};
  files.master.replace_extension(".master.mkv");
  files.transcript.replace_extension(".srt");
  return files;
}

base::HeldFolder delivery_folder(const PipelineOptions& options, const fs::path& output) {
  base::HeldFolder folder = options.output_folder_fd ? base::HeldFolder::adopt(*options.output_folder_fd)
                                                     : base::HeldFolder::open(output.parent_path());
  folder.deliver_new_only(options.output_new);
  return folder;
}

namespace detail {

void deliver(const RenderRun& run, const fs::path& source, const base::HeldFolder& folder, const fs::path& destination) {
  const base::FileId id = r::publish_copy(source, folder, destination, run.work);
  if (base::env::get("QUORVANE_RENDER_MANAGED").value_or("") == "1")
    _print_verbatim(r::delivered_line(id, destination.filename().string()));
}

}  // namespace detail

std::optional<fs::path> _run_pipeline(const PipelineOptions& options) {
  const fs::path assets = absolute_assets(options.assets_dir);
  if (!fs::is_directory(assets)) throw base::Error("Assets directory not found: " + assets.string());
  if (!options.project_ref.starts_with("project:"))
    throw base::Error("Runtime pipeline inputs must be SQL project references (project:<id>)");
  const std::string project_id = options.project_ref.substr(options.project_ref.find(':') + 1);
  MarketingScript model = [&] {
    try {
      return load_project_script(project_id);
    } catch (const server::NotFoundError&) {
      throw base::Error("Project not found: " + project_id);
    }
  }();

  const auto pip_ids = split_ids(options.only_pips);
  const auto voiceover_ids = split_ids(options.only_voiceovers);
  const auto audio_ids = split_ids(options.only_audio);
  require_ids(pip_ids, "PIP effect(s)", [&](const std::string& id) { return has_effect(model, id, "talking_head_pip"); });
  require_ids(voiceover_ids, "Voiceover effect(s)", [&](const std::string& id) { return has_effect(model, id, "voiceover"); });
  require_ids(audio_ids, "Audio track(s)", [&](const std::string& id) {
    return std::any_of(model.audio_tracks.begin(), model.audio_tracks.end(),
                       [&](const AudioTrack& t) { return t.id == id; });
  });
  if (options.resolution_override) model.output_resolution = *options.resolution_override;

  PipelineOptions effective = options;
  std::optional<std::string> single = options.only;
  if (options.preview_scene) {
    model = _apply_preview_overrides(model, *options.preview_scene);
    effective.stages.insert({"demo", "voice", "screen"});
    effective.stages.erase("assemble");
    single = options.preview_scene;
  }
  if (single) {
    const auto all_ids = scene_ids(model.scenes);
    std::erase_if(model.scenes, [&](const SceneRecord& s) { return scene_id(s) != *single; });
    if (model.scenes.empty()) {
      _print("⚠️  Scene '" + *single + "' not found in pipeline config (ids: " + _quoted_ids(all_ids) +
             ") — nothing to render");
      return std::nullopt;
    }
  }

  _pronunciation_render_gate(model, effective.stages);

  const fs::path work =
      options.work_dir ? *options.work_dir
                       : r::RenderContext::for_project(server::projects::_project_dir(project_id)).work_dir();
  fs::create_directories(work);

  const std::string project_line = "Project: " + model.project + "  work=" + work.string();
  if (options.only_effect) {
    const auto& clips = model.effects_tracks;
    if (std::none_of(clips.begin(), clips.end(), [&](const EffectClip& c) { return c.id == *options.only_effect; })) {
      std::vector<std::string> ids;
      for (const auto& c : clips) ids.push_back(c.id);
      _print("⚠️  Effect '" + *options.only_effect + "' not found in project (ids: " + _quoted_ids(ids) +
             ") — nothing to render");
      return std::nullopt;
    }
    const auto clip = std::find_if(clips.begin(), clips.end(),
                                   [&](const EffectClip& c) { return c.id == *options.only_effect; });
    detail::run_single_effect_road(model, *clip, work, project_id, project_line);
    return std::nullopt;
  }
  if (!voiceover_ids.empty()) {
    _print(project_line);
    voiceover_road(model, voiceover_ids, work, project_id, effective.skip_existing, options.prepare);
    return std::nullopt;
  }

  fill_screen_placeholders(model, assets);
  _print(project_line);

  detail::SegmentLists lists;
  detail::RenderRun run{effective, model, project_id, work, lists, {}, std::nullopt};
  if (!single && has_stage(effective.stages, "voice"))
    run.verified_talking_heads = talking_head_prepass(model, work, effective.skip_existing, pip_ids, project_id);
  if (!single && has_stage(effective.stages, "measure") && work.filename() == "work") {
    _print("[cyan]measure[/cyan] promoting actual speech durations…");
    // Best effort: on any failure the render goes on with the model it has.
    try {
      std::optional<std::set<std::string>> selected;
      if (!pip_ids.empty()) selected = std::set<std::string>(pip_ids.begin(), pip_ids.end());
      _promote_rendered_durations(project_id, work.parent_path(), std::nullopt, std::nullopt, selected,
                                  options.prepare, work);
      MarketingScript reloaded = load_project_script(project_id);
      if (options.resolution_override) reloaded.output_resolution = *options.resolution_override;
      fill_screen_placeholders(reloaded, assets);
      model = std::move(reloaded);
    } catch (const std::exception& e) {
      _print(std::string("  [yellow]measure skipped[/yellow]: ") + e.what());
    }
  }
  if (!pip_ids.empty()) return std::nullopt;

  const bool loop = std::any_of(_ALL_STAGES().begin(), _ALL_STAGES().end(), [&](const std::string& s) {
    return s != "effects" && s != "measure" && has_stage(effective.stages, s);
  });
  // The full road's join may start on the first scenes while the others
  // render; a render that reuses nothing starts from an empty store.
  JoinAhead ahead;
  if (has_stage(effective.stages, "assemble") && !single) {
    if (!effective.skip_existing) detail::clear_join_pieces(work);
    ahead = [&](const SegmentLists& prefix, const std::function<bool()>& stop) {
      detail::join_pieces_ahead(run, prefix, stop);
    };
  }
  if (loop) lists = scene_loop(model, run, assets, ahead);
  if (single && !lists.segments.empty()) {
    single_scene_ending(lists, options.preview_scene.has_value());
    return std::nullopt;
  }
  if (lists.segments.empty() && !model.effects_tracks.empty() && has_stage(effective.stages, "assemble"))
    synthesize_black_base(model, work, lists);

  run.takes = run_music_stage(model, effective, audio_ids, project_id, work, resolve_music(effective, model));
  run.music = run.takes.music;
  if (!audio_ids.empty()) {
    audio_only_ending(run.takes, audio_ids, project_id);
    return std::nullopt;
  }
  write_manifest(model, work, lists, run.music);

  if (has_stage(effective.stages, "assemble") && !lists.segments.empty() && !single)
    return detail::run_full_road(run);
  if (has_stage(effective.stages, "effects") && !has_stage(effective.stages, "assemble") &&
      !model.effects_tracks.empty())
    return detail::run_effects_only_road(run);
  return std::nullopt;
}

}  // namespace marketing
