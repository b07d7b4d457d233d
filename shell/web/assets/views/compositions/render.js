// Rendering a saved composition through its event stream: the log, a bar
// read from the command line's frame counts, stop, re-attach to a running
// render, the final video with its poster (or the last good take when a
// later render failed or was stopped), and the history of takes.
import * as api from "../../lib/api.js";
import { html, useEffect, useRef, useState } from "../../lib/html.js";
import { bytes, relativeLine, when } from "../../lib/format.js";
import { confirm, toastError } from "../../lib/notify.js";
import { ProgressBar } from "../../components/progress.js";
import { useEngineImage } from "../../lib/engine_image.js";
import { compPath } from "./paths.js";

const FRAMES = /(\d+)\s*\/\s*(\d+)\s*(?:frames?)?/i;
const PERCENT = /(\d{1,3}(?:\.\d+)?)\s*%/;

// The share done after `line`, from a percentage or "n/m" frames; never back.
export function progressOf(value, line) {
  let next = null;
  const percent = PERCENT.exec(line);
  if (percent) next = Number(percent[1]) / 100;
  else {
    const frames = FRAMES.exec(line);
    if (frames && Number(frames[2]) > 0) next = Number(frames[1]) / Number(frames[2]);
  }
  return next === null ? value : Math.max(value ?? 0, Math.min(0.99, next));
}

// A video of the engine through a ticket URL (media may come from the engine).
function Video({ path, id, label }) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    let live = true;
    api.ticketUrl(path).then((u) => live && setSrc(u), toastError);
    return () => {
      live = false;
    };
  }, [path]);
  return src ? html`<video id=${id} aria-label=${label} controls preload="metadata" src=${src}></video>` : null;
}

// The poster of the final video, fetched with the token: the window's pages
// may show pictures from their own origin only. None when there is none.
function Poster({ path }) {
  const src = useEngineImage(path);
  return src ? html`<img id="composition-poster" class="poster-img" src=${src} alt="Last frame of the render" />` : null;
}

// What the panel can show of the composition's renders: the final video of a
// finished render, else the newest take that finished well (a later render
// that failed or was stopped leaves no final video), else nothing.
async function lastGoodResult(id) {
  const status = await api.get(compPath(id, "status"));
  if (status.status === "done" && status.output_path) return { final: true };
  const takes = await api.get(compPath(id, "history"));
  const good = takes.find((e) => e.status === "done" && e.output_path);
  return good ? { take: good } : null;
}

function History({ id, version }) {
  const [entries, setEntries] = useState([]);
  const [playing, setPlaying] = useState(null);
  const load = () => api.get(compPath(id, "history")).then(setEntries, () => {});
  useEffect(() => {
    load();
  }, [id, version]);
  const remove = async (entry) => {
    if (!(await confirm({ title: "Delete this take?", message: when(entry.created_at), confirmLabel: "Delete", danger: true }))) return;
    api.del(compPath(id, "history", entry.id)).then(load, toastError);
  };
  if (!entries.length) return null;
  return html`<div id="composition-history">
    <h4>History (${entries.length})</h4>
    <ul class="plain-list">${entries.map(
      (e) => html`<li key=${e.id} data-id=${e.id}>
        <span class="grow">${when(e.created_at)} <span class="muted">${e.error ? e.error
          : [e.duration_sec ? `${e.duration_sec.toFixed(1)} s` : "", e.size_bytes ? bytes(e.size_bytes) : ""].filter(Boolean).join(" · ")}</span></span>
        ${e.output_path ? html`<button type="button" class="link history-play" onClick=${() => setPlaying(e.id)}>Play</button>` : null}
        <button type="button" class="link danger" onClick=${() => remove(e)}>Delete</button>
        ${playing === e.id ? html`<div class="wide"><${Video} id="history-video" label=${`Video of the take of ${when(e.created_at)}`} path=${compPath(id, "history", e.id, "video")} /></div>` : null}
      </li>`
    )}</ul>
  </div>`;
}

export function RenderPanel({ id, beforeRender }) {
  const [state, setState] = useState({ status: "idle", text: "", lines: [], value: null });
  const [done, setDone] = useState(0);
  const [result, setResult] = useState(null);
  const stream = useRef(null);

  const showResult = () => lastGoodResult(id).then(setResult, () => setResult(null));
  // The stream ends a stopped render as it ends a failed one; the status
  // tells them apart: a stop leaves it "idle", a failure "error".
  const ended = async (text) => {
    let stopped = false;
    try {
      stopped = (await api.get(compPath(id, "status"))).status === "idle";
    } catch (e) {
      /* unknown: said as the stream said it */
    }
    setState((s) => (stopped ? { ...s, status: "stopped", text: "Stopped" } : { ...s, status: "error", text }));
    setDone((n) => n + 1);
    showResult();
  };

  const follow = (lastEventId) => {
    if (stream.current) stream.current.close();
    // What the panel showed belongs to the render before: the engine's final
    // video goes with it, and the panel asks again once this one ends.
    setResult(null);
    setState({ status: "running", text: "Starting…", lines: [], value: null });
    const seen = new Set();
    stream.current = api.openStream(compPath(id, "render"), {
      lastEventId,
      onEvent(type, data, eventId) {
        if (type === "log") {
          if (eventId !== undefined && seen.has(eventId)) return false;
          if (eventId !== undefined) seen.add(eventId);
          setState((s) => ({ ...s, text: "Rendering", lines: [...s.lines.slice(-999), data], value: progressOf(s.value, data) }));
          return false;
        }
        if (type === "done") {
          setState((s) => ({ ...s, status: "done", text: "Done", value: 1 }));
          setDone((n) => n + 1);
          showResult();
          return true;
        }
        if (type === "error") {
          ended(data);
          return true;
        }
        return false;
      },
      onFailure(error) {
        setState((s) => ({ ...s, status: "error", text: error.message }));
      },
    });
  };
  useEffect(() => {
    api.get(compPath(id, "status")).then((s) => {
      if (s.status === "rendering") follow(0);
      else showResult();
    }, () => {});
    return () => stream.current && stream.current.close();
  }, [id]);

  const start = async () => {
    if (!(await beforeRender())) return;
    follow(null);
  };
  const stop = () => api.post(compPath(id, "stop")).catch(toastError);
  const running = state.status === "running";
  return html`<section class="panel" id="composition-render">
    <div class="row between"><h3>Render</h3>
      <div class="row">
        <button type="button" class="primary" id="composition-render-start" disabled=${running} onClick=${start}>Render</button>
        <button type="button" id="composition-render-stop" disabled=${!running} onClick=${stop}>Stop</button>
      </div></div>
    ${state.status !== "idle"
      ? html`<p id="composition-render-status" class=${state.status === "error" ? "error" : "muted"}>${state.text}</p>
        ${state.status === "running" || state.status === "done"
          ? html`<${ProgressBar} id="composition-render-progress" value=${state.value ?? undefined} label=${state.status === "done" ? "Done" : "Rendering"} />` : null}
        <details class="log"><summary>Log (${state.lines.length} lines)</summary>
          <div class="console">${state.lines.map((l, i) => html`<div key=${i}>${relativeLine(l)}</div>`)}</div></details>`
      : null}
    ${result && !running
      ? result.final
        ? html`<div class="result row" key=${done}>
            <${Video} id="composition-video" label="Latest render" path=${compPath(id, "video")} />
            <${Poster} path=${compPath(id, "thumbnail")} />
          </div>`
        : html`<div class="result" key=${`take-${result.take.id}`}>
            <p class="muted">Last good render, ${when(result.take.created_at)}</p>
            <${Video} id="composition-video" label="Last good render" path=${compPath(id, "history", result.take.id, "video")} />
          </div>`
      : null}
    <${History} id=${id} version=${done} />
  </section>`;
}
