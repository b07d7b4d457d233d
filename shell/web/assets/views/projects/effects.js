// The effects lane's clips: voice-over and picture-in-picture presenter
// clips added at a time, their text, timing and voice edited, deleted.
import { html } from "../../lib/html.js";
import { confirm } from "../../lib/notify.js";
import { speechSeconds } from "../../lib/format.js";
import { NumberUnit, Select, TextInput } from "../../components/fields.js";
import { errorFor } from "./editor_store.js";
import { freshId } from "./scene_types.js";
import { catalog, names, secondsPerChar } from "./catalog.js";
import { movedClip } from "./timeline.js";

const KINDS = [
  { value: "voiceover", label: "Voice-over" },
  { value: "talking_head_pip", label: "Presenter (picture-in-picture)" },
];

export function EffectsPanel({ editor, selected, onSelect }) {
  const project = editor.project.value;
  const clips = (project.effects_tracks || []).filter((c) => c.kind === "voiceover" || c.kind === "talking_head_pip");
  const errors = editor.errors.value;
  const clip = clips.find((c) => c.id === selected) || null;
  const update = (next) =>
    editor.setList("effects_tracks", (list) => list.map((c) => (c.id === next.id ? next : c)), {
      label: "Edit clip",
      merge: `effects_tracks.${next.id}`,
    });

  const add = (kind) => {
    const id = freshId(project, kind === "voiceover" ? "vo" : "presenter");
    const text = "";
    editor.setList("effects_tracks", (list) => [...list, { id, kind, start: 0, duration: 2, text }], { label: "Add clip" });
    onSelect(id);
  };
  // New text sets the clip's estimated length until a render measures it.
  const setText = (text) => {
    const estimate = Math.max(1, speechSeconds(text, secondsPerChar(clip.voice || project.voice)));
    update({ ...clip, text, duration: clip.duration_source === "actual" && clip.locked ? clip.duration : estimate, duration_source: "estimated" });
  };
  const remove = async () => {
    const ok = await confirm({ title: "Delete this clip?", message: clip.text || clip.id, confirmLabel: "Delete clip", danger: true });
    if (!ok) return;
    editor.setList("effects_tracks", (list) => list.filter((c) => c.id !== clip.id), { label: "Delete clip" });
    onSelect(null);
  };
  const voices = names(catalog.value && catalog.value.voices);
  const profiles = names(catalog.value && catalog.value.avatar_profiles);
  const err = (field) => clip && errorFor(errors, "effects_tracks", clip.id, field);
  return html`<section class="panel" id="effects">
    <div class="row between">
      <h3>Voice-over and presenter clips</h3>
      <div class="row">
        ${KINDS.map((k) => html`<button type="button" id=${"add-" + k.value} onClick=${() => add(k.value)}>Add ${k.label.toLowerCase()}</button>`)}
      </div>
    </div>
    ${clips.length
      ? html`<ul class="clip-list">${clips.map(
          (c) => html`<li data-id=${c.id} class=${c.id === selected ? "selected" : ""}>
            <button type="button" class="link" onClick=${() => onSelect(c.id)}>${c.kind === "voiceover" ? "Voice-over" : "Presenter"} at ${c.start.toFixed(1)} s</button>
            <span class="muted">${c.text}</span></li>`
        )}</ul>`
      : html`<p class="muted">No clips. A voice-over speaks over the scenes; a presenter clip shows the avatar in a corner.</p>`}
    ${clip
      ? html`<div class="clip-editor" id="clip-editor" data-id=${clip.id}>
          <${TextInput} label="Spoken text" name="text" multiline value=${clip.text} onChange=${setText} error=${err("text")} />
          <div class="grid3">
            <${NumberUnit} label="Start" name="start" unit="s" min="0" value=${clip.start} error=${err("start")}
              onChange=${(v) => update(movedClip(clip, v - clip.start))} />
            <${NumberUnit} label="Duration" name="duration" unit="s" min="0" value=${clip.duration} error=${err("duration")}
              onChange=${(v) => update({ ...clip, duration: v })} />
            <${Select} label="Voice" name="voice" value=${clip.voice} empty="Project voice" options=${voices}
              onChange=${(v) => update({ ...clip, voice: v })} />
          </div>
          ${clip.kind === "talking_head_pip"
            ? html`<div class="grid3">
                <${Select} label="Avatar profile" name="avatar_profile" value=${clip.avatar_profile} empty="Project default"
                  options=${profiles} onChange=${(v) => update({ ...clip, avatar_profile: v })} />
                <${NumberUnit} label="Size" name="pip_size" unit="of width" step="0.01" min="0.05" max="1"
                  value=${clip.pip_size ?? 0.22} onChange=${(v) => update({ ...clip, pip_size: v })} />
                <${Select} label="Shape" name="pip_shape" value=${clip.pip_shape || "rect"} options=${["rect", "rounded", "circle"]}
                  onChange=${(v) => update({ ...clip, pip_shape: v })} />
              </div>`
            : null}
          <div class="row end"><button type="button" class="danger" id="clip-delete" onClick=${remove}>Delete clip</button></div>
        </div>`
      : null}
  </section>`;
}
