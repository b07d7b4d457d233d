// The scene list: add a scene of any type, edit its fields with the control
// its type needs, reorder by dragging or with Alt+Up/Down, duplicate,
// delete and preview one scene.
import { Component, html, useRef, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { seconds as fmtSeconds } from "../../lib/format.js";
import { Checkbox, ColorInput, NumberUnit, Select, TextInput } from "../../components/fields.js";
import { EmptyState } from "../../components/empty.js";
import { SCENE_TYPES, TRANSITIONS, formatTransition, freshId, parseTransition, sceneName } from "./scene_types.js";
import { errorFor } from "./editor_store.js";
import { ASSET_DRAG, fits } from "./assets.js";
import { catalog, names } from "./catalog.js";

function move(list, from, to) {
  if (to < 0 || to >= list.length || from === to) return list;
  const next = list.slice();
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// The value a field edit leaves on the scene: a blank required field is
// removed, so the engine names what is missing.
function withField(scene, spec, value) {
  const next = { ...scene };
  const blank = value === null || value === undefined || value === "";
  if (blank && spec.required) delete next[spec.name];
  else if (blank && spec.nullable) next[spec.name] = null;
  else next[spec.name] = value;
  if (spec.name === "path" || spec.name === "asset_id") delete next.duration_source;
  return next;
}

// A file of the project's assets; one dragged from the asset bin and
// dropped here is chosen when it is of a kind the field takes.
function AssetSelect({ spec, value, onChange, error, assets }) {
  const [over, setOver] = useState(false);
  const available = assets.names.value.filter((n) => fits(n, spec.accept));
  const current = value ? String(value).split(/[\\/]/).pop() : "";
  const options = available.map((n) => ({ value: n, label: n }));
  if (current && !available.includes(current)) options.unshift({ value: current, label: `${current} (not in assets)` });
  const choose = (name) => onChange(name ? assets.referenceOf(name, spec.fullPath) : null);
  const carries = (e) => [...e.dataTransfer.types].includes(ASSET_DRAG);
  const dragOver = (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    setOver(true);
  };
  const drop = (e) => {
    if (!carries(e)) return;
    e.preventDefault();
    e.stopPropagation();
    setOver(false);
    const name = e.dataTransfer.getData(ASSET_DRAG);
    if (fits(name, spec.accept)) choose(name);
    else toastError(new Error(`${name} cannot be used as ${spec.label.toLowerCase()}: choose ${ACCEPT_WORDS[spec.accept] || "another file"}.`));
  };
  return html`<div class=${over ? "drop-target" : ""} onDragOver=${dragOver} onDragLeave=${() => setOver(false)} onDrop=${drop}>
    <${Select} label=${spec.label} name=${spec.name} value=${current} error=${error}
      empty="Choose a file…" options=${options}
      hint=${available.length ? "Or drag a file here from Assets." : "Upload files under Assets first."}
      onChange=${choose} />
  </div>`;
}

const ACCEPT_WORDS = { image: "an image", audio: "an audio file", media: "a video or an image" };

function SceneField({ spec, scene, onChange, error, assets }) {
  const value = scene[spec.name];
  const props = { label: spec.label, name: spec.name, error, hint: spec.hint };
  switch (spec.kind) {
    case "seconds":
    case "number": {
      const measured = spec.measured && scene.duration_source === "actual";
      return html`<${NumberUnit} ...${props} value=${value} unit=${spec.kind === "seconds" ? "s" : ""} step=${spec.step || 0.1}
        min="0" nullable=${!!spec.nullable} onChange=${onChange}
        hint=${measured ? `Measured from the media: ${fmtSeconds(value)}` : props.hint} />`;
    }
    case "color":
      return html`<${ColorInput} ...${props} value=${value} onChange=${onChange} />`;
    case "choice":
      return html`<${Select} ...${props} value=${value} options=${spec.options} empty=${spec.empty} onChange=${onChange} />`;
    case "check":
      return html`<${Checkbox} label=${spec.label} name=${spec.name} checked=${value} onChange=${onChange} />`;
    case "voice":
    case "face": {
      const list = names(catalog.value && catalog.value[spec.kind === "voice" ? "voices" : "faces"]);
      return html`<${Select} ...${props} value=${value} empty="Project default" onChange=${onChange}
        options=${value && !list.includes(value) ? [value, ...list] : list} />`;
    }
    case "asset":
      return html`<${AssetSelect} spec=${spec} value=${value} onChange=${onChange} error=${error} assets=${assets} />`;
    default:
      return html`<${TextInput} ...${props} value=${value} multiline=${!!spec.multiline} onChange=${onChange} />`;
  }
}

function TransitionField({ scene, onChange, error }) {
  const { name, seconds } = parseTransition(scene.transition_in);
  return html`<div class="transition-field">
    <${Select} label="Transition in" name="transition_in" value=${name} empty="Automatic" error=${error}
      options=${TRANSITIONS.map((t) => ({ value: t, label: t.replace("_", " ") }))}
      onChange=${(n) => onChange(formatTransition(n, seconds))} />
    ${name && name !== "cut"
      ? html`<${NumberUnit} label="Length" name="transition_seconds" unit="s" step="0.1" min="0" value=${seconds}
          onChange=${(s) => onChange(formatTransition(name, s))} />`
      : null}
  </div>`;
}

// The fields of an open scene, with the engine's messages for them.
function SceneFields({ editor, scene, index, assets, errors }) {
  const type = SCENE_TYPES[scene.type];
  const update = (next, name) =>
    editor.setList("scenes", (list) => list.map((s, i) => (i === index ? next : s)), {
      label: `Edit ${sceneName(editor.project.value, scene.id)}`,
      merge: `scenes.${scene.id}.${name}`,
    });
  const setField = (spec) => (value) => update(withField(scene, spec, value), spec.name);
  return html`<div class="scene-fields" role="group" aria-label=${`Scene ${index + 1} settings`}>
    ${(type ? type.fields : []).map(
      (spec) => html`<${SceneField} key=${spec.name} spec=${spec} scene=${scene} assets=${assets}
        error=${errorFor(errors, "scenes", scene.id, spec.name)} onChange=${setField(spec)} />`
    )}
    ${type && !type.noTiming
      ? html`<${TransitionField} scene=${scene} error=${errorFor(errors, "scenes", scene.id, "transition_in")}
          onChange=${(v) => update({ ...scene, transition_in: v }, "transition_in")} />`
      : null}
  </div>`;
}

// The cards drawn while a long project opens: a screenful and more.
const FIRST_SCREEN = 24;

// Two overlapping sheets, drawn rather than set as a character: the fonts a
// desktop has (Inter, DejaVu) lack the usual "copy" signs and would show a
// missing-glyph box. Made per row: a vnode is not put in two places.
const duplicateIcon = () => html`<svg class="glyph" viewBox="0 0 16 16" aria-hidden="true" focusable="false" fill="none"
  stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><rect x="5.5" y="5.5" width="8.5" height="8.5" rx="1.5" /><path d="M10.5 3.5V3a1 1 0 0 0-1-1H3a1 1 0 0 0-1 1v6.5a1 1 0 0 0 1 1h.5" /></svg>`;

// One scene's row. Its buttons name their action (data-action); the list
// handles clicks, keys and drags for all rows at once, so a long project
// costs one set of listeners, and a row re-renders only when its own props
// change.
class SceneCard extends Component {
  shouldComponentUpdate(next) {
    for (const key in next) if (next[key] !== this.props[key]) return true;
    return false;
  }
  render({ editor, scene, index, count, assets, open, errors }) {
    const type = SCENE_TYPES[scene.type];
    const label = type ? type.label : scene.type;
    return html`<li class=${"scene" + (index >= FIRST_SCREEN ? " later" : "") + (open ? " open" : "") + (errors ? " invalid" : "")}
        data-id=${scene.id} data-type=${scene.type}
        data-index=${index} draggable="true">
      <div class="scene-head" tabindex="0" aria-label=${`Scene ${index + 1}: ${label}`}>
        <span class="grip" aria-hidden="true">⋮⋮</span>
        <button type="button" class="link scene-toggle" data-action="toggle" aria-expanded=${open}>
          <span class="scene-type">${label}</span>
          <span class="scene-summary">${(type && type.summary(scene)) || ""}</span>
        </button>
        <span class="scene-duration muted">${type && type.noTiming ? "" : fmtSeconds(scene.duration, 1)}</span>
        <span class="scene-actions">
          <button type="button" class="icon move-up" data-action="up" title="Move up (Alt+↑)" aria-label=${`Move scene ${index + 1} up`}
            disabled=${index === 0}>↑</button>
          <button type="button" class="icon move-down" data-action="down" title="Move down (Alt+↓)" aria-label=${`Move scene ${index + 1} down`}
            disabled=${index === count - 1}>↓</button>
          <button type="button" class="icon scene-preview" data-action="preview" title="Preview this scene" aria-label=${`Preview scene ${index + 1}`}
            disabled=${type && type.noTiming}>▶</button>
          <button type="button" class="icon scene-duplicate" data-action="duplicate" title="Duplicate" aria-label=${`Duplicate scene ${index + 1}`}>${duplicateIcon()}</button>
          <button type="button" class="icon scene-delete" data-action="delete" title="Delete" aria-label=${`Delete scene ${index + 1}`}>✕</button>
        </span>
      </div>
      ${open ? html`<${SceneFields} editor=${editor} scene=${scene} index=${index} assets=${assets} errors=${errors || {}} />` : null}
    </li>`;
  }
}

export function SceneList({ editor, assets, onPreview, firstScreen = false }) {
  const project = editor.project.value;
  const scenes = project.scenes || [];
  const drawn = firstScreen ? scenes.slice(0, FIRST_SCREEN) : scenes;
  const errors = editor.shownErrors();
  const [open, setOpen] = useState(() => new Set());
  const [type, setType] = useState("title_card");
  const dragging = useRef(null);
  const toggle = (id) =>
    setOpen((s) => {
      const next = new Set(s);
      next.has(id) ? next.delete(id) : next.add(id);
      return next;
    });
  const add = () => {
    const id = freshId(project, type);
    // Another scene added: the earlier new ones had their chance.
    for (const earlier of editor.fresh.value) editor.markFresh(earlier, false);
    editor.markFresh(id, true);
    editor.setList("scenes", (list) => [...list, { type, id, ...SCENE_TYPES[type].fresh(project) }], { label: "Add scene" });
    setOpen((s) => new Set([...s, id]));
  };
  const moveTo = (from, to) => editor.setList("scenes", (list) => move(list, from, to), { label: "Move scene" });
  const focusHead = (id) =>
    requestAnimationFrame(() => {
      const head = document.querySelector(`#scenes [data-id="${CSS.escape(id)}"] .scene-head`);
      if (head) head.focus();
    });
  const remove = async (scene) => {
    const t = SCENE_TYPES[scene.type];
    const ok = await confirm({
      title: "Delete this scene?",
      message: `${t ? t.label : scene.type} "${(t && t.summary(scene)) || scene.id}" is removed from the project.`,
      confirmLabel: "Delete scene",
      danger: true,
    });
    if (ok) editor.setList("scenes", (list) => list.filter((s) => s.id !== scene.id), { label: "Delete scene" });
  };
  const actions = {
    toggle: (scene) => {
      editor.markFresh(scene.id, false);
      toggle(scene.id);
    },
    up: (scene, i) => moveTo(i, i - 1),
    down: (scene, i) => moveTo(i, i + 1),
    preview: (scene) => onPreview(scene.id),
    duplicate: (scene, i) =>
      editor.setList("scenes", (list) => [...list.slice(0, i + 1), { ...scene, id: freshId(editor.project.value, scene.type) }, ...list.slice(i + 1)],
        { label: "Duplicate scene" }),
    delete: (scene) => remove(scene),
  };
  // Focus leaving a new scene it had been in: its refusals show from now.
  const left = (e) => {
    const li = e.target.closest("li.scene");
    if (!li || (e.relatedTarget && li.contains(e.relatedTarget))) return;
    if (editor.fresh.value.has(li.dataset.id)) editor.markFresh(li.dataset.id, false);
  };
  const rowOf = (e) => {
    const li = e.target.closest("li.scene");
    return li ? Number(li.dataset.index) : -1;
  };
  const click = (e) => {
    const button = e.target.closest("[data-action]");
    const i = rowOf(e);
    if (!button || i < 0 || !button.closest(".scene-head")) return;
    actions[button.dataset.action](scenes[i], i);
  };
  const keys = (e) => {
    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown") || !e.target.classList.contains("scene-head")) return;
    const i = rowOf(e);
    e.preventDefault();
    moveTo(i, i + (e.key === "ArrowUp" ? -1 : 1));
    focusHead(scenes[i].id);
  };
  const drag = {
    start: (e) => {
      dragging.current = rowOf(e);
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", String(dragging.current));
    },
    over: (e) => {
      if (dragging.current !== null) e.preventDefault();
    },
    drop: (e) => {
      e.preventDefault();
      const to = rowOf(e);
      if (dragging.current !== null && to >= 0) moveTo(dragging.current, to);
      dragging.current = null;
    },
    end: () => {
      dragging.current = null;
    },
  };
  // The engine's messages per scene; a scene it refused stays open.
  const errorsOf = {};
  for (const key of Object.keys(errors)) {
    const [list, id] = key.split(".");
    if (list === "scenes") errorsOf[id] = errors;
  }
  return html`<section class="panel" id="scene-editor">
    <div class="row between">
      <h3>Scenes</h3>
      <div class="row">
        <select id="new-scene-type" aria-label="Scene type" value=${type} onChange=${(e) => setType(e.currentTarget.value)}>
          ${Object.entries(SCENE_TYPES).map(([value, t]) => html`<option value=${value}>${t.label}</option>`)}
        </select>
        <button type="button" id="add-scene" onClick=${add}>Add scene</button>
      </div>
    </div>
    ${scenes.length
      ? html`<ol class="scenes" id="scenes" aria-label="Scene list" onClick=${click} onKeyDown=${keys} onFocusOut=${left}
            onDragStart=${drag.start} onDragOver=${drag.over} onDrop=${drag.drop} onDragEnd=${drag.end}>
          ${drawn.map(
            (scene, index) => html`<${SceneCard} key=${scene.id} editor=${editor} scene=${scene} index=${index} count=${scenes.length}
              assets=${assets} open=${open.has(scene.id) || !!errorsOf[scene.id]} errors=${errorsOf[scene.id] || null} />`
          )}
        </ol>`
      : html`<${EmptyState} id="no-scenes" title="No scenes yet.">Choose a scene type and add the first scene.<//>`}
  </section>`;
}
