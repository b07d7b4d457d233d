// What the assistant engine made for a composition: its drafts (checked,
// reviewed, applied) and its proposals (accepted, rejected or dismissed).
// Without the assistant engine the stored ones stay usable, and the page
// says why no new ones come.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { when } from "../../lib/format.js";
import { toastError } from "../../lib/notify.js";
import { assistantText, shell, tryInvoke } from "../../lib/shell.js";
import { hfPath } from "./paths.js";
import { ProblemList } from "./check.js";

function useAssistantState() {
  const [text, setText] = useState("");
  useEffect(() => {
    if (!shell) {
      setText("New drafts and proposals come from the family's assistant engine through the desktop program; those made earlier are listed here.");
      return;
    }
    tryInvoke("discover_nimbrel_engine", {}, null).then((found) => {
      const usable = found && found.available && found.compatible;
      setText(usable ? assistantText(found) : `${assistantText(found)}. New drafts and proposals need the assistant engine; those made earlier are listed here.`);
    });
  }, []);
  return text;
}

export function Assistant({ id, name, onApplied }) {
  const [drafts, setDrafts] = useState(null);
  const [proposals, setProposals] = useState([]);
  const [open, setOpen] = useState(null);
  const state = useAssistantState();
  const load = () => {
    api.get(hfPath("drafts") + `?composition_id=${encodeURIComponent(id)}&audit=true`).then(setDrafts, () => setDrafts([]));
    api.get(`/api/nimbrel/proposals?target_type=composition&target_id=${encodeURIComponent(id)}`).then(setProposals, () => setProposals([]));
  };
  useEffect(load, [id]);

  const review = (d, status) => api.put(hfPath("drafts", d.id, "review"), { status }).then(load, toastError);
  const apply = (d) => api.post(hfPath("drafts", d.id, "apply")).then(() => (load(), onApplied()), toastError);
  const revalidate = (d) => api.post(hfPath("drafts", d.id, "revalidate")).then(load, toastError);
  const resolve = (p, outcome) => api.post(`/api/nimbrel/proposals/${encodeURIComponent(p.id)}/resolve`, { outcome }).then(load, toastError);

  return html`<section class="panel" id="assistant-work">
    <h3>Drafts and proposals</h3>
    <p class="muted" id="assistant-state">${state}</p>
    ${drafts && drafts.length
      ? html`<ul class="plain-list" id="drafts">${drafts.map(
          (d) => html`<li key=${d.id} data-id=${d.id}>
            <span class="grow"><strong>${d.brief || d.mode || "Draft"}</strong>
              <span class="muted"> ${d.reviewStatus || "pending"} · ${when(d.createdAt / 1000)} · ${(d.contractProblems || []).length} problems</span></span>
            <button type="button" class="link" onClick=${() => setOpen(open === d.id ? null : d.id)}>Problems</button>
            <button type="button" class="link" onClick=${() => revalidate(d)}>Check again</button>
            <button type="button" class="link" onClick=${() => review(d, "selected")}>Select</button>
            <button type="button" class="link" onClick=${() => review(d, "rejected")}>Reject</button>
            <button type="button" class="link" disabled=${d.reviewStatus !== "selected"} onClick=${() => apply(d)}>Apply to ${name || "the composition"}</button>
            ${open === d.id ? html`<div class="wide"><${ProblemList} problems=${d.contractProblems || []} /></div>` : null}
          </li>`
        )}</ul>`
      : html`<p class="muted">No drafts for this composition.</p>`}
    ${proposals.length
      ? html`<ul class="plain-list" id="proposals">${proposals.map(
          (p) => html`<li key=${p.id} data-id=${p.id}>
            <span class="grow"><strong>${p.title || p.kind || "Proposal"}</strong> <span class="muted">${p.summary || ""} · ${p.status || p.outcome || "open"}</span></span>
            ${["accepted", "rejected", "dismissed"].map((o) => html`<button type="button" class="link" onClick=${() => resolve(p, o)}>${o === "accepted" ? "Accept" : o === "rejected" ? "Reject" : "Dismiss"}</button>`)}
          </li>`
        )}</ul>`
      : null}
  </section>`;
}
