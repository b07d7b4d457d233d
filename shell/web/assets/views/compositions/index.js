// Compositions: the saved compositions, the block catalogue to make new
// ones from, talking-head clips and brands; one composition opened with its
// variables, page check, storyboard, render and history.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { navigate, pathOf } from "../../lib/router.js";
import { when } from "../../lib/format.js";
import { EmptyState } from "../../components/empty.js";
import { hfPath } from "./paths.js";
import { Catalogue } from "./catalogue.js";
import { CompositionEditor } from "./editor.js";
import { AvatarClip } from "./avatar.js";
import { Brands } from "./brands.js";

const PAGES = { new: "New from a block", clip: "Talking-head clip", brands: "Brands" };

export function CompositionsView({ params }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState("");
  const selected = params && params[0];
  const load = () => api.get(hfPath("compositions")).then((l) => (setList(l), setError("")), (e) => setError(e.message));
  useEffect(() => {
    load();
  }, []);
  const open = (id) => navigate(pathOf("compositions", id));
  const made = (summary) => load().then(() => open(summary.id));

  let main;
  if (selected === "new") main = html`<${Catalogue} onMade=${made} />`;
  else if (selected === "clip") main = html`<${AvatarClip} onMade=${made} />`;
  else if (selected === "brands") main = html`<${Brands} />`;
  else if (selected) main = html`<${CompositionEditor} key=${selected} id=${selected} onChanged=${load}
      onDeleted=${() => load().then(() => navigate(pathOf("compositions")))} />`;
  else main = html`<p class="muted">Open a composition, or make one from a catalogue block.</p>`;

  return html`<div class="view compositions">
    <div class="row between">
      <h2>Compositions</h2>
      <div class="row">${Object.entries(PAGES).map(([key, label]) => html`<button type="button" id=${`compositions-${key}`}
        class=${selected === key ? "primary" : ""} onClick=${() => navigate(pathOf("compositions", key))}>${label}</button>`)}</div>
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    <div class="compositions-layout">
      <section class="panel">
        ${list === null
          ? html`<p class="muted">Loading…</p>`
          : list.length === 0
          ? html`<${EmptyState} id="compositions-empty" title="No compositions yet.">Make one from a catalogue block.<//>`
          : html`<ul class="plain-list" id="compositions">${list.map(
              (c) => html`<li key=${c.id} data-id=${c.id} class=${c.id === selected ? "active" : ""}>
                <button type="button" class="link grow" onClick=${() => open(c.id)}><strong>${c.name || c.id}</strong>
                  <br /><span class="muted">${c.block_name || "page or storyboard"} · ${when(c.updated_at)}</span></button>
              </li>`
            )}</ul>`}
      </section>
      <div class="compositions-main">${main}</div>
    </div>
  </div>`;
}
