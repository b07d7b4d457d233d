// Audio tracks: a music bed from the music library or from an uploaded file,
// its level in dB and its fades. Level, fades and removal go through the
// engine's narrow track routes; adding a track saves the track list.
import * as api from "../../lib/api.js";
import { html, signal, useEffect, useRef, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { NumberUnit, Select } from "../../components/fields.js";
import { FilePicker } from "../../components/file_picker.js";
import { fits } from "./assets.js";
import { freshId } from "./scene_types.js";

const SETTLE_MS = 500;

// The music library's tracks, read once an editor shows the audio panel;
// the timeline names beds by them too.
export const musicLibrary = signal([]);

function useLibrary() {
  useEffect(() => {
    api.get("/api/music").then((list) => (musicLibrary.value = Array.isArray(list) ? list : [])).catch(() => {});
  }, []);
  return musicLibrary.value;
}

// A bed as the user knows it: the library track's name, else the file's.
export function trackName(track, library = musicLibrary.value) {
  if (track.music_track_id) {
    const known = library.find((t) => t.id === track.music_track_id);
    return known && known.name ? known.name : "Library track";
  }
  return String(track.source || "").split(/[\\/]/).pop() || track.id;
}

function TrackRow({ editor, track }) {
  const pending = useRef({});
  // The change on its way to the engine, until its answer is taken in.
  const sending = useRef({});
  const timer = useRef(null);
  const [values, setValues] = useState({ volume_db: track.volume_db, fade_in: track.fade_in, fade_out: track.fade_out });
  // The stored values, under what the user set that is not stored yet: an
  // answer to an earlier change does not put back a value the user has
  // since replaced.
  useEffect(() => setValues({
    volume_db: track.volume_db, fade_in: track.fade_in, fade_out: track.fade_out, ...sending.current, ...pending.current,
  }), [track]);
  const route = (...what) => api.projectPath(editor.id, "audio-tracks", track.id, ...what);

  // One change of level at a time, in the order made: two in flight at once
  // could reach the engine, or come back, in either order, and then an
  // earlier value would win over the last one the user set.
  const queue = useRef(Promise.resolve());
  const send = () => {
    queue.current = queue.current.then(store);
  };
  const store = async () => {
    const change = pending.current;
    if (!Object.keys(change).length) return;
    pending.current = {};
    sending.current = change;
    try {
      if (!(await editor.flush())) {
        // The project's own edits cannot be stored yet (a field to fix, a
        // conflict to settle): the level waits for them instead of being lost.
        pending.current = { ...change, ...pending.current };
        return;
      }
      const step = { undoable: true, label: "Change track level" };
      if ("volume_db" in change) editor.adopt(await api.patch(route("volume"), { volume_db: change.volume_db }), step);
      if ("fade_in" in change || "fade_out" in change) {
        const current = editor.project.value.audio_tracks.find((t) => t.id === track.id) || track;
        editor.adopt(await api.patch(route("fade"), {
          fade_in: change.fade_in ?? current.fade_in, fade_out: change.fade_out ?? current.fade_out,
        }), { ...step, label: "Change track fades" });
      }
    } catch (error) {
      toastError(error);
    } finally {
      sending.current = {};
    }
  };
  // Levels held back by the project's unsaved edits go once those are stored.
  const saveState = editor.status.value;
  useEffect(() => {
    if (saveState === "saved" && Object.keys(pending.current).length) send();
  }, [saveState]);
  const change = (field) => (value) => {
    setValues((v) => ({ ...v, [field]: value }));
    pending.current = { ...pending.current, [field]: value };
    clearTimeout(timer.current);
    timer.current = setTimeout(send, SETTLE_MS);
  };
  const remove = async () => {
    if (!(await confirm({ title: "Remove this track?", message: trackName(track), confirmLabel: "Remove track", danger: true }))) return;
    if (!(await editor.flush())) return;
    try {
      await api.del(route());
      editor.adopt(await api.get(editor.path), { undoable: true, label: "Remove track" });
    } catch (error) {
      toastError(error);
    }
  };
  const source = track.music_track_id ? "From the music library" : "Uploaded file";
  return html`<li class="track" data-id=${track.id}>
    <div class="row between"><strong title=${track.id}>♪ ${trackName(track)}</strong><span class="muted">${source}</span>
      <button type="button" class="icon track-delete" title="Remove" onClick=${remove}>✕</button></div>
    <div class="grid3">
      <${NumberUnit} label="Volume" name="volume_db" unit="dB" integer value=${values.volume_db} onChange=${change("volume_db")} />
      <${NumberUnit} label="Fade in" name="fade_in" unit="s" min="0" value=${values.fade_in} onChange=${change("fade_in")} />
      <${NumberUnit} label="Fade out" name="fade_out" unit="s" min="0" value=${values.fade_out} onChange=${change("fade_out")} />
    </div>
  </li>`;
}

export function AudioPanel({ editor, assets }) {
  const project = editor.project.value;
  const tracks = project.audio_tracks || [];
  const library = useLibrary();
  const [choice, setChoice] = useState("");
  const uploaded = assets.names.value.filter((n) => fits(n, "audio"));

  const addTrack = async (fields) => {
    const id = freshId(project, "music");
    editor.setList("audio_tracks", (list) => [...list, { id, volume_db: -18, fade_in: 0, fade_out: 2, ...fields }], { label: "Add track" });
    await editor.flush();
  };
  const addChoice = async () => {
    if (!choice) return;
    if (choice.startsWith("library:")) {
      const trackId = choice.slice(8);
      await addTrack({ music_track_id: trackId });
      api.post(`/api/music/${encodeURIComponent(trackId)}/projects/${encodeURIComponent(editor.id)}`).catch(toastError);
    } else {
      await addTrack({ source: assets.referenceOf(choice.slice(6), true) });
    }
    setChoice("");
  };
  const options = [
    ...uploaded.map((n) => ({ value: "asset:" + n, label: `Uploaded: ${n}` })),
    ...library.map((t) => ({ value: "library:" + t.id, label: `Library: ${t.name || t.id}` })),
  ];
  return html`<section class="panel" id="audio-tracks">
    <div class="row between"><h3>Music and audio</h3>
      <${FilePicker} id="audio-upload" label="Upload audio" accept="audio/*" multiple=${false}
        upload=${(file, progress) => assets.upload(file, progress)}
        onUploaded=${(answer) => setChoice("asset:" + answer.filename)} />
    </div>
    <div class="row add-track">
      <${Select} label="Music bed" name="bed-source" value=${choice} empty="Choose audio…" options=${options} onChange=${(v) => setChoice(v || "")} />
      <button type="button" id="add-track" disabled=${!choice} onClick=${addChoice}>Add track</button>
    </div>
    ${tracks.length
      ? html`<ul class="tracks">${tracks.map((t) => html`<${TrackRow} key=${t.id} editor=${editor} track=${t} />`)}</ul>`
      : html`<p class="muted">No audio tracks. A music bed plays under the whole video.</p>`}
  </section>`;
}
