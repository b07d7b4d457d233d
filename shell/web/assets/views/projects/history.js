// The project's render history: every take with its thumbnail, playable,
// labelled, downloadable and deletable.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { seconds as fmtSeconds, when, bytes, fileNameOf } from "../../lib/format.js";
import { EmptyState } from "../../components/empty.js";
import { SaveButton } from "../../components/save_button.js";
import { useEngineImage } from "../../lib/engine_image.js";

function Thumb({ path, name }) {
  const src = useEngineImage(path);
  return src ? html`<img class="thumb" src=${src} alt=${`Thumbnail of ${name}`} />` : html`<span class="thumb none"></span>`;
}

// A take without a label of its own is named by its place among the takes
// and the time it was made: "Take 2 · 14:07".
function takeName(take, number) {
  if (take.label) return take.label;
  const value = take.created_at;
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  const time = Number.isNaN(date.getTime()) ? "" : date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hour12: false });
  return `Take ${number}${time ? " · " + time : ""}`;
}

function Take({ projectId, projectName, take, number, playing, onPlay, onChanged }) {
  const path = (...rest) => api.projectPath(projectId, "renders", take.id, ...rest);
  const [editing, setEditing] = useState(false);
  const [label, setLabel] = useState(take.label || "");
  const [src, setSrc] = useState("");
  useEffect(() => {
    if (playing) api.ticketUrl(path("video")).then(setSrc).catch(toastError);
  }, [playing]);
  const saveLabel = async (e) => {
    e.preventDefault();
    try {
      await api.patch(path(), { label: label.trim() || null });
      setEditing(false);
      onChanged();
    } catch (error) {
      toastError(error);
    }
  };
  const remove = async () => {
    const ok = await confirm({
      title: "Delete this take?",
      message: `${takeName(take, number)} and its files are deleted.`,
      confirmLabel: "Delete take",
      danger: true,
    });
    if (!ok) return;
    try {
      await api.del(path());
      onChanged();
    } catch (error) {
      toastError(error);
    }
  };
  // Saved under the project's and the take's names, as the list shows them.
  const file = fileNameOf(`${projectName} ${takeName(take, number)}`, `${projectId}-${take.id}`);
  const failed = take.status && take.status !== "done";
  return html`<li class="take" data-id=${take.id}>
    <div class="row">
      ${failed ? html`<span class="thumb none"></span>` : html`<${Thumb} path=${path("thumbnail")} name=${takeName(take, number)} />`}
      <div class="take-info">
        ${editing
          ? html`<form class="row" onSubmit=${saveLabel}>
              <input class="take-label-input" aria-label="Label" value=${label} onInput=${(e) => setLabel(e.currentTarget.value)} />
              <button type="submit" class="take-label-save">Save</button></form>`
          : html`<strong class="take-label" title=${take.id}>${takeName(take, number)}</strong>`}
        <span class="muted">${when(take.created_at)} · ${fmtSeconds(take.duration_sec, 1)} ${take.resolution || ""} ${bytes(take.size_bytes)}
          ${failed ? html` · <span class="error">${take.status}${take.error ? ": " + take.error : ""}</span>` : null}</span>
      </div>
      <div class="row take-actions">
        ${failed ? null : html`<button type="button" class="take-play" onClick=${onPlay}>Play</button>`}
        <button type="button" class="take-label-edit" onClick=${() => setEditing(!editing)}>Label</button>
        ${take.has_master
          ? html`<${SaveButton} class="take-master" label="Master" save=${() => api.download(path("master"), `${file}.master.mkv`)} />`
          : null}
        <button type="button" class="take-delete danger" onClick=${remove}>Delete</button>
      </div>
    </div>
    ${playing && src ? html`<video class="take-video" id="take-video" controls autoplay src=${src} aria-label=${`Video of ${takeName(take, number)}`}></video>` : null}
  </li>`;
}

export function HistoryPanel({ projectId, projectName, version }) {
  const [takes, setTakes] = useState(null);
  const [error, setError] = useState("");
  const [playing, setPlaying] = useState(null);
  const [reload, setReload] = useState(0);
  // A finished render is archived just after its stream ends: after a new
  // render, look again for a while until its take shows.
  useEffect(() => {
    let live = true;
    const before = takes ? takes.length : 0;
    (async () => {
      for (let attempt = 0; live && attempt < (version ? 20 : 1); attempt++) {
        try {
          const list = await api.get(api.projectPath(projectId, "renders"));
          if (!live) return;
          setTakes(list);
          setError("");
          if (!version || list.length > before) return;
        } catch (e) {
          if (live) setError(e.message);
          return;
        }
        await new Promise((r) => setTimeout(r, 500));
      }
    })();
    return () => {
      live = false;
    };
  }, [projectId, version]);
  useEffect(() => {
    if (reload) api.get(api.projectPath(projectId, "renders")).then(setTakes).catch((e) => setError(e.message));
  }, [reload]);
  return html`<section class="panel" id="history">
    <h3>History</h3>
    ${error ? html`<p class="error">${error}</p>` : null}
    ${takes && takes.length
      ? html`<ul class="takes" id="takes">${takes.map(
          (t, i) => html`<${Take} key=${t.id} projectId=${projectId} projectName=${projectName} take=${t} number=${takes.length - i} playing=${playing === t.id}
            onPlay=${() => setPlaying(t.id)} onChanged=${() => setReload((n) => n + 1)} />`
        )}</ul>`
      : takes
        ? html`<${EmptyState} id="no-takes" title="No renders yet.">Each finished render is kept here as a take.<//>`
        : null}
  </section>`;
}
