// The catalogue: voices, faces, sources and avatar profiles with the default
// of each kind; a profile can be added, made the default or deleted.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { Checkbox, Select, TextInput } from "../../components/fields.js";
import { catalog as sharedCatalog, catalogError, loadCatalog } from "../projects/catalog.js";

const KINDS = [
  { kind: "voice", list: "voices", label: "Voices", detail: (v) => (v.remote_only ? "on the avatar engine" : v.checkpoint) },
  { kind: "face", list: "faces", label: "Faces", detail: (f) => f.unet },
  { kind: "source", list: "sources", label: "Sources", detail: (s) => `${s.media_type} · ${s.path}` },
  { kind: "avatar_profile", list: "avatar_profiles", label: "Avatar profiles",
    detail: (p) => [p.voice && `voice ${p.voice}`, p.face && `face ${p.face}`, p.source && `source ${p.source}`].filter(Boolean).join(" · ") },
];

function NewProfile({ catalog, onSaved }) {
  const [form, setForm] = useState({ name: "", voice: null, face: null, source: null, make_default: false });
  const [error, setError] = useState("");
  const set = (k) => (v) => setForm((f) => ({ ...f, [k]: v }));
  const names = (list) => (catalog[list] || []).map((e) => e.name);
  const save = async () => {
    setError("");
    try {
      await api.put("/api/catalog/avatar-profiles", form);
      setForm({ name: "", voice: null, face: null, source: null, make_default: false });
      onSaved();
    } catch (e) {
      setError(e.message);
    }
  };
  return html`<div class="row" id="new-profile">
    <${TextInput} label="New profile" name="profile-name" value=${form.name} onChange=${set("name")} />
    <${Select} label="Voice" name="profile-voice" value=${form.voice} empty="None" options=${names("voices")} onChange=${set("voice")} />
    <${Select} label="Face" name="profile-face" value=${form.face} empty="None" options=${names("faces")} onChange=${set("face")} />
    <${Select} label="Source" name="profile-source" value=${form.source} empty="None" options=${names("sources")} onChange=${set("source")} />
    <${Checkbox} label="Make default" name="profile-default" checked=${form.make_default} onChange=${set("make_default")} />
    <button type="button" id="profile-save" disabled=${!form.name.trim()} onClick=${save}>Add profile</button>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
  </div>`;
}

// The catalogue the editor shows too: read again after a restore, a change
// here or a new address of the avatar engine, whose voices it lists.
export function Catalog({ version }) {
  const catalog = sharedCatalog.value;
  const error = catalogError.value;
  const load = () => loadCatalog(true);
  useEffect(() => {
    load();
  }, [version]);

  const makeDefault = (kind, name) => api.put("/api/catalog/defaults", { kind, name }).then(load, toastError);
  const removeProfile = async (name) => {
    if (!(await confirm({ title: `Delete the avatar profile ${name}?`, confirmLabel: "Delete", danger: true }))) return;
    api.del(`/api/catalog/avatar-profiles/${encodeURIComponent(name)}`).then(load, toastError);
  };

  return html`<section class="panel" id="catalog">
    <h3>Catalogue</h3>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${catalog
      ? html`${KINDS.map(({ kind, list, label, detail }) => {
          const entries = catalog[list] || [];
          const chosen = (catalog.defaults || {})[kind];
          return html`<div class="catalog-kind" data-kind=${kind}>
            <h4>${label} <span class="muted">(${entries.length})</span></h4>
            ${entries.length === 0
              ? html`<p class="muted">None.</p>`
              : html`<ul class="plain-list">${entries.map(
                  (e) => html`<li key=${e.name} data-name=${e.name}>
                    <span class="grow"><strong>${e.name}</strong> <span class="muted">${detail(e) || ""}</span></span>
                    ${chosen === e.name
                      ? html`<span class="badge">default</span>`
                      : html`<button type="button" class="link" onClick=${() => makeDefault(kind, e.name)}>Make default</button>`}
                    ${kind === "avatar_profile"
                      ? html`<button type="button" class="link danger" onClick=${() => removeProfile(e.name)}>Delete</button>`
                      : null}
                  </li>`
                )}</ul>`}
          </div>`;
        })}
        <${NewProfile} catalog=${catalog} onSaved=${load} />`
      : error ? null : html`<p class="muted">Loading…</p>`}
  </section>`;
}
