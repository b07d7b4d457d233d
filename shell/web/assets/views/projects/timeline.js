// The timeline as the engine lays it out (GET /timeline, never re-derived
// here): scenes as wide as they last, the crossfades and gaps between them,
// chapter markers, the effects lane (drag or arrow keys move a clip) and the
// audio tracks, with the total length always shown. A playhead follows the
// editor's monitor; a click on the strip seeks it. Below the strip: undo
// and redo of the timeline revisions and the narration-fit preview and apply.
import * as api from "../../lib/api.js";
import { html, useEffect, useLayoutEffect, useRef, useState } from "../../lib/html.js";
import { seconds as fmtSeconds, when } from "../../lib/format.js";
import { toastError } from "../../lib/notify.js";
import { SCENE_TYPES, parseTransition } from "./scene_types.js";
import { trackName } from "./audio.js";

const PX_PER_SECOND = 48;

// The start a clip moved by `delta` takes, with its anchor's offset moved by
// the same amount so the anchor (the truth) agrees.
export function movedClip(clip, delta) {
  const start = Math.max(0, Math.round((clip.start + delta) * 1000) / 1000);
  const moved = { ...clip, start };
  if (clip.anchor) moved.anchor = { ...clip.anchor, offset: Math.round(((clip.anchor.offset || 0) + (start - clip.start)) * 1000) / 1000 };
  return moved;
}

// A transition under the name the user chose for the scene it leads into
// (the engine lays "wipe" out as its "wipeleft", "crossfade" as "fade");
// an automatic one under the engine's name.
function boundaryName(boundary, next) {
  const chosen = next ? parseTransition(next.transition_in).name : "";
  return chosen && chosen !== "cut" ? chosen.replace(/_/g, " ") : boundary.transition;
}

// Asks for the layout as the project is opened, beside the project itself,
// so that the strip does not wait for the project before it asks; `asked`
// is the request already on its way, if any.
export function prefetchTimeline(editor, asked = null) {
  editor.timelineAhead = asked || api.get(api.projectPath(editor.id, "timeline"));
  editor.timelineAhead.catch(() => {});
}

function useTimeline(editor) {
  const [layout, setLayout] = useState(null);
  const [error, setError] = useState("");
  const revision = editor.revision.value;
  // Before the first paint: a layout already here is drawn in the same frame.
  useLayoutEffect(() => {
    let live = true;
    // The layout asked for at the opening serves the project as first loaded.
    const ahead = revision === 1 ? editor.timelineAhead : null;
    editor.timelineAhead = null;
    (ahead || api.get(api.projectPath(editor.id, "timeline")))
      .then((t) => live && (setLayout(t), setError("")))
      .catch((e) => live && setError(e.message));
    return () => {
      live = false;
    };
  }, [editor, revision]);
  return [layout, error];
}

// The monitor's time on the timeline (a scene preview plays from its
// scene's start); null when the monitor shows nothing.
function playheadSeconds(monitor, starts) {
  const time = monitor && monitor.time.value;
  if (!time) return null;
  return (time.scene ? starts[time.scene] ?? 0 : 0) + time.seconds;
}

// The ruler is also the playhead's slider: arrow keys move it by a second.
function Ruler({ total, monitor, starts }) {
  const step = total > 600 ? 60 : total > 120 ? 10 : total > 30 ? 5 : 1;
  const ticks = [];
  for (let t = 0; t <= total + 1e-9; t += step) ticks.push(t);
  const at = playheadSeconds(monitor, starts);
  const key = (e) => {
    const by = { ArrowLeft: -1, ArrowRight: 1, Home: -Infinity, End: Infinity }[e.key];
    if (by === undefined) return;
    e.preventDefault();
    monitor.seek(Math.min(total, Math.max(0, (at || 0) + by)), starts);
  };
  return html`<div class="lane ruler" role="slider" tabindex="0" aria-label="Playhead" aria-valuemin="0" aria-valuemax=${total}
      aria-valuenow=${at ?? 0} aria-valuetext=${fmtSeconds(at ?? 0)} onKeyDown=${key}>${ticks.map(
    (t) => html`<span class="tick" style=${`left:${t * PX_PER_SECOND}px`}>${t}s</span>`
  )}</div>`;
}

function Playhead({ monitor, starts }) {
  const at = playheadSeconds(monitor, starts);
  return at === null ? null : html`<div class="playhead" style=${`left:${at * PX_PER_SECOND}px`} aria-hidden="true"></div>`;
}

function PlayheadTime({ monitor, starts }) {
  const at = playheadSeconds(monitor, starts);
  return at === null ? null : html`<span class="muted" id="playhead-time">Playhead ${at.toFixed(2)} s</span>`;
}

function ClipBlock({ editor, clip, layoutClip, selected, onSelect }) {
  const drag = useRef(null);
  const commitMove = (delta) => {
    if (!delta) return;
    editor.setList("effects_tracks", (list) => list.map((c) => (c.id === clip.id ? movedClip(c, delta) : c)), { label: "Move clip" });
  };
  const down = (e) => {
    onSelect(clip.id);
    drag.current = { x: e.clientX, moved: 0 };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const moveEvent = (e) => {
    if (!drag.current) return;
    drag.current.moved = e.clientX - drag.current.x;
    e.currentTarget.style.transform = `translateX(${drag.current.moved}px)`;
  };
  const up = (e) => {
    if (!drag.current) return;
    const delta = Math.round((drag.current.moved / PX_PER_SECOND) * 10) / 10;
    e.currentTarget.style.transform = "";
    drag.current = null;
    commitMove(delta);
  };
  const key = (e) => {
    const step = e.shiftKey ? 1 : 0.1;
    if (e.key === "ArrowLeft") commitMove(-step);
    else if (e.key === "ArrowRight") commitMove(step);
    else return;
    e.preventDefault();
  };
  const start = layoutClip ? layoutClip.start : clip.start;
  const duration = layoutClip ? layoutClip.duration : clip.duration;
  return html`<div class=${"block clip " + clip.kind + (selected ? " selected" : "")} data-id=${clip.id} tabindex="0"
      role="button" aria-label=${`${clip.kind} clip at ${start.toFixed(1)} s`} title="Drag, or use ← →, to move"
      style=${`left:${start * PX_PER_SECOND}px;width:${Math.max(duration * PX_PER_SECOND, 6)}px`}
      onPointerDown=${down} onPointerMove=${moveEvent} onPointerUp=${up} onKeyDown=${key}>
    <span>${clip.kind === "voiceover" ? "Voice-over" : clip.kind === "talking_head_pip" ? "Presenter" : clip.kind}${clip.text ? ": " + clip.text : ""}</span>
  </div>`;
}

export function TimelineStrip({ editor, monitor, selectedClip, onSelectClip, onDrawn }) {
  const [layout, error] = useTimeline(editor);
  // Told once the strip (or its failure) is on the screen: a task queued in
  // the animation frame that draws it runs once that frame is painted.
  useLayoutEffect(() => {
    if (!(layout || error) || !onDrawn) return undefined;
    let task = 0;
    const frame = requestAnimationFrame(() => {
      task = setTimeout(onDrawn, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(task);
    };
  }, [layout, error]);
  const project = editor.project.value;
  if (error) return html`<section class="panel" id="timeline"><h3>Timeline</h3><p class="error">${error}</p></section>`;
  if (!layout) return html`<section class="panel" id="timeline"><h3>Timeline</h3><p class="muted">Loading timeline…</p></section>`;
  const total = layout.duration || 0;
  const starts = layout.scene_starts || {};
  const scenes = (project.scenes || []).filter((s) => s.id in starts);
  const segments = scenes.filter((s) => !(SCENE_TYPES[s.type] && SCENE_TYPES[s.type].noTiming));
  const markers = scenes.filter((s) => SCENE_TYPES[s.type] && SCENE_TYPES[s.type].noTiming);
  const width = Math.max(total, 1) * PX_PER_SECOND + 40;
  const clipsById = Object.fromEntries((layout.effects || []).map((c) => [c.id, c]));
  const lengthOf = (scene, i) => {
    if (typeof scene.duration === "number") return scene.duration;
    const next = segments[i + 1];
    return next ? starts[next.id] - starts[scene.id] : total - starts[scene.id];
  };
  // A click on the strip (not on a clip, which it moves) seeks the monitor.
  const seek = (e) => {
    if (!monitor || e.target.closest(".clip")) return;
    const x = e.clientX - e.currentTarget.getBoundingClientRect().left;
    monitor.seek(Math.min(total, Math.max(0, x / PX_PER_SECOND)), starts);
  };
  return html`<section class="panel" id="timeline">
    <div class="row between">
      <h3>Timeline</h3>
      <span class="row"><${PlayheadTime} monitor=${monitor} starts=${starts} /><strong id="total">Total ${(total || 0).toFixed(2)} s</strong></span>
    </div>
    <div class="strip-scroll">
      <div class="strip" style=${`width:${width}px`} onClick=${seek}>
        <${Playhead} monitor=${monitor} starts=${starts} />
        <${Ruler} total=${total} monitor=${monitor} starts=${starts} />
        <div class="lane markers" role="group" aria-label="Chapter markers">
          ${markers.map(
            (m) => html`<span class="marker" data-id=${m.id} style=${`left:${starts[m.id] * PX_PER_SECOND}px`} title=${m.title}>⚑ ${m.title}</span>`
          )}
        </div>
        <div class="lane scenes-lane" role="group" aria-label="Scenes">
          ${((layout.gaps && layout.gaps.video) || []).map(
            ([a, b]) => html`<span class="gap" style=${`left:${a * PX_PER_SECOND}px;width:${(b - a) * PX_PER_SECOND}px`} title=${`Gap ${fmtSeconds(b - a)}`}></span>`
          )}
          ${segments.map(
            (s, i) => html`<div class="block scene-block" data-id=${s.id} data-start=${starts[s.id]}
              style=${`left:${starts[s.id] * PX_PER_SECOND}px;width:${Math.max(lengthOf(s, i) * PX_PER_SECOND, 4)}px`}
              title=${`${SCENE_TYPES[s.type] ? SCENE_TYPES[s.type].label : s.type} · ${fmtSeconds(starts[s.id])}`}>${SCENE_TYPES[s.type] ? SCENE_TYPES[s.type].label : s.type}</div>`
          )}
          ${(layout.boundaries || []).map((b, i) => {
            const next = segments[i + 1];
            if (!next || !(b.duration > 0)) return null;
            const name = boundaryName(b, next);
            return html`<span class="boundary" style=${`left:${starts[next.id] * PX_PER_SECOND}px;width:${b.duration * PX_PER_SECOND}px`}
              title=${`${name} ${fmtSeconds(b.duration)}`}>${name}</span>`;
          })}
        </div>
        <div class="lane effects-lane" role="group" aria-label="Effects">
          ${(project.effects_tracks || []).map(
            (clip) => html`<${ClipBlock} key=${clip.id} editor=${editor} clip=${clip} layoutClip=${clipsById[clip.id]}
              selected=${selectedClip === clip.id} onSelect=${onSelectClip} />`
          )}
        </div>
        <div class="lane audio-lane" role="group" aria-label="Audio tracks">
          ${(project.audio_tracks || []).map((t) => {
            const end = typeof t.end_at === "number" ? t.end_at : total;
            return html`<div class="block audio" data-id=${t.id}
              style=${`left:${(t.start_at || 0) * PX_PER_SECOND}px;width:${Math.max((end - (t.start_at || 0)) * PX_PER_SECOND, 6)}px`}>
              <span>♪ ${trackName(t)} ${t.volume_db} dB</span></div>`;
          })}
        </div>
      </div>
    </div>
    <${Revisions} editor=${editor} />
    <${NarrationFit} editor=${editor} />
  </section>`;
}

// Timeline revisions (narration fit, alignment, reflow, baseline), newest
// first, each undoable and redoable.
function Revisions({ editor }) {
  const [list, setList] = useState([]);
  const revision = editor.revision.value;
  useEffect(() => {
    api.get(api.projectPath(editor.id, "timeline", "revisions")).then(setList).catch(() => setList([]));
  }, [editor, revision]);
  if (!list.length) return null;
  const restore = async (id, direction) => {
    if (!(await editor.flush())) return;
    try {
      editor.adopt(await api.post(api.projectPath(editor.id, "timeline", "revisions", id, "restore"), { direction }));
    } catch (error) {
      toastError(error);
    }
  };
  return html`<details class="revisions" id="revisions">
    <summary>Timeline history (${list.length})</summary>
    <ul>${list.map(
      (r) => html`<li data-id=${r.id}><span>${String(r.kind).replace(/_/g, " ")}</span> <span class="muted">${when(r.created_at / 1000 || r.created_at)}</span>
        <button type="button" class="undo" onClick=${() => restore(r.id, "undo")}>Undo</button>
        <button type="button" class="redo" onClick=${() => restore(r.id, "redo")}>Redo</button></li>`
    )}</ul>
  </details>`;
}

function changeText(change) {
  const id = change.clip_id || change.id || change.scene_id || "";
  const rest = Object.entries(change)
    .filter(([k, v]) => !["clip_id", "id", "scene_id"].includes(k) && (typeof v === "number" || typeof v === "string"))
    .map(([k, v]) => `${k.replace(/_/g, " ")} ${typeof v === "number" ? Number(v.toFixed(3)) : v}`);
  return `${id}${rest.length ? ": " + rest.join(", ") : ""}`;
}

// Fitting the visuals to the narration: preview what would change, then apply.
function NarrationFit({ editor }) {
  const [preview, setPreview] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    setBusy(true);
    try {
      if (await editor.flush()) setPreview(await api.get(api.projectPath(editor.id, "timing", "narration-fit", "preview")));
    } catch (error) {
      toastError(error);
    }
    setBusy(false);
  };
  const apply = async () => {
    setBusy(true);
    try {
      const answer = await api.post(api.projectPath(editor.id, "timing", "narration-fit", "apply"), {});
      editor.adopt(answer.project, {
        undoable: true,
        label: "Fit visuals to narration",
        revision: answer.revision && answer.revision.id,
      });
      setPreview(null);
    } catch (error) {
      toastError(error);
    }
    setBusy(false);
  };
  return html`<div class="narration-fit" id="narration-fit">
    <button type="button" id="fit-preview" disabled=${busy} onClick=${load}>Fit visuals to narration…</button>
    ${preview
      ? html`<div class="fit-preview">
          <p>${preview.total_changes || 0} change(s), ${preview.total_violations || 0} narration(s) longer than their picture,
            ${preview.total_coverage_gaps || 0} stretch(es) of voice without picture.</p>
          <ul>${(preview.changes || []).slice(0, 50).map((c) => html`<li>${changeText(c)}</li>`)}</ul>
          <div class="row">
            <button type="button" class="primary" id="fit-apply" disabled=${busy || !preview.total_changes} onClick=${apply}>Apply</button>
            <button type="button" onClick=${() => setPreview(null)}>Close</button>
          </div>
        </div>`
      : null}
  </div>`;
}
