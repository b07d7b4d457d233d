// The render's roads through the effects track: the effects pass of the full
// road (reused under its key when every clip's artifact is current), the
// effects-only road over an earlier assembly, and the single-effect road of
// `--only-effect`.
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "marketing/assembly.h"
#include "marketing/console.h"
#include "marketing/effects_composite.h"
#include "marketing/effects_compositing.h"
#include "marketing/pip_card.h"
#include "marketing/pipeline.h"
#include "marketing/pipeline_internal.h"
#include "marketing/scene_renderers.h"
#include "domain/rendering/cache_keys.h"
#include "domain/rendering/publication.h"
#include "domain/rendering/render_context.h"
#include "marketing/speech.h"

namespace marketing::detail {

namespace r = domain::rendering;

namespace {

constexpr const char* kEffectsFile = "effects.master.mkv";
constexpr const char* kEffectsSidecar = ".effects_comp_cache_key";
// Holds the composite's key when the composite kept the assembly's picture.
constexpr const char* kEffectsPictureKept = ".effects_picture_kept";
// The composite's picture pieces, listed under the composite's key, and the
// folder that keeps the pieces it drew on.
constexpr const char* kEffectsPieces = "effects.pieces.json";
constexpr const char* kEffectsPieceStore = "effects_pieces";

std::string resolution_of(const MarketingScript& model) {
  return model.output_resolution.empty() ? std::string("1920x1080") : model.output_resolution;
}

// A claim's key, trimmed; empty when it cannot be read.
std::string claim_text(const fs::path& sidecar) {
  try {
    const auto text = base::read_text(sidecar);
    return text ? base::trim(*text) : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

bool cached(const fs::path& artifact, const fs::path& sidecar, const std::string& key) {
  return r::resolve_cache_decision(artifact, sidecar, key).state() == r::CacheDecisionState::cached;
}

bool all_current(const RenderRun& run, const std::string& resolution) {
  const auto& m = run.model;
  for (const auto& clip : m.effects_tracks)
    if (!_effect_artifact_is_current_for_composite(clip, run.work, resolution, run.project_id, m.voice, m.source))
      return false;
  return true;
}

// The bed under the voices: the music file at the model's level, else the
// first usable track's source at its own.
std::pair<std::optional<fs::path>, int> voice_bed(const RenderRun& run) {
  if (run.music) return {run.music, run.model.music_volume_db};
  for (const auto& track : run.model.audio_tracks) {
    auto source = track.source;
    if (source == std::optional<std::string>("generated") && track.fallback_source) source = track.fallback_source;
    std::error_code ec;
    if (source && !source->empty() && fs::is_regular_file(*source, ec)) return {fs::path(*source), track.volume_db};
  }
  return {std::nullopt, run.model.music_volume_db};
}

void print_each(const std::vector<EffectClip>& clips, const std::string& mark) {
  for (const auto& clip : clips) _print("  " + mark + " " + clip.id);
}

}  // namespace

Pieces effects_pass(const RenderRun& run, fs::path& current, bool assembly_cached, const Pieces& assembled) {
  const auto& m = run.model;
  if (m.effects_tracks.empty() || !has_stage(run.options.stages, "effects")) return assembled;
  const std::string resolution = resolution_of(m);
  // The assembly's key signs its fades too: they are burned in as it joins.
  const std::string upstream = claim_text(run.work / ".assembly_cache_key");
  const auto [bed, bed_db] = voice_bed(run);

  for (const auto& clip : m.effects_tracks)
    if (clip.kind == "voiceover" &&
        !_effect_artifact_is_current_for_composite(clip, run.work, resolution, run.project_id, m.voice, m.source))
      render_voiceover_audio(clip, run.work, m.voice, run.project_id);

  const std::string key = _effects_composite_cache_key(m.effects_tracks, run.work, upstream, bed, bed_db);
  const fs::path file = run.work / kEffectsFile;
  const fs::path sidecar = run.work / kEffectsSidecar;
  const fs::path pieces_list = run.work / kEffectsPieces;
  const bool reuse =
      run.options.skip_existing && assembly_cached && all_current(run, resolution) && cached(file, sidecar, key);
  if (reuse) {
    current = file;
    _print("  [dim]skip effects compositing (cached)[/dim]");
    print_each(m.effects_tracks, "[dim]skip (cached)[/dim]");
    if (claim_text(run.work / kEffectsPictureKept) == key) return assembled;
    return r::read_picture_pieces(pieces_list, key);
  }
  _print("  [cyan]effects[/cyan] compositing effect tracks…");
  r::remove_quietly(run.work / kEffectsPictureKept);
  r::remove_quietly(pieces_list);
  // Over a picture kept in pieces, only the pieces a drawn clip spans are
  // composited again.
  std::optional<PieceComposite> by_pieces;
  std::vector<r::PicturePiece> composited;
  if (assembled) {
    const int height = _parse_resolution(resolution).second;
    by_pieces = PieceComposite{*assembled, run.work / kEffectsPieceStore,
                               _master_video_encode(_intermediate_pix_fmt(height)), &composited};
  }
  // Compositing rewrites the file it gets: a copy of the current master,
  // never a pass file of the chain, which then becomes the pass file.
  const fs::path working = r::temporary_sibling(file);
  bool kept = false;
  try {
    r::publish_copy(current, working);
    kept = _composite_effects_tracks(working, m.effects_tracks, run.work, resolution, m.voice, m.source, true,
                                     run.options.skip_existing, run.verified_talking_heads, bed, bed_db,
                                     run.project_id, {}, by_pieces ? &*by_pieces : nullptr);
    // The old claim goes before the file it claimed is replaced.
    r::remove_quietly(sidecar);
    r::promote_artifact(working, file);
  } catch (...) {
    r::remove_quietly(working);
    throw;
  }
  current = file;
  // The clips' artifacts are part of the key and most are made by the pass
  // itself: the claim is keyed on what the pass actually used.
  const std::string used = _effects_composite_cache_key(m.effects_tracks, run.work, upstream, bed, bed_db);
  r::write_sidecar_key(sidecar, used);
  print_each(m.effects_tracks, "[green]done[/green]");
  if (kept) {
    r::write_sidecar_key(run.work / kEffectsPictureKept, used);
    return assembled;
  }
  if (composited.empty()) return std::nullopt;
  r::write_picture_pieces(pieces_list, composited, used);
  return composited;
}

fs::path run_effects_only_road(const RenderRun& run) {
  const auto& m = run.model;
  const fs::path output = run.options.output ? fs::path(*run.options.output) : _default_output(m.project);
  const base::HeldFolder folder = delivery_folder(run.options, output);
  const fs::path base = run.work / "assembled.master.mkv";
  if (!fs::exists(base))
    throw base::Error("Effects-only render requires an existing assembled video at: " + base.string() +
                      "\nRun a full render first to produce the base video.");
  const std::string resolution = resolution_of(m);
  const std::optional<fs::path> bed = run.options.music ? std::optional<fs::path>(*run.options.music) : std::nullopt;
  const std::string upstream = claim_text(run.work / ".assembly_cache_key");
  const std::string key = _effects_composite_cache_key(m.effects_tracks, run.work, upstream, bed, m.music_volume_db);
  const fs::path file = run.work / kEffectsFile;
  if (run.options.skip_existing && all_current(run, resolution) && cached(file, run.work / kEffectsSidecar, key)) {
    deliver(run, file, folder, output);
    _print("  [dim]skip effects compositing (cached)[/dim]");
  } else {
    _print("  [cyan]effects[/cyan] compositing effect tracks…");
    const fs::path working = run.work / "effects_only.master.mkv";
    r::publish_copy(base, working);
    _composite_effects_tracks(working, m.effects_tracks, run.work, resolution, m.voice, m.source, true,
                              run.options.skip_existing, {}, std::nullopt, m.music_volume_db, run.project_id);
    deliver(run, working, folder, output);
  }
  _print_path("\n[bold green]Done[/bold green] → ", output.string());
  return output;
}

void run_single_effect_road(const MarketingScript& model, const EffectClip& clip, const fs::path& work,
                            const std::string& project_id, const std::string& project_line) {
  const std::string resolution = resolution_of(model);
  const EffectLog console = [](const std::string& line) { _print(line); };
  const std::string& id = clip.id;
  const std::string target = clip.composition.value_or(id);
  if (clip.kind == "talking_head_pip" && !clip.source_scene) {
    _print("⚠️  PIP effect '" + id + "' has no text to lipsync from — cannot render");
    return;
  }
  _print(project_line);
  _print("start " + id);
  if (clip.kind == "hyperframes") {
    _print("  [cyan]effects[/cyan] resolving hyperframes composition " + target);
    if (!render_hyperframes_effect(clip, work, false, console)) {
      _print("⚠️  Effect '" + id + "' has no finished HyperFrames render — render it in the HyperFrames editor first");
      return;
    }
  } else if (clip.kind == "lower_third") {
    _print("  [cyan]effects[/cyan] rendering lower_third " + id);
    if (!render_lower_third_effect(clip, work, false, console, resolution)) {
      _print("⚠️  Effect '" + id + "' has no title set — nothing to render");
      return;
    }
  } else if (clip.kind == "talking_head_pip") {
    _print("  [cyan]pip[/cyan] rendering talking head for effect " + id);
    const fs::path segment = render_talking_head(*clip.source_scene, work, model.voice, model.source, false);
    render_talking_head_pip_artifact(clip, work, r::_talking_head_master(segment), resolution, false, console,
                                     project_id);
  } else {
    _print("  [cyan]effects[/cyan] rendering composition " + target);
    if (!render_composition_effect(clip, work, false, console)) {
      _print("⚠️  Effect '" + id + "' has no resolvable composition — nothing to render");
      return;
    }
  }
  _print("  [green]done[/green] " + id);
}

}  // namespace marketing::detail
