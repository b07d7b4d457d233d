// A talking-head clip made by the avatar engine from a script: the voice,
// face and source of the engine's catalogue (its defaults when none is
// chosen) become a composition with the clip as its media.
import * as api from "../../lib/api.js";
import { html, useState } from "../../lib/html.js";
import { Select, TextInput } from "../../components/fields.js";
import { ProgressBar } from "../../components/progress.js";
import { hfPath } from "./paths.js";

export function AvatarClip({ onMade }) {
  const [form, setForm] = useState({ script: "", variant: "pip", name: "", lower_third: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const set = (k) => (v) => setForm((f) => ({ ...f, [k]: v }));
  const make = async () => {
    setBusy(true);
    setError("");
    try {
      const made = await api.post(hfPath("avatar-clip"), form);
      onMade(made.composition);
    } catch (e) {
      setError(e.message);
    }
    setBusy(false);
  };
  return html`<section class="panel" id="avatar-clip">
    <h3>Talking-head clip</h3>
    <${TextInput} label="Script" name="script" multiline value=${form.script} onChange=${set("script")} />
    <div class="grid3">
      <${TextInput} label="Name" name="clip-name" value=${form.name} placeholder="Pellowin clip" onChange=${set("name")} />
      <${Select} label="Layout" name="variant" value=${form.variant} options=${[{ value: "pip", label: "Picture in picture" }, { value: "full", label: "Full frame" }]}
        onChange=${set("variant")} />
      <${TextInput} label="Lower third" name="lower_third" value=${form.lower_third} onChange=${set("lower_third")} />
    </div>
    ${busy ? html`<${ProgressBar} label="The avatar engine speaks and lip-syncs the script…" />` : null}
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    <div class="row end"><button type="button" class="primary" disabled=${busy || !form.script.trim()} onClick=${make}>Make clip</button></div>
  </section>`;
}
