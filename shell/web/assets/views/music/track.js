// One music track: its player (a ticket URL in an audio element), name,
// tags and generation settings, delete with the engine's reference check,
// a new take with its progress stream and cancel, and its use as a
// project's music bed.
import * as api from "../../lib/api.js";
import { html, useEffect, useRef, useState } from "../../lib/html.js";
import { Link, pathOf } from "../../lib/router.js";
import { confirm, toast, toastError } from "../../lib/notify.js";
import { NumberUnit, TextInput, Checkbox, Select } from "../../components/fields.js";
import { ProgressBar } from "../../components/progress.js";
import { freshId } from "../projects/scene_types.js";
import { Production } from "./production.js";
import { trackPath } from "./paths.js";

const EDITABLE = ["name", "genre", "mood", "prompt", "avoid", "duration", "bpm", "key", "key_mode", "lock_seed"];
// How far a take has come at each stage its stream reports.
const STAGE_PROGRESS = { queued: 0.05, preparing: 0.15, generating: 0.4, finalizing: 0.9, done: 1 };
const STAGE_END = new Set(["done", "error", "cancelled"]);


function Player({ track }) {
  const [src, setSrc] = useState("");
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    setSrc("");
    if (track.file_path)
      api.ticketUrl(`/api/media/audio?path=${encodeURIComponent(track.file_path)}`).then((u) => live && setSrc(u), (e) => setError(e.message));
    return () => {
      live = false;
    };
  }, [track.file_path, track.updated_at]);
  if (!track.file_path) return html`<p class="muted" id="no-audio">No audio yet: generate a take or upload a file.</p>`;
  return html`${src ? html`<audio id="track-audio" aria-label="Track audio" controls preload="metadata" src=${src}></audio>` : null}
    ${error ? html`<p class="error">${error}</p>` : null}`;
}

// A take: POST generate, then the progress stream until done, error or
// cancelled; the stream has no ids, so a reconnect starts it over.
function useTake(id, onEnded) {
  const [take, setTake] = useState(null);
  const stream = useRef(null);
  const follow = () => {
    if (stream.current) stream.current.close();
    setTake({ stage: "queued", message: "Waiting for a worker slot" });
    stream.current = api.openStream(trackPath(id, "stream"), {
      resumable: false,
      onEvent(stage, message) {
        setTake({ stage, message });
        if (!STAGE_END.has(stage)) return false;
        onEnded(stage);
        return true;
      },
      onFailure(error) {
        setTake({ stage: "error", message: error.message });
        onEnded("error");
      },
    });
  };
  useEffect(() => () => stream.current && stream.current.close(), []);
  return [take, follow];
}

function UseAsBed({ track }) {
  const [projects, setProjects] = useState([]);
  const [choice, setChoice] = useState("");
  const [done, setDone] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.get("/api/projects").then((list) => setProjects(list.map((p) => p.meta || p)), toastError);
  }, []);
  const use = async () => {
    setBusy(true);
    try {
      const project = await api.get(api.projectPath(choice));
      const id = freshId(project, "music");
      const bed = { id, music_track_id: track.id, volume_db: -18, fade_in: 0, fade_out: 2 };
      await api.put(api.projectPath(choice), { audio_tracks: [...(project.audio_tracks || []), bed] });
      await api.post(trackPath(track.id, "projects", choice));
      setDone({ project: choice, name: project.meta.name, bed: id });
    } catch (error) {
      toastError(error);
    }
    setBusy(false);
  };
  return html`<section class="panel" id="use-as-bed">
    <h3>Use as a music bed</h3>
    <div class="row">
      <${Select} label="Project" name="bed-project" value=${choice} empty="Choose a project" onChange=${(v) => setChoice(v || "")}
        options=${projects.map((p) => ({ value: p.id, label: p.name || p.id }))} />
      <button type="button" id="use-as-bed-add" disabled=${!choice || busy} onClick=${use}>Add to project</button>
    </div>
    ${done ? html`<p id="bed-added">Added to ${done.name} as ${done.bed}. <${Link} href=${pathOf("projects", done.project)} id="bed-project-link">Open the project<//></p>` : null}
  </section>`;
}

export function TrackPanel({ id, onChanged, onDeleted }) {
  const [track, setTrack] = useState(null);
  const [draft, setDraft] = useState({});
  const [error, setError] = useState("");
  const [linked, setLinked] = useState(null);
  const load = () => api.get(trackPath(id)).then((t) => (setTrack(t), setError("")), (e) => setError(e.message));
  const [take, follow] = useTake(id, (stage) => {
    load();
    onChanged();
    if (stage === "done") toast("The new take is ready.");
  });
  useEffect(() => {
    load().then(() => {});
  }, [id]);
  // A take already running (opened again, another window) is followed.
  useEffect(() => {
    if (track && track.status === "generating" && !take) follow();
  }, [track && track.status]);

  if (!track) return html`<section class="panel track-panel">${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="muted">Loading…</p>`}</section>`;

  const value = (k) => (k in draft ? draft[k] : track[k]);
  const set = (k) => (v) => setDraft((d) => ({ ...d, [k]: v }));
  const dirty = Object.keys(draft).length > 0;
  const save = async () => {
    try {
      setTrack(await api.put(trackPath(id), draft));
      setDraft({});
      onChanged();
      return true;
    } catch (e) {
      toastError(e);
      return false;
    }
  };
  const generate = async () => {
    if (dirty && !(await save())) return;
    try {
      await api.post(trackPath(id, "generate"));
      setTrack((t) => ({ ...t, status: "generating" }));
      follow();
    } catch (e) {
      toastError(e);
    }
  };
  const cancel = () => api.post(trackPath(id, "cancel")).catch(toastError);
  const remove = async (force = false) => {
    if (!force && !(await confirm({ title: `Delete ${track.name}?`, message: "The track and its audio files are deleted.", confirmLabel: "Delete", danger: true }))) return;
    try {
      await api.del(trackPath(id) + (force ? "?force=true" : ""));
      onDeleted();
    } catch (e) {
      if (e.status === 409 && e.detail && e.detail.linked_projects) setLinked({ projects: e.detail.linked_projects });
      else toastError(e);
    }
  };
  const removeEverywhere = async () => {
    const names = linked.projects.map((p) => p.name);
    if (!(await confirm({ title: `Delete ${track.name} everywhere?`, message: "It is removed from these projects' music:", details: names, confirmLabel: "Delete everywhere", danger: true }))) return;
    // Each project drops its beds on the track first, so none is left
    // naming a track that no longer exists.
    try {
      for (const p of linked.projects) await api.del(trackPath(id, "projects", p.id));
    } catch (e) {
      toastError(e);
      return;
    }
    remove(true);
  };
  const generating = track.status === "generating" || (take && !STAGE_END.has(take.stage));

  return html`<div class="track-panel" data-id=${track.id}>
    <section class="panel" id="track">
      <div class="row between">
        <h3 id="track-title">${track.name}</h3>
        <span class=${"track-status " + track.status} id="track-status">${track.status}${track.error ? `: ${track.error}` : ""}</span>
      </div>
      <${Player} track=${track} />
      <div class="grid3">
        <${TextInput} label="Name" name="name" value=${value("name")} onChange=${set("name")} />
        <${TextInput} label="Genre" name="genre" value=${value("genre")} onChange=${set("genre")} />
        <${TextInput} label="Mood" name="mood" value=${value("mood")} onChange=${set("mood")} />
        <${NumberUnit} label="Length" name="duration" unit="s" min="1" max="300" value=${value("duration")} onChange=${set("duration")}
          hint="Takes longer than the continuation threshold are continued from their own opening." />
        <${NumberUnit} label="Tempo" name="bpm" unit="bpm" integer value=${value("bpm")} onChange=${set("bpm")} />
        <${TextInput} label="Key" name="key" value=${value("key")} onChange=${set("key")} />
        <${Select} label="Mode" name="key_mode" value=${value("key_mode")} empty="None" options=${["major", "minor"]} onChange=${set("key_mode")} />
        <${Checkbox} label=${`Keep the seed${track.seed ? ` (${track.seed})` : ""}`} name="lock_seed" checked=${value("lock_seed")} onChange=${set("lock_seed")} />
      </div>
      <${TextInput} label="Prompt" name="prompt" multiline value=${value("prompt")} onChange=${set("prompt")} />
      <${TextInput} label="Avoid" name="avoid" value=${value("avoid")} onChange=${set("avoid")} />
      <div class="row">
        <button type="button" class="primary" id="track-save" disabled=${!dirty} onClick=${save}>Save</button>
        <button type="button" id="track-generate" disabled=${generating} onClick=${generate}>Generate a take</button>
        <button type="button" id="track-cancel" disabled=${!generating} onClick=${cancel}>Cancel take</button>
        <button type="button" class="danger" id="track-delete" onClick=${() => remove(false)}>Delete</button>
      </div>
      ${take
        ? html`<div id="take" data-stage=${take.stage}>
            <${ProgressBar} id="take-progress" value=${STAGE_PROGRESS[take.stage]} label=${`${take.stage}: ${take.message}`} />
          </div>`
        : null}
      ${linked
        ? html`<div class="banner" id="delete-refused" role="alert">
            <p>${track.name} is music in ${linked.projects.length === 1 ? "this project" : "these projects"}, so it was not deleted.
              "Delete everywhere" takes it out of ${linked.projects.length === 1 ? "the project" : "each of them"}, then deletes it.</p>
            <ul>${linked.projects.map((p) => html`<li><${Link} href=${pathOf("projects", p.id)}>${p.name}<//>${p.rendering ? " (rendering)" : ""}</li>`)}</ul>
            <button type="button" class="danger" id="track-delete-force" onClick=${removeEverywhere}>Delete everywhere</button>
            <button type="button" onClick=${() => setLinked(null)}>Keep it</button>
          </div>`
        : null}
    </section>
    <${Production} track=${track} onTrack=${(t) => (setTrack(t), onChanged())} reload=${() => load().then(onChanged)} />
    <${UseAsBed} track=${track} />
  </div>`;
}
