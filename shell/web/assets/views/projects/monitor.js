// The preview monitor at the top of the editor: the latest render, or a
// scene previewed on its own, in one player beside the scenes. The player's
// time is the playhead the timeline draws, and a click on the timeline seeks
// the player there.
import * as api from "../../lib/api.js";
import { html, signal, useEffect, useRef, useState } from "../../lib/html.js";
import { toastError } from "../../lib/notify.js";

// What the monitor can show and where its player stands. `render` is a key
// that changes with each finished render (null: none to show); `scene` is a
// finished scene preview ({ id, label, path }); `time` is the player's time on
// the project's timeline (null: nothing playing there).
export class Monitor {
  constructor() {
    this.render = signal(null);
    this.scene = signal(null);
    this.showing = signal("render"); // "render" or "scene"
    this.time = signal(null);
    this.video = null; // the player element while shown
    this.pendingSeek = null;
  }

  showRender(key) {
    if (this.render.value === key) return;
    this.render.value = key;
    if (key !== null) this.showing.value = "render";
  }

  showScene(preview) {
    this.scene.value = preview;
    this.showing.value = "scene";
  }

  // The part shown now: "render", "scene" or null.
  current() {
    if (this.showing.value === "scene" && this.scene.value) return "scene";
    if (this.render.value !== null) return "render";
    return this.scene.value ? "scene" : null;
  }

  // Moves the player to `t` seconds of the timeline; `starts` gives where
  // each scene begins. A time outside the scene preview shown switches to the
  // whole render when there is one.
  seek(t, starts) {
    const scene = this.scene.value;
    const offset = scene && starts ? starts[scene.id] ?? 0 : 0;
    if (this.current() === "scene" && t >= offset && (!this.video || !this.video.duration || t <= offset + this.video.duration)) {
      this.place(t - offset);
      return;
    }
    if (this.render.value === null) return;
    if (this.current() !== "render") {
      this.pendingSeek = t;
      this.showing.value = "render";
      return;
    }
    this.place(t);
  }

  place(seconds) {
    const video = this.video;
    if (!video) {
      this.pendingSeek = seconds;
      return;
    }
    const to = Math.max(0, video.duration ? Math.min(seconds, video.duration) : seconds);
    if (video.readyState >= 1) video.currentTime = to;
    else this.pendingSeek = to;
    this.follow();
  }

  // Reads the player's time onto the timeline.
  follow() {
    const video = this.video;
    if (!video) {
      this.time.value = null;
      return;
    }
    const scene = this.current() === "scene" ? this.scene.value : null;
    this.time.value = { seconds: video.currentTime, scene: scene ? scene.id : null };
  }
}

function Player({ monitor, path, id, label }) {
  const [src, setSrc] = useState("");
  const ref = useRef(null);
  useEffect(() => {
    let live = true;
    api.ticketUrl(path).then((u) => live && setSrc(u)).catch(toastError);
    return () => {
      live = false;
    };
  }, [path]);
  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    monitor.video = video;
    let frame = 0;
    // While playing the playhead follows every frame; paused, each seek.
    const tick = () => {
      monitor.follow();
      frame = video.paused ? 0 : requestAnimationFrame(tick);
    };
    const play = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(tick);
    };
    const ready = () => {
      if (monitor.pendingSeek !== null) {
        video.currentTime = Math.min(monitor.pendingSeek, video.duration || monitor.pendingSeek);
        monitor.pendingSeek = null;
      }
      monitor.follow();
    };
    const seen = () => monitor.follow();
    const events = { play, seeked: seen, timeupdate: seen, loadedmetadata: ready };
    for (const [name, fn] of Object.entries(events)) video.addEventListener(name, fn);
    if (video.readyState >= 1) ready();
    return () => {
      cancelAnimationFrame(frame);
      for (const [name, fn] of Object.entries(events)) video.removeEventListener(name, fn);
      if (monitor.video === video) monitor.video = null;
      monitor.time.value = null;
    };
  }, [src]);
  return src
    ? html`<video ref=${ref} id=${id} controls preload="metadata" src=${src} aria-label=${label}></video>`
    : html`<div class="monitor-empty muted">Loading…</div>`;
}

export function MonitorPanel({ monitor, projectId }) {
  const current = monitor.current();
  const render = monitor.render.value;
  const scene = monitor.scene.value;
  return html`<section class="panel monitor" id="monitor" aria-label="Preview monitor">
    <div class="row between">
      <h3>Preview</h3>
      ${render !== null && scene
        ? html`<div class="row monitor-switch">
            <button type="button" aria-pressed=${current === "render"} onClick=${() => (monitor.showing.value = "render")}>Latest render</button>
            <button type="button" aria-pressed=${current === "scene"} onClick=${() => (monitor.showing.value = "scene")}>Scene preview</button>
          </div>`
        : null}
    </div>
    ${current === "render"
      ? html`<${Player} key=${"render-" + render} monitor=${monitor} id="output" label="Latest render"
          path=${api.projectPath(projectId, "output")} />`
      : current === "scene"
        ? html`<p class="muted monitor-caption">Scene preview: ${scene.label}</p>
            <${Player} key=${"scene-" + scene.path} monitor=${monitor} id="preview-video" label=${`Scene preview: ${scene.label}`}
              path=${"/api/projects/files?path=" + encodeURIComponent(scene.path)} />`
        : html`<div class="monitor-empty muted">Render the project, or preview a scene with ▶, to watch it here.</div>`}
  </section>`;
}
