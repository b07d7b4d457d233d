// The block editor: the composition's own page (a draft of its block),
// checked by the engine for text, contrast and visual problems, each listed
// under its kind with the repair that fits it.
import * as api from "../../lib/api.js";
import { html, useState } from "../../lib/html.js";
import { toastError } from "../../lib/notify.js";
import { ProgressBar } from "../../components/progress.js";
import { hfPath } from "./paths.js";
import { withoutLibraryLoader } from "./catalogue.js";

// Each problem's kind and the repair offered for it, by its wording. A check
// that could not run (its tool missing, the network out) says so in its own
// words and is no fault of the page: it gets no repair.
const KINDS = [
  { kind: "unchecked", label: "Not checked", test: /no fault of the page|^Visual QA unavailable|^HyperFrames CLI (is unavailable|check timed out|returned invalid JSON|check failed)/i,
    note: "The page was not at fault: these checks could not run.", shown: (p) => p.replace(/^\[hyperframes [a-z]+\]\s*/i, "") },
  { kind: "contrast", label: "Contrast", test: /contrast/i,
    repair: "Change the text colour or the background so the pair reaches the ratio named (4.5:1, or 3:1 for large text)." },
  { kind: "visual", label: "Visual", test: /clipped|drifts outside|overlaps|letter-spacing|glyphs|too small|outside the frame|blank/i,
    repair: "Resize or wrap the text, or move the element inside the frame; look at the moment named." },
  { kind: "hyperframes", label: "HyperFrames check", test: /^\[hyperframes/i,
    repair: "Follow the command line's message; it names the rule the page breaks." },
  { kind: "text", label: "Page contract", test: /./,
    repair: "Edit the page so it meets the block contract: the message names the element or attribute to add or fix." },
];

export function classify(problem) {
  return KINDS.find((k) => k.test.test(problem));
}

export function ProblemList({ problems, id }) {
  if (!problems) return null;
  if (!problems.length) return html`<p class="ok-text" id=${id}>No problems found.</p>`;
  const groups = KINDS.map((k) => ({ ...k, items: problems.filter((p) => classify(p) === k) })).filter((g) => g.items.length);
  return html`<div class="problems" id=${id}>${groups.map(
    (g) => html`<div class="problem-group" data-kind=${g.kind}>
      <h4>${g.label} (${g.items.length})</h4>
      <ul>${g.items.map((p) => html`<li class="problem">${g.shown ? g.shown(p) : p}</li>`)}</ul>
      ${g.repair ? html`<p class="hint repair">Repair: ${g.repair}</p>` : html`<p class="hint">${g.note}</p>`}
    </div>`
  )}</div>`;
}

export function BlockEditor({ doc, onChange }) {
  const [problems, setProblems] = useState(null);
  const [busy, setBusy] = useState(false);
  const page = doc.draft_block_html || "";
  const startFromBlock = async () => {
    try {
      const source = await api.get(hfPath("blocks", doc.block_name, "source"));
      onChange({ draft_block_html: withoutLibraryLoader(await source.text()) });
    } catch (e) {
      toastError(e);
    }
  };
  const check = async () => {
    setBusy(true);
    setProblems(null);
    try {
      setProblems((await api.post(hfPath("check"), { html: page })).problems || []);
    } catch (e) {
      toastError(e);
    }
    setBusy(false);
  };
  return html`<section class="panel" id="block-editor">
    <div class="row between"><h3>Page</h3>
      <div class="row">
        ${doc.block_name ? html`<button type="button" id="draft-from-block" onClick=${startFromBlock}>${page ? "Start again from the block" : "Edit a copy of the block"}</button>` : null}
        ${page ? html`<button type="button" onClick=${() => onChange({ draft_block_html: "" })}>Use the block as it is</button>` : null}
        <button type="button" class="primary" id="page-check" disabled=${busy || !page.trim()} onClick=${check}>Check</button>
      </div></div>
    ${page || !doc.block_name
      ? html`<textarea id="draft-html" class="code" rows="14" spellcheck="false" aria-label="Page HTML" value=${page}
          onInput=${(e) => onChange({ draft_block_html: e.currentTarget.value })}></textarea>`
      : html`<p class="muted">The composition renders the catalogue block ${doc.block_name} with its variables. Edit a copy to change the page itself.</p>`}
    ${busy ? html`<${ProgressBar} label="Checking the page (text, contrast, the page drawn in a browser, the HyperFrames check)…" />` : null}
    <${ProblemList} problems=${problems} id="check-results" />
  </section>`;
}
