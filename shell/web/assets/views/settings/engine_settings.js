// The engine's own settings, grouped as the engine groups them: each leaf is
// a field of its default's type; "Save" sends only the changed keys, and the
// engine's refusal (a bad value, a check across keys) is shown as it says it.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { confirm } from "../../lib/notify.js";
import { Checkbox, NumberUnit, TextInput } from "../../components/fields.js";

// { "tts": { "speed": 1.1 } } → [["tts.speed", 1.1]], depth first in order.
export function leaves(document, prefix = "") {
  const out = [];
  for (const [key, value] of Object.entries(document || {})) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value && typeof value === "object" && !Array.isArray(value)) out.push(...leaves(value, path));
    else out.push([path, value]);
  }
  return out;
}

const valueAt = (document, path) => path.split(".").reduce((at, k) => (at && typeof at === "object" ? at[k] : undefined), document);
const words = (key) => key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());

// The groups under what they tune, as a person knows it; a group the engine
// adds later shows its key in words.
const GROUP_NAMES = {
  general: "General",
  tts: "Speech",
  musetalk: "Lip sync",
  enhance: "Face enhancement",
  photo: "Photo presenter",
  training: "Training",
  backup: "Backups",
  render_cache: "Render cache",
  media: "Media",
  assets: "Assets",
  music: "Music",
  render: "Rendering",
};
const groupName = (group) => GROUP_NAMES[group] || words(group);

function SettingField({ path, fallback, value, onChange }) {
  const label = words(path.split(".").pop());
  if (typeof fallback === "boolean") return html`<${Checkbox} label=${label} name=${path} checked=${value} onChange=${onChange} />`;
  if (typeof fallback === "number")
    return html`<${NumberUnit} label=${label} name=${path} value=${value} step="any" onChange=${onChange} />`;
  return html`<${TextInput} label=${label} name=${path} value=${value ?? ""} onChange=${onChange} />`;
}

export function EngineSettings({ version }) {
  const [answer, setAnswer] = useState(null);
  const [draft, setDraft] = useState({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const load = () =>
    api.get("/api/settings").then((a) => {
      setAnswer(a);
      setDraft({});
      setError("");
    }, (e) => setError(e.message));
  useEffect(() => {
    load();
  }, [version]);

  if (!answer) return html`<section class="panel" id="engine-settings"><h3>Engine settings</h3>
    ${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="muted">Loading…</p>`}</section>`;

  const groups = new Map();
  for (const [path, fallback] of leaves(answer.defaults)) {
    const group = path.includes(".") ? path.split(".")[0] : "general";
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push([path, fallback]);
  }
  const current = (path, fallback) => (path in draft ? draft[path] : valueAt(answer.settings, path) ?? fallback);
  const changed = Object.keys(draft).length;

  const save = async () => {
    setBusy(true);
    setError("");
    try {
      const saved = await api.put("/api/settings", { updates: draft });
      setAnswer(saved);
      setDraft({});
    } catch (e) {
      setError(e.message);
    }
    setBusy(false);
  };
  const reset = async () => {
    const all = !Object.keys(draft).length;
    if (all && !(await confirm({ title: "Reset every engine setting?", message: "Every setting goes back to its default value.",
      confirmLabel: "Reset all", danger: true }))) return;
    setBusy(true);
    try {
      setAnswer(await api.post("/api/settings/reset", { keys: all ? null : Object.keys(draft) }));
      setDraft({});
    } catch (e) {
      setError(e.message);
    }
    setBusy(false);
  };

  return html`<section class="panel" id="engine-settings">
    <div class="row between">
      <h3>Engine settings</h3>
      <div class="row">
        <span class="muted" id="settings-state">${changed ? `${changed} unsaved change${changed === 1 ? "" : "s"}` : "Saved"}</span>
        <button type="button" id="settings-discard" disabled=${!changed || busy} onClick=${() => setDraft({})}>Discard</button>
        <button type="button" class="primary" id="settings-save" disabled=${!changed || busy} onClick=${save}>Save</button>
      </div>
    </div>
    ${error ? html`<p class="error" id="settings-error" role="alert">${error}</p>` : null}
    ${[...groups].map(
      ([group, fields]) => html`<details class="settings-group" data-group=${group}>
        <summary>${groupName(group)}</summary>
        <div class="grid3">
          ${fields.map(([path, fallback]) => html`<${SettingField} key=${path} path=${path} fallback=${fallback}
            value=${current(path, fallback)} onChange=${(v) => setDraft((d) => ({ ...d, [path]: v }))} />`)}
        </div>
      </details>`
    )}
    <div class="row end"><button type="button" id="settings-reset" disabled=${busy} onClick=${reset}>
      ${changed ? "Reset the changed keys to their defaults" : "Reset all to defaults"}</button></div>
  </section>`;
}
