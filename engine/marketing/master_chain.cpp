// The full road after the scene loop: the lossless assembly and the chain of
// whole-project passes over it, each kept in the work folder under its own
// key; then the delivery master, the browser preview and the transcript.
// Every pass renders into a temporary sibling that is promoted before its
// claim is written, so a pass that fails part-way leaves no claim beside a
// partial file. The delivered files are copies of the work folder's, made
// through the output's folder held open (pipeline.h, delivery_folder).
#include <chrono>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "marketing/assembly.h"
#include "marketing/assembly_keys.h"
#include "marketing/captions/caption_burn.h"
#include "marketing/console.h"
#include "marketing/kept_sound.h"
#include "marketing/narration.h"
#include "marketing/output_checks.h"
#include "marketing/pipeline_internal.h"
#include "marketing/scene_renderers.h"
#include "marketing/transcript.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/executors.h"
#include "domain/rendering/ffmpeg_tools.h"
#include "domain/rendering/final_mastering.h"
#include "domain/rendering/picture_pieces.h"
#include "domain/rendering/publication.h"
#include "domain/timeline/internal.h"
#include "domain/timeline/positions.h"
#include "server/music/video_post.h"
#include "server/music_mastering/music_mastering.h"
#include "server/music_store.h"
#include "server/models/allowed_values.h"

namespace marketing::detail {

namespace r = domain::rendering;
using nlohmann::json;

namespace {


bool master_chain_cached(const fs::path& artifact, const fs::path& sidecar, const std::string& key) {
  return r::resolve_cache_decision(artifact, sidecar, key).state() == r::CacheDecisionState::cached;
}

// One pass of the chain: reused when allowed and its claim matches, else
// rendered through a temporary sibling; `current` moves to its file either
// way. A failure prints "{skip_line}: {error}" and leaves `current`.
struct Pass {
  std::string file;
  std::string sidecar;
};

bool run_pass(const fs::path& work, const Pass& pass, const std::string& key, bool reuse, fs::path& current,
              const std::function<void()>& on_reuse, const std::function<void(const fs::path&)>& render) {
  const fs::path file = work / pass.file;
  const fs::path sidecar = work / pass.sidecar;
  if (reuse && r::artifact_is_reusable(file, sidecar, key)) {
    on_reuse();
    current = file;
    return true;
  }
  r::publish_rendered(file, sidecar, key, render);
  current = file;
  return true;
}

// Why a track has no audio to play, naming the library track it plays.
std::string missing_audio_reason(const AudioTrack& track) {
  if (track.source && !track.source->empty())
    return "its audio " + fs::path(*track.source).filename().string() + " is missing";
  if (!track.music_track_id || track.music_track_id->empty()) return "it names no audio";
  const std::string library = "its music library track '" + *track.music_track_id + "'";
  return server::music::find_track(*track.music_track_id) ? library + " has no audio" : library + " is missing";
}

std::vector<AssemblyTrack> assembly_tracks(const RenderRun& run) {
  std::vector<AssemblyTrack> kept;
  for (const AudioTrack& stored : run.model.audio_tracks) {
    AudioTrack track = settle_track_take(stored, run.takes, run.project_id);
    if (!track.source || track.source->empty() || !fs::is_regular_file(*track.source)) {
      // Left out, but never in silence: the video would lack its music with
      // no word of why (a deleted library track, a removed file).
      _print("⚠️  Audio track '" + stored.id + "' is left out of the video: " + missing_audio_reason(track));
      continue;
    }
    const fs::path source = *track.source;
    kept.push_back({std::move(track), source});
  }
  return kept;
}

AssemblyArgs assembly_args(const RenderRun& run, const std::vector<AssemblyTrack>& tracks) {
  const auto& l = run.lists;
  AssemblyArgs a;
  a.segments = l.segments;
  a.spans = l.spans;
  a.segment_types = l.types;
  a.pip_hide = l.pip_hide;
  a.transitions = l.transitions_out;
  a.transition_ins = l.transitions_in;
  a.gaps = l.gaps;
  a.trims = l.trims;
  a.gap_fades_out = l.gap_fades_out;
  a.gap_fades_in = l.gap_fades_in;
  a.music = run.music;
  a.music_volume_db = run.model.music_volume_db;
  a.audio_tracks = tracks;
  a.resolution = run.model.output_resolution;
  a.pip_size = ASSEMBLY_PIP_SIZE;
  a.pip_margin = ASSEMBLY_PIP_MARGIN;
  a.transition_duration = ASSEMBLY_TRANSITION_SECONDS;
  a.audio_codec = ASSEMBLY_AUDIO_CODEC;
  a.audio_sample_rate = ASSEMBLY_AUDIO_SAMPLE_RATE;
  return a;
}

AssemblyOptions assembly_options(const AssemblyArgs& a) {
  AssemblyOptions o;
  o.resolution = a.resolution;
  o.music = a.music;
  o.music_volume_db = a.music_volume_db;
  o.segment_types = a.segment_types;
  o.spans = a.spans;
  o.pip_size = a.pip_size;
  o.pip_margin = a.pip_margin;
  o.transition_duration = a.transition_duration;
  o.pip_hide = a.pip_hide;
  if (auto overrides = domain::timeline::detail::_boundary_overrides(a.transitions, a.transition_ins)) {
    o.transition_overrides = *overrides;
  }
  for (const auto& t : a.audio_tracks) {
    AudioTrack track = t.track;
    track.source = t.source ? std::optional<std::string>(t.source->string()) : std::nullopt;
    o.audio_tracks.push_back(track);
  }
  o.logger = [](std::string_view line) { _print(line); };
  if (a.gaps.size() > 1) o.gaps.assign(a.gaps.begin() + 1, a.gaps.end());
  o.lead_gap = a.gaps.empty() ? 0.0 : a.gaps.front();
  o.trims = a.trims;
  o.audio_codec = a.audio_codec;
  o.audio_sample_rate = a.audio_sample_rate;
  return o;
}

// The fade windows of the assembled timeline: one entry per segment with
// its probed length, transitions, gap and gap fades. A window that cannot be
// settled or played leaves the assembly unfaded, as a failed fade pass did.
std::vector<domain::timeline::EdgeWindow> edge_windows(const RenderRun& run, bool quiet = false) {
  const auto& l = run.lists;
  try {
    json entries = json::array();
    for (std::size_t i = 0; i < l.segments.size(); ++i) {
      json e{{"id", "seg_" + std::to_string(i)}, {"type", l.types[i]}, {"duration", l.durations[i]}};
      if (i < l.transitions_out.size() && l.transitions_out[i]) e["transition_out"] = *l.transitions_out[i];
      if (i < l.transitions_in.size() && l.transitions_in[i]) e["transition_in"] = *l.transitions_in[i];
      entries.push_back(e);
    }
    const auto starts = domain::timeline::compute_scene_starts(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      e["start"] = starts.at(e["id"].get<std::string>()) + l.gaps[i];
      if (l.gap_fades_out[i]) e["gap_fade_out"] = *l.gap_fades_out[i];
      if (l.gap_fades_in[i]) e["gap_fade_in"] = *l.gap_fades_in[i];
    }
    auto windows = domain::timeline::edge_fade_windows(entries);
    for (const auto& w : windows) r::require_xfade_transition(w.name);
    return windows;
  } catch (const std::exception& e) {
    if (!quiet) _print(std::string("  [yellow]edge fades skipped[/yellow]: ") + e.what());
    return {};
  }
}

// The assembled picture's pieces, listed under the assembly's key.
constexpr const char* kAssembledPieces = "assembled.pieces.json";

// The preview's picture made with the assembly, under a claim holding the
// assembly's key.
constexpr const char* kAssembledPreview = "assembled.preview.mp4";
constexpr const char* kAssembledPreviewSidecar = ".assembled_preview_key";

// Whether a pass after the assembly may change the picture: the preview can
// then not take the assembly's.
bool picture_changes_after_assembly(const RenderRun& run) {
  const auto& m = run.model;
  return (!m.effects_tracks.empty() && has_stage(run.options.stages, "effects")) || m.captions || m.upscale > 1.0 ||
         m.interpolate_fps > 0;
}

// Where the join keeps its pieces between renders.
constexpr const char* kJoinPieces = "join_pieces";

struct Assembled {
  bool cached = false;
  std::string key;
};

// What the sound's passes made in this render while the picture's pieces
// encoded: the passes then take it as made, not as reused.
struct SoundMadeAhead {
  bool mastered = false;
  bool previewed = false;
};

// The mastering a render asks for; nullopt when it is "off". Throws for a
// target the mastering does not know.
struct Mastering {
  server::music_mastering::ResolvedMasteringSettings settings;
  json resolved;
};

std::optional<Mastering> mastering_of(const RenderRun& run) {
  std::string target = base::ascii_lower(base::trim(run.model.mastering_target));
  if (target == "off") return std::nullopt;
  if (target.empty()) target = "standalone";
  Mastering m{server::music_mastering::_resolve_mastering_settings(json{{"target", target}}), json()};
  m.resolved = json{{"loudness_i", m.settings.loudness_i},
                    {"true_peak", m.settings.true_peak},
                    {"lra", m.settings.lra},
                    {"stereo_width", m.settings.stereo_width}};
  return m;
}

// The kept sounds of mastering and of the preview, over the sound of `source`.
std::optional<KeptSound> kept_mastered_sound(const RenderRun& run, const fs::path& source, const Mastering& m) {
  return kept_sound_for(run.work, "mastered.sound.mka", source,
                        json{{"settings", m.resolved}, {"renderer", FINAL_MASTERING_RENDERER}});
}

std::optional<KeptSound> kept_preview_sound(const RenderRun& run, const fs::path& source) {
  return kept_sound_for(run.work, "preview.sound.m4a", source,
                        json{{"encode", r::PREVIEW_AUDIO_ENCODE()}, {"renderer", "ffmpeg-preview-v1"}});
}

// Whether `kept` may be taken as it is: reuse is allowed and its claim matches.
bool kept_reusable(const RenderRun& run, const KeptSound& kept) {
  return run.options.skip_existing && r::artifact_is_reusable(kept.file, kept.claim, kept.key);
}

// Mastering and the preview's sound encode over the assembled sound alone
// (`sound`, a file of it), kept as their passes keep them, so that the
// passes after the assembly only copy them under the picture. A kept sound
// the passes would reuse is left as it is. Best effort: a pass whose sound
// is not kept here does its own work.
void sound_passes_ahead(const RenderRun& run, const fs::path& sound, SoundMadeAhead& made) {
  try {
    fs::path delivered = sound;
    if (const auto m = mastering_of(run)) {
      const auto kept = kept_mastered_sound(run, sound, *m);
      if (!kept) return;
      if (!kept_reusable(run, *kept)) {
        const fs::path temporary = r::temporary_sibling(kept->file);
        const bool mastered = r::_apply_final_mastering(sound, temporary, m->settings);
        if (mastered) keep_sound(*kept, temporary);
        r::remove_quietly(temporary);
        if (!mastered || !r::artifact_is_reusable(kept->file, kept->claim, kept->key)) return;
        made.mastered = true;
      }
      delivered = kept->file;
    }
    const auto kept = kept_preview_sound(run, delivered);
    if (!kept || kept_reusable(run, *kept)) return;
    const fs::path temporary = r::temporary_sibling(kept->file);
    std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-i", delivered.string(), "-map", "0:a:0"};
    argv.insert(argv.end(), r::PREVIEW_AUDIO_ENCODE().begin(), r::PREVIEW_AUDIO_ENCODE().end());
    argv.insert(argv.end(), {"-movflags", "+faststart", temporary.string()});
    // Only a sound encoded here counts as made: a failed encode leaves the
    // last render's kept sound, which a forced render must not take.
    const bool encoded = r::default_capture_runner()(argv).exit_code == 0;
    if (encoded) keep_sound(*kept, temporary);
    r::remove_quietly(temporary);
    made.previewed = encoded && r::artifact_is_reusable(kept->file, kept->claim, kept->key);
  } catch (const std::exception&) {
  }
}

// Assembles (or reuses) "assembled.master.mkv", the chain's first master
// (`delivery` names the delivered master in its lines). When no later pass
// changes the picture, the preview's picture is encoded from the same
// frames on the way.
// `ahead`: what the sound's passes made while the picture was joined; they
// run then only when nothing after the assembly changes the picture or the
// sound.
Assembled assembly_pass(const RenderRun& run, const fs::path& delivery, SoundMadeAhead& ahead) {
  const auto windows = edge_windows(run);
  const auto tracks = assembly_tracks(run);
  const AssemblyArgs args = assembly_args(run, tracks);
  const std::string key = _assembly_cache_key(_assembly_inputs(args));
  const fs::path assembled = run.work / "assembled.master.mkv";
  const fs::path sidecar = run.work / ".assembly_cache_key";
  const bool reuse = run.options.skip_existing;
  if (reuse && master_chain_cached(assembled, sidecar, key)) {
    _print("  [dim]skip assemble (cached)[/dim] → " + delivery.filename().string());
    for (const auto& t : tracks) _print("  [dim]skip (cached)[/dim] " + t.track.id);
    if (!windows.empty()) _print("  [dim]skip edge fades (cached)[/dim]");
    return {true, key};
  }
  _print("  [cyan]assemble[/cyan] " + std::to_string(args.segments.size()) + " segment(s) → " +
         delivery.filename().string() + "…");
  const auto started = std::chrono::steady_clock::now();
  AssemblyOptions options = assembly_options(args);
  // The fades are burned in as the segments are joined.
  options.edge_fades = windows;
  options.piece_store = run.work / kJoinPieces;
  if (!windows.empty()) _print("  [cyan]fades[/cyan] applying intro/outro fades…");
  const fs::path preview = run.work / kAssembledPreview;
  if (!picture_changes_after_assembly(run)) {
    options.preview_video = r::temporary_sibling(preview);
    // Nothing after the assembly changes the sound either: mastering and the
    // preview's sound need only the assembled sound.
    options.on_sound = [&](const fs::path& sound) { sound_passes_ahead(run, sound, ahead); };
  }
  // The list of the picture's pieces is written only for the assembly it
  // belongs to, after that assembly is published.
  const fs::path pieces_list = run.work / kAssembledPieces;
  r::remove_quietly(pieces_list);
  std::vector<r::PicturePiece> pieces;
  options.on_picture_pieces = [&](const std::vector<r::PicturePiece>& made) { pieces = made; };
  try {
    r::publish_rendered(assembled, sidecar, key,
                        [&](const fs::path& temporary) { assemble(args.segments, temporary, options); });
    if (!pieces.empty()) r::write_picture_pieces(pieces_list, pieces, key);
    if (options.preview_video && r::is_complete_artifact(*options.preview_video)) {
      r::publish_claimed(*options.preview_video, preview, run.work / kAssembledPreviewSidecar, key);
    }
  } catch (...) {
    if (options.preview_video) r::remove_quietly(*options.preview_video);
    throw;
  }
  if (options.preview_video) r::remove_quietly(*options.preview_video);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  _print("  [cyan]assemble[/cyan] [green]done[/green] (" + std::to_string(std::lround(elapsed)) + "s)");
  for (const auto& t : tracks) _print("  [green]done[/green] " + t.track.id);
  return {false, key};
}

captions::CaptionOptions caption_options(const CaptionLook& look, const std::optional<std::vector<Span>>& windows) {
  captions::CaptionOptions o;
  o.resolution = look.resolution;
  o.accent_colour = look.accent;
  o.voice_windows = windows;
  o.style = look.style;
  if (look.position.fraction) o.position = *look.position.fraction;
  else o.position = look.position.keyword.empty() ? std::string("bottom") : look.position.keyword;
  o.base_colour = look.base_color;
  o.border_colour = look.border_color;
  if (look.font_family) o.font_name = *look.font_family;
  if (look.font_size) o.font_size = *look.font_size;
  o.font_weight = look.font_weight;
  o.text_transform = look.text_transform;
  o.outline_width = look.outline_width;
  o.letter_spacing = look.letter_spacing;
  o.highlight_box_colour = look.highlight_box_color;
  o.gradient_start_colour = look.gradient_start_color;
  o.gradient_end_colour = look.gradient_end_color;
  o.pop_direction = look.pop_direction.value_or("up");
  return o;
}

// `pieces`: the pieces of `current`'s picture, when it is kept in pieces;
// only the pieces that show a caption are then burned. Returns the pieces of
// the picture `current` holds afterwards (nullopt: not in pieces).
std::optional<std::vector<r::PicturePiece>> captions_pass(const RenderRun& run, fs::path& current,
                                                          std::optional<std::vector<r::PicturePiece>> pieces) {
  if (!run.model.captions) return pieces;
  _print("  [cyan]captions[/cyan] burning word-pop subtitles…");
  const fs::path pieces_list = run.work / "captioned.pieces.json";
  try {
    const auto& l = run.lists;
    const auto windows = caption_voice_windows(l.types, l.durations, l.transitions_out, l.transitions_in);
    const auto narration = authored_narration_segments(run.model, run.work);
    const CaptionLook look = caption_look(run.model);
    const std::string key = _caption_master_cache_key(current, narration_json(narration), windows, look);
    const fs::path source = current;
    const fs::path document = captions::caption_document_path(run.work / "captioned.master.mkv");
    std::optional<std::vector<r::PicturePiece>> made;
    run_pass(
        run.work, {"captioned.master.mkv", ".caption_master_cache_key"}, key, run.options.skip_existing, current,
        [&] {
          _print("  [dim]skip captions (cached)[/dim]");
          made = r::read_picture_pieces(pieces_list, key);
        },
        [&](const fs::path& temporary) {
          r::remove_quietly(pieces_list);
          std::optional<captions::PieceBurn> by_pieces;
          std::vector<r::PicturePiece> burned;
          if (pieces) {
            const int height = _parse_resolution(run.model.output_resolution).second;
            // Without words the picture stays as it was.
            burned = *pieces;
            by_pieces = captions::PieceBurn{*pieces, run.work / "caption_pieces",
                                            _master_video_encode(_intermediate_pix_fmt(height)), &burned};
          }
          captions::add_authored_captions(source, temporary, narration, caption_options(look, windows),
                                          by_pieces ? &*by_pieces : nullptr);
          // The burn writes its document beside the temporary file; it
          // belongs beside the published one.
          const fs::path written = captions::caption_document_path(temporary);
          std::error_code ec;
          if (fs::exists(written, ec)) fs::rename(written, document);
          if (by_pieces) made = burned;
        });
    if (made && current == run.work / "captioned.master.mkv") r::write_picture_pieces(pieces_list, *made, key);
    return made;
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]captions skipped[/yellow]: ") + e.what());
    return pieces;
  }
}

void post_pass(const RenderRun& run, fs::path& current) {
  const auto& m = run.model;
  if (!(m.upscale > 1.0 || m.interpolate_fps > 0)) return;
  _print("  [cyan]post[/cyan] GPU enhance (upscale/interpolate)…");
  try {
    const std::optional<double> factor = m.upscale > 1.0 ? std::optional<double>(m.upscale) : std::nullopt;
    const std::optional<int> fps = m.interpolate_fps > 0 ? std::optional<int>(m.interpolate_fps) : std::nullopt;
    namespace post = server::music::video_post;
    const PostCapability capability{post::upscale_available(), post::interpolate_available()};
    const std::string key = _post_master_cache_key(current, m.upscale, fps, m.output_resolution, capability);
    const fs::path source = current;
    run_pass(
        run.work, {"post.master.mkv", ".post_master_cache_key"}, key, run.options.skip_existing, current,
        [] {
          _phase("post", "cached");
          _print("  [dim]skip post (cached)[/dim]");
        },
        [&](const fs::path& temporary) { post::enhance_video(source, temporary, factor, fps); });
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]post skipped[/yellow]: ") + e.what());
  }
}

void mastering_pass(const RenderRun& run, fs::path& current, const SoundMadeAhead& ahead) {
  try {
    const auto m = mastering_of(run);
    if (!m) return;
    _phase("mastering");
    const std::string key = _final_mastering_cache_key(current, m->resolved);
    const fs::path source = current;
    run_pass(
        run.work, {"mastered.master.mkv", ".final_mastering_cache_key"}, key, run.options.skip_existing, current,
        [] { _print("  [dim]skip mastering (cached)[/dim]"); },
        [&](const fs::path& temporary) {
          // An edit of the picture alone leaves the sound to master as it
          // was: the last mastered sound goes under the new picture. So does
          // the sound this render mastered while the picture was joined.
          const auto sound = kept_mastered_sound(run, source, *m);
          if (sound && (run.options.skip_existing || ahead.mastered) &&
              copy_with_kept_sound(*sound, source, temporary)) {
            _print(ahead.mastered ? "  [cyan]mastering[/cyan] final-mix loudness…"
                                  : "  [dim]skip mastering (cached)[/dim]");
            return;
          }
          _print("  [cyan]mastering[/cyan] final-mix loudness…");
          // A plain copy is not a mastered file: no claim, and the chain
          // goes on from the unmastered master.
          if (!r::_apply_final_mastering(source, temporary, m->settings))
            throw base::Error("the master has no audio to master or ffmpeg failed; kept unmastered");
          if (sound) keep_sound(*sound, temporary);
        });
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]mastering skipped[/yellow]: ") + e.what());
  }
}

// The preview of `master` into `destination`: from the assembly's preview
// picture when `picture` is given (only the sound is encoded), else by
// encoding the master again.
void render_preview_into(const fs::path& master, const std::optional<fs::path>& picture,
                         const fs::path& destination) {
  try {
    if (picture) {
      r::FFmpegAssemblyExecutor().render_preview_from(*picture, master, destination);
    } else {
      r::FFmpegAssemblyExecutor().render_preview(master, destination);
    }
  } catch (const r::FFmpegRenderFailed& e) {
    throw base::Error("Preview derivation failed (exit " + std::to_string(e.returncode()) + ")");
  }
}

// The preview of the delivered master `master` (the chain's last master,
// in the work folder), delivered into `folder` as `output`.
// `picture_is_assembly`: the master's picture is the assembly's, untouched
// by any pass after it. Returns the picture that the output now carries as
// a stream copy; nullopt when the preview was reused or encoded whole.
// `pieces`: the pieces of the master's picture, when it is kept in pieces;
// the preview's picture is then encoded piece by piece, each piece kept for
// the next render.
std::optional<fs::path> preview_pass(const RenderRun& run, const fs::path& master, const base::HeldFolder& folder,
                                     const fs::path& output, const Assembled& assembly, bool picture_is_assembly,
                                     const std::optional<std::vector<r::PicturePiece>>& pieces,
                                     const SoundMadeAhead& ahead) {
  _phase("preview");
  const std::string key = _preview_cache_key(master, run.model.output_resolution);
  const fs::path preview = run.work / "final.preview.mp4";
  const fs::path sidecar = run.work / ".final_preview_cache_key";
  if (run.options.skip_existing && r::artifact_is_reusable(preview, sidecar, key)) {
    deliver(run, preview, folder, output);
    _print("  [dim]skip preview (cached)[/dim]");
    return std::nullopt;
  }
  std::optional<fs::path> picture;
  if (picture_is_assembly &&
      r::artifact_is_reusable(run.work / kAssembledPreview, run.work / kAssembledPreviewSidecar, assembly.key)) {
    picture = run.work / kAssembledPreview;
  } else if (pieces) {
    try {
      const fs::path joined = run.work / "pieces.preview.mp4";
      r::encode_picture_pieces(*pieces, r::PREVIEW_VIDEO_ENCODE(), run.work / "preview_pieces", joined);
      picture = joined;
    } catch (const std::exception& e) {
      _print(std::string("  [yellow]preview pieces skipped[/yellow]: ") + e.what());
    }
  }
  r::publish_rendered(preview, sidecar, key, [&](const fs::path& temporary) {
    // Over the assembly's picture only the sound is encoded: the last
    // preview's, when the master's sound is the one it came from.
    std::optional<KeptSound> sound;
    if (picture) sound = kept_preview_sound(run, master);
    if (sound && (run.options.skip_existing || ahead.previewed) &&
        copy_with_kept_sound(*sound, *picture, temporary, {"-movflags", "+faststart"}))
      return;
    render_preview_into(master, picture, temporary);
    if (sound) keep_sound(*sound, temporary);
  });
  if (r::is_complete_artifact(preview)) {
    deliver(run, preview, folder, output);
    return picture;
  }
  // Once more, unclaimed, beside the claimed file, and delivered from there.
  const fs::path temporary = r::temporary_sibling(preview);
  try {
    render_preview_into(master, picture, temporary);
    deliver(run, temporary, folder, output);
  } catch (...) {
    r::remove_quietly(temporary);
    throw;
  }
  r::remove_quietly(temporary);
  return picture;
}

// The output checks' black-frames detector over the assembly's preview
// picture, started as soon as that picture is final, when the preview is
// to carry it as a stream copy: it then runs beside mastering and the
// preview's sound encode, which use one core each, instead of after them.
// Only a fresh assembly starts it: a reused one leaves the preview, and so
// its checks, reused too.
std::unique_ptr<BlackStretchesAhead> black_stretches_ahead(const RenderRun& run, const Assembled& assembly) {
  const fs::path picture = run.work / kAssembledPreview;
  if (assembly.cached || picture_changes_after_assembly(run) ||
      !r::artifact_is_reusable(picture, run.work / kAssembledPreviewSidecar, assembly.key))
    return nullptr;
  return std::make_unique<BlackStretchesAhead>(picture);
}

// Hands the detector's stretches to the output checks of `output` when the
// output carries the very picture it measured; best effort, since the
// checks detect for themselves without them.
void hand_over_black_stretches(BlackStretchesAhead* ahead, const std::optional<fs::path>& copied,
                               const fs::path& output, const RenderRun& run) {
  if (!ahead || copied != run.work / kAssembledPreview) return;
  try {
    ahead->record_for(output, run.work);
  } catch (const std::exception&) {
  }
}

void transcript_pass(const RenderRun& run, const base::HeldFolder& folder, const fs::path& transcript) {
  try {
    // The narration the captions burn: each clip timed by the speech this
    // render made, so the first render after a new voice-over is timed by
    // its real length, not the authored one its measure replaces later.
    const auto segments = authored_narration_segments(run.model, run.work);
    std::vector<TranscriptItem> items;
    for (const auto& s : segments) items.push_back({s.start, s.duration, s.text});
    const json narration = narration_json(segments);
    if (items.empty()) {
      folder.remove(transcript.filename().string());
      _print("  transcript: not applicable (no narration effects)");
      return;
    }
    const std::string timing = r::_scene_cache_key(
        json{{"output_resolution", run.model.output_resolution}, {"narration_timing", narration}});
    const std::string key = _transcript_cache_key(narration, timing);
    const fs::path file = run.work / "transcript.srt";
    const fs::path sidecar = run.work / ".transcript_cache_key";
    if (r::artifact_is_reusable(file, sidecar, key)) {
      deliver(run, file, folder, transcript);
      _print("  [dim]skip transcript (cached)[/dim]");
      return;
    }
    r::remove_quietly(sidecar);  // never the old claim over the new file
    if (write_srt(file, items) && r::is_complete_artifact(file)) {
      r::write_sidecar_key(sidecar, key);
      deliver(run, file, folder, transcript);
      _print_path("  transcript → ", transcript.string());
    }
  } catch (const std::exception& e) {
    _print(std::string("  [yellow]transcript skipped[/yellow]: ") + e.what());
  }
}

}  // namespace

void clear_join_pieces(const fs::path& work) {
  // A render that reuses nothing trusts no kept piece either.
  std::error_code ec;
  fs::remove_all(work / kJoinPieces, ec);
}

void join_pieces_ahead(const RenderRun& run, const SegmentLists& prefix, const std::function<bool()>& stop) {
  const RenderRun part{run.options, run.model, run.project_id, run.work, prefix, {}, std::nullopt};
  // As the assembly will ask for them, but silent and without the sound,
  // which no piece holds.
  const AssemblyArgs args = assembly_args(part, {});
  AssemblyOptions options = assembly_options(args);
  options.logger = nullptr;
  options.edge_fades = edge_windows(part, true);
  options.piece_store = run.work / kJoinPieces;
  if (!picture_changes_after_assembly(run)) options.preview_video = run.work / kAssembledPreview;
  encode_pieces_ahead(args.segments, options, stop);
}

fs::path run_full_road(const RenderRun& run) {
  const fs::path output =
      run.options.output ? fs::path(*run.options.output) : _default_output(run.model.project);
  // Held from before the first file is delivered: every delivered file goes
  // into this folder, whatever its path leads to by the time it is written.
  const base::HeldFolder folder = delivery_folder(run.options, output);
  const DeliveredFiles delivered = delivered_files(output);

  SoundMadeAhead sound_ahead;
  const Assembled assembly = assembly_pass(run, delivered.master, sound_ahead);
  auto black_ahead = black_stretches_ahead(run, assembly);
  // The chain's masters stay in the work folder; only the last is delivered.
  const fs::path assembled = run.work / "assembled.master.mkv";
  fs::path current = assembled;
  // The assembly's picture is kept in the join's pieces; the effects pass
  // hands on the pieces of the picture it leaves.
  auto pieces = effects_pass(run, current, assembly.cached,
                             r::read_picture_pieces(run.work / kAssembledPieces, assembly.key));
  pieces = captions_pass(run, current, pieces);
  const fs::path before_post = current;
  post_pass(run, current);
  if (current != before_post) pieces.reset();
  // Mastering copies the picture; every pass before it that produced a file
  // moved the current master away from the assembly.
  const bool picture_is_assembly = current == assembled && !picture_changes_after_assembly(run);
  mastering_pass(run, current, sound_ahead);
  deliver(run, current, folder, delivered.master);
  const auto copied_picture =
      preview_pass(run, current, folder, output, assembly, picture_is_assembly, pieces, sound_ahead);
  _print_path("\n[bold green]Done[/bold green] → ", output.string());
  transcript_pass(run, folder, delivered.transcript);
  hand_over_black_stretches(black_ahead.get(), copied_picture, output, run);
  return output;
}

}  // namespace marketing::detail
