// One composition: its name, brand, frame and variables (a form from its
// block's schema), its page and storyboard, saved whole as the engine
// stores it; its render, drafts and proposals beside.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { Select, TextInput } from "../../components/fields.js";
import { compPath, hfPath } from "./paths.js";
import { VariablesForm, withDefaults } from "./variables.js";
import { RenderPanel } from "./render.js";
import { BlockEditor } from "./check.js";
import { Storyboard } from "./storyboard.js";
import { Assistant } from "./assistant.js";

function flatBrands(nodes, depth = 0) {
  return nodes.flatMap((n) => [{ value: n.id, label: `${"  ".repeat(depth)}${n.name}` }, ...flatBrands(n.children || [], depth + 1)]);
}

export function CompositionEditor({ id, onChanged, onDeleted }) {
  const [doc, setDoc] = useState(null);
  const [schema, setSchema] = useState([]);
  const [brands, setBrands] = useState([]);
  const [dirty, setDirty] = useState(false);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const [blocks, setBlocks] = useState([]);

  const load = () => api.get(compPath(id)).then((d) => (setDoc(d), setDirty(false), setError("")), (e) => setError(e.message));
  useEffect(() => {
    load();
    api.get(hfPath("brands", "tree")).then((t) => setBrands(flatBrands(t)), () => {});
    api.get(hfPath("blocks")).then((b) => setBlocks(b.map((x) => x.name)), () => {});
  }, [id]);
  useEffect(() => {
    if (!doc || !doc.block_name) return setSchema([]);
    api.get(hfPath("blocks", doc.block_name)).then((b) => setSchema(b.variables || []), () => setSchema([]));
  }, [doc && doc.block_name]);

  if (!doc) return html`<section class="panel">${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="muted">Loading…</p>`}</section>`;

  const change = (fields) => {
    setDoc((d) => ({ ...d, ...fields }));
    setDirty(true);
    setStatus("");
  };
  // The engine replaces the stored document whole: the whole draft is sent.
  const save = async () => {
    setStatus("Saving…");
    setError("");
    try {
      await api.put(compPath(id), doc);
      setDirty(false);
      setStatus("Saved");
      onChanged();
      return true;
    } catch (e) {
      setError(e.message);
      setStatus("");
      return false;
    }
  };
  const remove = async () => {
    let usage = [];
    try {
      usage = (await api.get(compPath(id, "usage"))).projects || [];
    } catch (e) {
      /* the delete says what is wrong */
    }
    const yes = await confirm({
      title: `Delete ${doc.name || id}?`,
      message: usage.length ? "These projects use it in their effects:" : "Its render history goes with it.",
      details: usage.map((p) => p.name || p.id),
      confirmLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    api.del(compPath(id)).then(onDeleted, toastError);
  };
  const values = withDefaults(schema, doc.variables || {});

  return html`<div class="composition-editor" data-id=${id}>
    <section class="panel" id="composition">
      <div class="row between">
        <h3 id="composition-title">${doc.name || id}</h3>
        <div class="row">
          <span class="muted" id="composition-state">${dirty ? "Unsaved changes" : status}</span>
          <button type="button" class="primary" id="composition-save" disabled=${!dirty} onClick=${save}>Save</button>
          <button type="button" class="danger" onClick=${remove}>Delete</button>
        </div>
      </div>
      ${error ? html`<p class="error" id="composition-error" role="alert">${error}</p>` : null}
      <div class="grid3">
        <${TextInput} label="Name" name="name" value=${doc.name} onChange=${(v) => change({ name: v })} />
        <${Select} label="Block" name="block_name" value=${doc.block_name} empty="None (storyboard or page)" options=${blocks}
          onChange=${(v) => change({ block_name: v || "" })} />
        <${Select} label="Brand" name="brand_id" value=${doc.brand_id} empty="The root brand" options=${brands} onChange=${(v) => change({ brand_id: v })} />
        <${Select} label="Frame" name="resolution" value=${doc.resolution} empty="As the page says"
          options=${[{ value: "landscape", label: "Landscape" }, { value: "portrait", label: "Portrait" }]} onChange=${(v) => change({ resolution: v })} />
      </div>
      <h4>Variables</h4>
      <${VariablesForm} schema=${schema} values=${values} onChange=${(v) => change({ variables: v })} />
    </section>
    <${RenderPanel} id=${id} beforeRender=${async () => !dirty || (await save())} />
    <${BlockEditor} doc=${doc} onChange=${change} />
    <${Storyboard} doc=${doc} blocks=${blocks} onChange=${change} />
    <${Assistant} id=${id} name=${doc.name} onApplied=${load} />
  </div>`;
}
