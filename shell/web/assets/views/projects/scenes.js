// The scene list: add a scene of any type, edit its fields with the control
// its type needs, reorder by dragging or with Alt+Up/Down, duplicate,
// delete and preview one scene.
import { html, useState } from "../../lib/html.js";
import { confirm } from "../../lib/notify.js";
import { seconds as fmtSeconds } from "../../lib/format.js";
import { Checkbox, ColorInput, NumberUnit, Select, TextInput } from "../../components/fields.js";
import { EmptyState } from "../../components/empty.js";
import { SCENE_TYPES, TRANSITIONS, formatTransition, freshId, parseTransition } from "./scene_types.js";
import { errorFor } from "./editor_store.js";
import { fits } from "./assets.js";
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

function AssetSelect({ spec, value, onChange, error, assets }) {
  const available = assets.names.value.filter((n) => fits(n, spec.accept));
  const current = value ? String(value).split(/[\\/]/).pop() : "";
  const options = available.map((n) => ({ value: n, label: n }));
  if (current && !available.includes(current)) options.unshift({ value: current, label: `${current} (not in assets)` });
  return html`<${Select} label=${spec.label} name=${spec.name} value=${current} error=${error}
    empty="Choose a file…" options=${options}
    hint=${available.length ? "" : "Upload files under Assets first."}
    onChange=${(name) => onChange(name ? assets.referenceOf(name, spec.fullPath) : null)} />`;
}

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

function SceneCard({ editor, scene, index, count, assets, open, onToggle, onPreview, drag }) {
  const type = SCENE_TYPES[scene.type];
  const errors = editor.errors.value;
  const update = (next) => editor.setList("scenes", (list) => list.map((s, i) => (i === index ? next : s)));
  const setField = (spec) => (value) => update(withField(scene, spec, value));
  const moveTo = (to) => editor.setList("scenes", (list) => move(list, index, to));
  const duplicate = () =>
    editor.setList("scenes", (list) => {
      const copy = { ...scene, id: freshId(editor.project.value, scene.type) };
      return [...list.slice(0, index + 1), copy, ...list.slice(index + 1)];
    });
  const remove = async () => {
    const ok = await confirm({
      title: "Delete this scene?",
      message: `${type ? type.label : scene.type} "${(type && type.summary(scene)) || scene.id}" is removed from the project.`,
      confirmLabel: "Delete scene",
      danger: true,
    });
    if (ok) editor.setList("scenes", (list) => list.filter((_, i) => i !== index));
  };
  const keys = (e) => {
    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    moveTo(index + (e.key === "ArrowUp" ? -1 : 1));
    requestAnimationFrame(() => {
      const card = document.querySelector(`#scenes [data-id="${CSS.escape(scene.id)}"] .scene-head`);
      if (card) card.focus();
    });
  };
  const invalid = Object.keys(errors).some((k) => k.startsWith(`scenes.${scene.id}.`));
  // A scene the engine refused stays open, so its messages are in sight.
  open = open || invalid;
  return html`<li class=${"scene" + (open ? " open" : "") + (invalid ? " invalid" : "")} data-id=${scene.id} data-type=${scene.type}
      draggable="true" onDragStart=${drag.start(index)} onDragOver=${drag.over(index)} onDrop=${drag.drop(index)} onDragEnd=${drag.end}>
    <div class="scene-head" tabindex="0" onKeyDown=${keys} aria-label=${`Scene ${index + 1}: ${type ? type.label : scene.type}`}>
      <span class="grip" aria-hidden="true">⋮⋮</span>
      <button type="button" class="link scene-toggle" aria-expanded=${open} onClick=${onToggle}>
        <span class="scene-type">${type ? type.label : scene.type}</span>
        <span class="scene-summary">${(type && type.summary(scene)) || ""}</span>
      </button>
      <span class="scene-duration muted">${type && type.noTiming ? "" : fmtSeconds(scene.duration, 1)}</span>
      <span class="scene-actions">
        <button type="button" class="icon move-up" title="Move up (Alt+↑)" disabled=${index === 0} onClick=${() => moveTo(index - 1)}>↑</button>
        <button type="button" class="icon move-down" title="Move down (Alt+↓)" disabled=${index === count - 1} onClick=${() => moveTo(index + 1)}>↓</button>
        <button type="button" class="icon scene-preview" title="Preview this scene" disabled=${type && type.noTiming} onClick=${onPreview}>▶</button>
        <button type="button" class="icon scene-duplicate" title="Duplicate" onClick=${duplicate}>⧉</button>
        <button type="button" class="icon scene-delete" title="Delete" onClick=${remove}>✕</button>
      </span>
    </div>
    ${open
      ? html`<div class="scene-fields">
          ${(type ? type.fields : []).map(
            (spec) => html`<${SceneField} key=${spec.name} spec=${spec} scene=${scene} assets=${assets}
              error=${errorFor(errors, "scenes", scene.id, spec.name)} onChange=${setField(spec)} />`
          )}
          ${type && !type.noTiming
            ? html`<${TransitionField} scene=${scene} error=${errorFor(errors, "scenes", scene.id, "transition_in")}
                onChange=${(v) => update({ ...scene, transition_in: v })} />`
            : null}
        </div>`
      : null}
  </li>`;
}

export function SceneList({ editor, assets, onPreview }) {
  const project = editor.project.value;
  const scenes = project.scenes || [];
  const [open, setOpen] = useState(() => new Set());
  const [type, setType] = useState("title_card");
  const [dragging, setDragging] = useState(null);
  const toggle = (id) =>
    setOpen((s) => {
      const next = new Set(s);
      next.has(id) ? next.delete(id) : next.add(id);
      return next;
    });
  const add = () => {
    const id = freshId(project, type);
    editor.setList("scenes", (list) => [...list, { type, id, ...SCENE_TYPES[type].fresh(project) }]);
    setOpen((s) => new Set([...s, id]));
  };
  const drag = {
    start: (i) => (e) => {
      setDragging(i);
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", String(i));
    },
    over: () => (e) => {
      if (dragging !== null) e.preventDefault();
    },
    drop: (i) => (e) => {
      e.preventDefault();
      if (dragging !== null) editor.setList("scenes", (list) => move(list, dragging, i));
      setDragging(null);
    },
    end: () => setDragging(null),
  };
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
      ? html`<ol class="scenes" id="scenes">
          ${scenes.map(
            (scene, index) => html`<${SceneCard} key=${scene.id} editor=${editor} scene=${scene} index=${index} count=${scenes.length}
              assets=${assets} open=${open.has(scene.id)} onToggle=${() => toggle(scene.id)} onPreview=${() => onPreview(scene.id)} drag=${drag} />`
          )}
        </ol>`
      : html`<${EmptyState} id="no-scenes" title="No scenes yet.">Choose a scene type and add the first scene.<//>`}
  </section>`;
}
