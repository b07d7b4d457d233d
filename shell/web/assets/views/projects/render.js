// Rendering a project: start, a progress bar with the stage and percent read
// from the render's events and log, stop, the log behind a disclosure (with
// paths cut to names), re-attaching to a running render when the project is
// opened again, and the downloads of the finished take; the finished video
// and a scene previewed on its own play in the editor's monitor.
import * as api from "../../lib/api.js";
import { html, useEffect, useRef, useState } from "../../lib/html.js";
import { fileNameOf, relativeLine } from "../../lib/format.js";
import { toastError } from "../../lib/notify.js";
import { ProgressBar } from "../../components/progress.js";
import { SaveButton } from "../../components/save_button.js";
import { Select } from "../../components/fields.js";
import { RENDER_PROFILES } from "./presenter.js";
import { projectsVersion } from "./list.js";
import { SCENE_TYPES, sceneName } from "./scene_types.js";
import { catalog, missingVoice } from "./catalog.js";

// The stages of a render in the order they run; the bar moves through them
// and, inside one, by the percentage lines long passes print.
export const STAGES = ["voice", "demo", "screen", "measure", "music", "assemble", "fades", "effects", "captions", "post", "mastering", "preview"];
const STAGE_WORD = new RegExp(`^\\s*(${STAGES.join("|")}|pip|base)\\b`, "i");
const PERCENT = /(\d{1,3})%/;

// Progress after `line` from `state` ({ stage, value }); never moves back.
export function advance(state, { line, phase }) {
  let stage = state.stage;
  let within = 0;
  const word = phase || (line && (STAGE_WORD.exec(line) || [])[1]);
  const named = word ? word.toLowerCase() : null;
  const index = named === "pip" ? STAGES.indexOf("voice") : named === "base" ? STAGES.indexOf("screen") : STAGES.indexOf(named);
  if (index >= 0 && index >= STAGES.indexOf(stage)) stage = STAGES[index];
  if (line && index >= 0 && STAGES[index] === stage) {
    const percent = PERCENT.exec(line);
    if (percent) within = Math.min(100, Number(percent[1])) / 100;
  }
  const at = STAGES.indexOf(stage);
  const value = at < 0 ? state.value : Math.min(0.99, (at + within) / STAGES.length);
  return { stage, value: Math.max(state.value, value) };
}

// What a render step is called on its chip: the scene's type for a scene
// (its own text in the tooltip), else the step's own name.
function nodeName(project, node) {
  // The whole render's own step is the project's, named as the project is.
  if (project.meta && node === project.meta.id) return project.meta.name;
  const scene = (project.scenes || []).find((s) => s.id === node);
  const type = scene && SCENE_TYPES[scene.type];
  if (type) return type.label;
  return String(node).replace(/[_:]+/g, " ");
}

// The warnings of a render's log ("⚠️  ..."), each its first line without
// the sign and the lines it goes on with: a warning that ends with a colon
// names what it found and what to do on the indented lines after it.
export function renderWarnings(lines) {
  const warnings = [];
  let open = null;
  for (const { text } of lines) {
    if (open && /^\s+\S/.test(text)) {
      open.more.push(text.trim());
      continue;
    }
    open = null;
    const line = text.trim();
    if (!line.startsWith("⚠️")) continue;
    const warning = { text: line.replace(/^⚠️\s*/u, ""), more: [] };
    warnings.push(warning);
    if (warning.text.endsWith(":")) open = warning;
  }
  return warnings;
}

const IDLE = { status: "idle", text: "", progress: { stage: "", value: 0 }, lines: [], nodes: {}, output: null };

function useRenderStream(projectId, onFinished) {
  const [state, setState] = useState(IDLE);
  const stream = useRef(null);
  const patch = (fn) => setState((s) => ({ ...s, ...fn(s) }));

  const follow = (path, lastEventId) => {
    if (stream.current) stream.current.close();
    const seen = new Set();
    patch(() => ({ ...IDLE, status: "starting", text: "Starting…" }));
    stream.current = api.openStream(path, {
      lastEventId,
      onEvent(type, data, id) {
        if (type === "queued" || type === "start") patch(() => ({ status: "running", text: data }));
        else if (type === "log") {
          // A re-attach replays lines by id; a line seen once is not shown again.
          if (id !== undefined && seen.has(id)) return false;
          if (id !== undefined) seen.add(id);
          patch((s) => ({ lines: [...s.lines, { id, text: data }], progress: advance(s.progress, { line: data }) }));
        } else if (type === "render-event") {
          let ev;
          try {
            ev = JSON.parse(data);
          } catch (e) {
            return false;
          }
          patch((s) => {
            const progress = ev.event === "phase_started" ? advance(s.progress, { phase: ev.node_id }) : s.progress;
            if (ev.kind === "phase" || !ev.node_id) return { progress };
            const state = { node_reused: "reused", node_completed: "done", node_failed: "failed", node_started: "running" }[ev.event];
            return { progress, nodes: state ? { ...s.nodes, [ev.node_id]: { state, kind: ev.kind } } : s.nodes };
          });
        } else if (type === "done") {
          patch((s) => ({ status: "done", text: "Done", output: data, progress: { stage: "done", value: 1 } }));
          onFinished(true);
          return true;
        } else if (type === "error") {
          patch(() => ({ status: "error", text: data || "The render failed." }));
          onFinished(false);
          return true;
        }
        return false;
      },
      onFailure(error, reconnecting) {
        patch(() => ({ status: "error", text: error.message }));
        if (reconnecting) onFinished(false);
      },
    });
  };
  useEffect(() => () => stream.current && stream.current.close(), []);
  return [state, follow];
}

// The downloads of the latest take: its lossless master, its preview and
// its captions (the transcript), saved under the project's name.
function Downloads({ projectId, projectName, take }) {
  const file = fileNameOf(projectName, projectId);
  const path = (...rest) => api.projectPath(projectId, "renders", take.id, ...rest);
  const transcript = async () => {
    const answer = await api.get(path("captions"));
    return api.saveBlob(new Blob([answer.srt], { type: "text/plain" }), `${file}.srt`);
  };
  return html`<div class="row downloads" data-take=${take.id}>
    <${SaveButton} id="download-master" label="Download master" disabled=${!take.has_master}
      save=${() => api.download(path("master"), `${file}.master.mkv`)} />
    <${SaveButton} id="download-preview" label="Download preview" save=${() => api.download(path("video"), `${file}.mp4`)} />
    <${SaveButton} id="download-transcript" label="Download transcript" disabled=${!take.has_captions} save=${transcript} />
  </div>`;
}

// The newest finished take; with `after` set, waits (a while) for a take
// other than that one, which the engine archives just after a render ends.
async function latestTake(projectId, after) {
  for (let attempt = 0; attempt < (after !== undefined ? 60 : 1); attempt++) {
    const takes = await api.get(api.projectPath(projectId, "renders"));
    const take = takes.find((t) => (t.status || "done") === "done") || null;
    if (after === undefined || (take && take.id !== after)) return take;
    await new Promise((r) => setTimeout(r, 500));
  }
  return null;
}

// The stream says "done" as soon as the render's status is done; the engine
// then finalises it (thumbnail, measured durations written into the project,
// the take archived) and marks the project done. Waits for that, so the
// editor reloads the project with the promoted durations.
async function finalised(projectId) {
  for (let i = 0; i < 240; i++) {
    try {
      const project = await api.get(api.projectPath(projectId));
      if (project.meta.render_status !== "rendering") return;
    } catch (error) {
      return;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

export function RenderPanel({ editor, monitor, copyGate, previewRequest, onRendered }) {
  const id = editor.id;
  const [profile, setProfile] = useState("");
  const [gateMessage, setGateMessage] = useState("");
  const [voiceMessage, setVoiceMessage] = useState("");
  const [outputKey, setOutputKey] = useState(0);
  const [take, setTake] = useState(null);
  // The video shows once the engine has finalised the render, so it is not
  // replaced (and its playback cut) when the finished output is reloaded.
  const [finalising, setFinalising] = useState(false);
  const [state, follow] = useRenderStream(id, async (ok) => {
    if (ok) {
      setFinalising(true);
      await finalised(id);
    }
    projectsVersion.value++;
    await editor.refreshFromEngine();
    if (ok) {
      setOutputKey((k) => k + 1);
      setFinalising(false);
      setTake(await latestTake(id, take ? take.id : null).catch(() => null));
    }
    onRendered(ok);
  });
  const [preview, followPreview] = useRenderStream(id, () => {});

  useEffect(() => {
    latestTake(id).then(setTake).catch(() => {});
  }, [id]);
  // A render already running for this project is followed, not started again.
  useEffect(() => {
    api.get(api.projectPath(id, "status")).then((status) => {
      if (status && status.status === "rendering") follow(api.projectPath(id, "render"), 0);
    }).catch(() => {});
  }, [id]);
  useEffect(() => {
    if (previewRequest) followPreview(api.projectPath(id, "scenes", previewRequest.scene, "preview"), null);
  }, [previewRequest]);

  const start = async () => {
    setGateMessage("");
    setVoiceMessage("");
    if (!(await editor.flush())) {
      toastError(new Error("Save the project before rendering: " + (editor.message.value || "it has unsaved changes.")));
      return;
    }
    const query = new URLSearchParams();
    if (profile) query.set("profile", profile);
    let route = "render";
    if (copyGate) {
      try {
        await api.get(api.projectPath(id, "copy", "rollout-gate"));
      } catch (error) {
        if (error.status === 409) {
          setGateMessage(`This render waits for the copy review: ${error.message} Accept every rewritten line under Copy review, then render again.`);
          return;
        }
        toastError(error);
        return;
      }
      route = "final";
      query.set("require_copy_review", "true");
    }
    // A render without a voice for its lines would fail part-way through.
    const noVoice = missingVoice(editor.project.value, catalog.value);
    setVoiceMessage(noVoice);
    if (noVoice) return;
    const q = query.toString();
    follow(api.projectPath(id, route) + (q ? "?" + q : ""), null);
  };
  const stop = () => api.post(api.projectPath(id, "stop")).catch(toastError);

  // The finished video plays in the monitor at the top of the editor.
  const outputReady = (state.status === "done" && !finalising) || (state.status === "idle" && editor.project.value.meta.render_status === "done");
  useEffect(() => monitor.showRender(outputReady ? outputKey : null), [outputReady, outputKey]);
  useEffect(() => {
    if (preview.status !== "done" || !previewRequest) return;
    const scene = (editor.project.value.scenes || []).find((s) => s.id === previewRequest.scene);
    const type = scene && SCENE_TYPES[scene.type];
    const summary = scene && type ? type.summary(scene) : "";
    monitor.showScene({ id: previewRequest.scene, path: preview.output, label: summary ? `${type.label} "${summary}"` : type ? type.label : previewRequest.scene });
  }, [preview.status, preview.output]);

  const running = state.status === "running" || state.status === "starting";
  const nodes = Object.entries(state.nodes);
  // What a finished render left out (a bed whose music track is gone) is
  // said beside "Done", not only deep in the log.
  const warnings = state.status === "done" ? renderWarnings(state.lines) : [];
  return html`<section class="panel" id="render">
    <div class="row between">
      <h3>Render</h3>
      <div class="row">
        <${Select} label="Render profile" name="profile" value=${profile} empty="Project output size" options=${RENDER_PROFILES}
          onChange=${(v) => setProfile(v || "")} />
        <button type="button" class="primary" id="render-start" disabled=${running} onClick=${start}>Render</button>
        <button type="button" id="render-stop" disabled=${!running} onClick=${stop}>Stop</button>
      </div>
    </div>
    ${gateMessage ? html`<p class="error" id="copy-gate" role="alert">${gateMessage}</p>` : null}
    ${voiceMessage ? html`<p class="error" id="voice-needed" role="alert">${voiceMessage}</p>` : null}
    ${state.status !== "idle"
      ? html`<div class="render-state">
          <p id="render-status" class=${state.status === "error" ? "error" : "muted"}>${state.text}</p>
          <${ProgressBar} id="render-progress" value=${state.progress.value}
            label=${state.status === "done" ? "Done" : state.progress.stage ? `Stage: ${state.progress.stage}` : "Preparing"} />
          ${warnings.length
            ? html`<div class="banner" id="render-warnings" role="status">
                <p>Finished with ${warnings.length === 1 ? "a warning" : `${warnings.length} warnings`}:</p>
                <ul>${warnings.map((w) => html`<li>${w.text}${w.more.map((line) => html`<br />${line}`)}</li>`)}</ul>
              </div>`
            : null}
          ${nodes.length
            ? html`<div class="nodes" id="nodes" role="list" aria-label="Render steps">${nodes.map(
                ([node, n]) => html`<span role="listitem" class=${"node " + n.state} data-node=${node} title=${`${node}${n.kind ? " · " + n.kind : ""}`}>${nodeName(editor.project.value, node)}${n.state === "reused" ? " ↺" : ""}</span>`
              )}</div>
              ${nodes.some(([, n]) => n.state === "reused") ? html`<p class="muted legend">↺ reused from an earlier render, not made again</p>` : null}`
            : null}
          <details class="log" id="render-log">
            <summary>Log (${state.lines.length} lines)</summary>
            <div class="console" id="console" role="log" aria-label="Render log">${state.lines.map((l) => html`<div data-id=${l.id}>${relativeLine(l.text, id)}</div>`)}</div>
          </details>
        </div>`
      : null}
    ${outputReady && take
      ? html`<div class="result">
          <p class="muted">The finished video plays under Preview at the top.</p>
          <${Downloads} projectId=${id} projectName=${editor.project.value.meta.name} take=${take} />
        </div>`
      : null}
    ${preview.status !== "idle"
      ? html`<div class="scene-preview" id="scene-preview">
          <p id="preview-status" class=${preview.status === "error" ? "error" : "muted"}>
            Scene preview${previewRequest ? ` of ${sceneName(editor.project.value, previewRequest.scene)}` : ""}: ${preview.text}</p>
          ${preview.status === "done"
            ? null
            : html`<${ProgressBar} value=${preview.progress.value} label=${preview.progress.stage || "Rendering"} />`}
        </div>`
      : null}
  </section>`;
}
