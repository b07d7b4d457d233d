// The music library: tracks with search, their tags (genre and mood),
// duration and versions; uploads with progress; one track opened beside the
// list with its player, edits, takes, stems, arrangement and mastering.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { navigate, pathOf } from "../../lib/router.js";
import { clock } from "../../lib/format.js";
import { EmptyState } from "../../components/empty.js";
import { FilePicker } from "../../components/file_picker.js";
import { TrackPanel } from "./track.js";

// Whether `track` matches every word of `query` in its name, tags or prompt.
export function matches(track, query) {
  const text = [track.name, track.genre, track.mood, track.prompt, track.preset_name].join(" ").toLowerCase();
  return query.toLowerCase().split(/\s+/).filter(Boolean).every((word) => text.includes(word));
}

const tagsOf = (t) => [t.genre, t.mood].filter((x) => x && x.trim());

function NewTrack({ onMade }) {
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const make = async (e) => {
    e.preventDefault();
    setError("");
    try {
      const made = await api.post("/api/music", { name: name.trim() || "Untitled Track", prompt: "", duration: 18 });
      setName("");
      onMade(made);
    } catch (err) {
      setError(err.message);
    }
  };
  return html`<form class="row" onSubmit=${make}>
    <input type="text" id="new-track-name" aria-label="New track name" placeholder="New track to generate" value=${name}
      onInput=${(e) => setName(e.currentTarget.value)} />
    <button type="submit" id="new-track">New track</button>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
  </form>`;
}

export function MusicView({ params }) {
  const [tracks, setTracks] = useState(null);
  const [error, setError] = useState("");
  const [query, setQuery] = useState("");
  const selected = params && params[0];

  const load = () => api.get("/api/music").then((list) => (setTracks(list), setError("")), (e) => setError(e.message));
  useEffect(() => {
    load();
  }, []);
  const open = (id) => navigate(pathOf("music", id));
  const shown = (tracks || []).filter((t) => matches(t, query));

  return html`<div class="view music">
    <div class="row between">
      <h2>Music</h2>
      <${FilePicker} id="music-upload" label="Upload audio" accept="audio/*,.mkv,.webm" multiple=${true}
        upload=${(file, progress) => api.upload("/api/music/upload", file, progress, "audio")}
        onUploaded=${(made) => load().then(() => open(made.id))} />
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    <div class="music-layout">
      <section class="panel music-list">
        <input type="search" id="music-search" aria-label="Search tracks" placeholder="Search name, tags, prompt"
          value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} />
        <${NewTrack} onMade=${(made) => load().then(() => open(made.id))} />
        ${tracks === null
          ? html`<p class="muted">Loading…</p>`
          : tracks.length === 0
          ? html`<${EmptyState} id="music-empty" title="No music yet.">Upload an audio file or make a new track and generate a take.<//>`
          : html`<ul class="plain-list" id="tracks" aria-label="Tracks">${shown.map(
              (t) => html`<li key=${t.id} data-id=${t.id} class=${t.id === selected ? "active" : ""}>
                <button type="button" class="link grow track-open" aria-current=${t.id === selected ? "page" : undefined}
                  onClick=${() => open(t.id)}>
                  <strong class="track-name">${t.name}</strong>
                  <span class="muted"> ${clock(t.duration)} · ${(t.versions || []).length} version${(t.versions || []).length === 1 ? "" : "s"}</span>
                  <br />${tagsOf(t).map((tag) => html`<span class="badge">${tag}</span> `)}
                  <span class=${"track-status " + t.status}>${t.status}</span>
                </button>
              </li>`
            )}</ul>
            ${shown.length === 0 ? html`<p class="muted">No track matches.</p>` : null}`}
      </section>
      ${selected
        ? html`<${TrackPanel} key=${selected} id=${selected} onChanged=${load}
            onDeleted=${() => load().then(() => navigate(pathOf("music")))} />`
        : html`<p class="muted">Choose a track to play and edit it.</p>`}
    </div>
  </div>`;
}
