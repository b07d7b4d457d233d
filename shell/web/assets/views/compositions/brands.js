// The brand tree: brands under the root brand, each with its design and
// frame direction; new brands, deletion and the texts.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { confirm, toastError } from "../../lib/notify.js";
import { Select, TextInput } from "../../components/fields.js";
import { hfPath } from "./paths.js";

function BrandTexts({ id }) {
  const [brand, setBrand] = useState(null);
  const [texts, setTexts] = useState({});
  useEffect(() => {
    api.get(hfPath("brands", id)).then((b) => (setBrand(b), setTexts({})), toastError);
  }, [id]);
  if (!brand) return null;
  const save = async (kind) => {
    try {
      setBrand(await api.put(hfPath("brands", id, kind), { content: texts[kind] }));
      setTexts((t) => ({ ...t, [kind]: undefined }));
    } catch (e) {
      toastError(e);
    }
  };
  return html`<div class="brand-texts">${["design", "frame"].map((kind) => {
    const value = texts[kind] ?? brand[`${kind}_content`] ?? "";
    return html`<div>
      <${TextInput} label=${kind === "design" ? "Design direction (colours, fonts, tone)" : "Frame direction (pacing, motion, scale)"}
        name=${`brand-${kind}`} multiline value=${value} onChange=${(v) => setTexts((t) => ({ ...t, [kind]: v }))} />
      <button type="button" disabled=${texts[kind] === undefined} onClick=${() => save(kind)}>Save</button>
    </div>`;
  })}</div>`;
}

function Node({ node, depth, open, setOpen, onDelete }) {
  return html`<li data-id=${node.id} style=${`margin-left:${depth * 16}px`}>
    <span class="grow"><strong>${node.name}</strong></span>
    <button type="button" class="link" onClick=${() => setOpen(open === node.id ? null : node.id)}>Edit texts</button>
    ${node.parent_id ? html`<button type="button" class="link danger" onClick=${() => onDelete(node)}>Delete</button>` : null}
    ${open === node.id ? html`<div class="wide"><${BrandTexts} id=${node.id} /></div>` : null}
  </li>
  ${(node.children || []).map((c) => html`<${Node} key=${c.id} node=${c} depth=${depth + 1} open=${open} setOpen=${setOpen} onDelete=${onDelete} />`)}`;
}

export function Brands() {
  const [tree, setTree] = useState([]);
  const [name, setName] = useState("");
  const [parent, setParent] = useState(null);
  const [open, setOpen] = useState(null);
  const [error, setError] = useState("");
  const load = () => api.get(hfPath("brands", "tree")).then(setTree, (e) => setError(e.message));
  useEffect(() => {
    load();
  }, []);
  const flat = (nodes) => nodes.flatMap((n) => [{ value: n.id, label: n.name }, ...flat(n.children || [])]);
  const create = async () => {
    setError("");
    try {
      await api.post(hfPath("brands"), { name, parent_id: parent });
      setName("");
      load();
    } catch (e) {
      setError(e.message);
    }
  };
  const remove = async (node) => {
    if (!(await confirm({ title: `Delete the brand ${node.name}?`, confirmLabel: "Delete", danger: true }))) return;
    api.del(hfPath("brands", node.id)).then(load, toastError);
  };
  return html`<section class="panel" id="brands">
    <h3>Brands</h3>
    <ul class="plain-list">${tree.map((n) => html`<${Node} key=${n.id} node=${n} depth=${0} open=${open} setOpen=${setOpen} onDelete=${remove} />`)}</ul>
    <div class="row">
      <${TextInput} label="New brand" name="brand-name" value=${name} onChange=${setName} />
      <${Select} label="Under" name="brand-parent" value=${parent} empty="Top level" options=${flat(tree)} onChange=${setParent} />
      <button type="button" disabled=${!name.trim()} onClick=${create}>Add brand</button>
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
  </section>`;
}
