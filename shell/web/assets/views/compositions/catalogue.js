// The block catalogue: each block with a poster (its page drawn small by the
// engine) and, once chosen, a form from its variable schema that makes a
// composition.
import * as api from "../../lib/api.js";
import { html, signal, useEffect, useState } from "../../lib/html.js";
import { toastError } from "../../lib/notify.js";
import { useEngineImage } from "../../lib/engine_image.js";
import { TextInput } from "../../components/fields.js";
import { hfPath } from "./paths.js";
import { VariablesForm, withDefaults } from "./variables.js";

const words = (name) => name.replace(/\.html$/, "").replace(/-/g, " ").replace(/^./, (c) => c.toUpperCase());

// `page` without the script elements that load the animation library. The
// renderer provides the library to a composition's page and refuses one that
// loads it; a catalogue block loads it itself, for a page opened on its own.
export function withoutLibraryLoader(page) {
  return page.replace(/[ \t]*<script\b[^>]*\bsrc\s*=\s*["']?[^"'>]*gsap[^>]*>\s*<\/script\s*>[ \t]*\r?\n?/gi, "");
}

// Posters are asked one at a time: the engine draws the whole catalogue at
// the first request, after which the others are answered at once, and the
// page's other calls are not queued behind a row of waiting requests. A
// poster being drawn for another request (503) is asked again a moment
// later. When a tool to draw with is missing (424) the row stops: the
// catalogue says why, once, and asks again when told to.
const POSTER_RETRY_MS = 1500;
const POSTER_TRIES = 400;
const posterProblem = signal("");
let posterTurn = Promise.resolve();
function posterInTurn(path) {
  const loaded = posterTurn.then(() => (posterProblem.value ? Promise.reject(new Error(posterProblem.value)) : posterWhenDrawn(path)));
  posterTurn = loaded.catch(() => {});
  return loaded;
}
async function posterWhenDrawn(path) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await api.blobUrl(path);
    } catch (error) {
      if (error.status === 424) posterProblem.value = error.message;
      if (error.status !== 503 || attempt >= POSTER_TRIES) throw error;
      await new Promise((r) => setTimeout(r, POSTER_RETRY_MS));
    }
  }
}

// The block as the engine draws it once, a picture fetched with the token:
// no script of the block runs in this page, so the poster shows under the
// window's policy as in any browser.
function Poster({ name }) {
  const src = useEngineImage(hfPath("blocks", name, "poster"), posterInTurn);
  return html`<div class="poster">${src ? html`<img src=${src} alt=${`Poster of ${name}`} />` : null}</div>`;
}

// Why the posters are blank, and the way to ask again once the tool is there.
function PosterProblem({ onRetry }) {
  if (!posterProblem.value) return null;
  return html`<div class="row" id="poster-problem">
    <p class="error" role="alert">${posterProblem.value}</p>
    <button type="button" onClick=${onRetry}>Draw the posters again</button>
  </div>`;
}

function MakeFromBlock({ block, onMade, onCancel }) {
  const [name, setName] = useState(words(block.name));
  const [values, setValues] = useState(() => withDefaults(block.variables || []));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const make = async () => {
    setBusy(true);
    setError("");
    try {
      const made = await api.post(hfPath("compositions"), { name: name.trim() || words(block.name), block_name: block.name, variables: values });
      onMade(made);
    } catch (e) {
      setError(e.message);
      setBusy(false);
    }
  };
  return html`<section class="panel" id="make-composition" data-block=${block.name}>
    <div class="row between"><h3>New composition from ${words(block.name)}</h3>
      <button type="button" onClick=${onCancel}>Back to the catalogue</button></div>
    <${TextInput} label="Name" name="composition-name" value=${name} onChange=${setName} />
    <${VariablesForm} schema=${block.variables || []} values=${values} onChange=${setValues} />
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    <div class="row end"><button type="button" class="primary" id="make-composition-save" disabled=${busy} onClick=${make}>Make composition</button></div>
  </section>`;
}

export function Catalogue({ onMade }) {
  const [blocks, setBlocks] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [query, setQuery] = useState("");
  // Bumped to ask for every poster again.
  const [round, setRound] = useState(0);
  const retry = () => {
    posterProblem.value = "";
    setRound((r) => r + 1);
  };
  useEffect(() => {
    // Opened again, the catalogue asks again: the tool may be there now.
    posterProblem.value = "";
    api.get(hfPath("blocks")).then(setBlocks, (e) => (toastError(e), setBlocks([])));
  }, []);
  if (chosen) return html`<${MakeFromBlock} block=${chosen} onMade=${onMade} onCancel=${() => setChosen(null)} />`;
  if (!blocks) return html`<p class="muted">Loading the catalogue…</p>`;
  const shown = blocks.filter((b) => b.name.toLowerCase().includes(query.trim().toLowerCase()));
  return html`<section class="panel" id="catalogue">
    <div class="row between"><h3>Block catalogue</h3>
      <input type="search" aria-label="Search blocks" placeholder="Search blocks" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} /></div>
    ${blocks.length === 0 ? html`<p class="muted">The catalogue folder holds no blocks.</p>` : null}
    <${PosterProblem} onRetry=${retry} />
    <ul class="blocks" id="blocks">${shown.map(
      (b) => html`<li key=${b.name} data-name=${b.name}>
        <button type="button" class="block-card" onClick=${() => setChosen(b)}>
          <${Poster} key=${round} name=${b.name} />
          <strong>${words(b.name)}</strong>
          <span class="muted">${(b.variables || []).length} variables</span>
        </button>
      </li>`
    )}</ul>
  </section>`;
}
