// Copy review, shown when the project has naturalised lines: each rewrite
// beside its original, accepted as it is, edited, or undone; the summary says
// what the final render's review gate still waits for.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { toastError } from "../../lib/notify.js";

const STATUS_TEXT = { unreviewed: "Not reviewed", accepted: "Accepted", rejected: "Rejected", edited: "Edited" };

// The line's current text in the draft and a way to replace it: an effect
// clip of that id first, else a talking-head scene.
function lineOf(project, lineId) {
  const clip = (project.effects_tracks || []).find((c) => c.id === lineId && typeof c.text === "string");
  if (clip) return { list: "effects_tracks", text: clip.text };
  const scene = (project.scenes || []).find((s) => s.id === lineId && s.type === "talking_head");
  return scene ? { list: "scenes", text: scene.text } : null;
}

function Revision({ editor, revision, onChanged }) {
  const [editing, setEditing] = useState(false);
  const line = lineOf(editor.project.value, revision.lineId);
  const [text, setText] = useState(line ? line.text : revision.appliedText);
  const base = (...rest) => api.projectPath(editor.id, "copy", "revisions", revision.id, ...rest);
  const review = (status, note) => api.post(base("review"), { review_status: status, review_note: note ?? null });
  const act = (fn) => async () => {
    try {
      await fn();
      onChanged();
    } catch (error) {
      toastError(error);
    }
  };
  const saveEdit = act(async () => {
    if (!line) throw new Error("This line is no longer in the project.");
    editor.setList(line.list, (list) => list.map((item) => (item.id === revision.lineId ? { ...item, text } : item)));
    if (!(await editor.flush())) throw new Error(editor.message.value || "The project could not be saved.");
    await review("edited", "Edited in the copy review");
    setEditing(false);
  });
  const undo = act(async () => {
    if (!(await editor.flush())) throw new Error(editor.message.value || "The project could not be saved.");
    await api.post(base("undo"));
    await editor.refreshFromEngine();
  });
  return html`<li class="revision" data-id=${revision.id} data-status=${revision.reviewStatus}>
    <p class="muted">${revision.lineId} · <span class="review-status">${STATUS_TEXT[revision.reviewStatus] || revision.reviewStatus}</span></p>
    <p class="original"><span class="muted">Was:</span> ${revision.originalText}</p>
    ${editing
      ? html`<textarea class="revision-text" aria-label="Line text" rows="3" value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea>`
      : html`<p class="applied"><span class="muted">Now:</span> ${line ? line.text : revision.appliedText}</p>`}
    <div class="row">
      ${editing
        ? html`<button type="button" class="primary revision-save" onClick=${saveEdit}>Save text</button>
            <button type="button" onClick=${() => setEditing(false)}>Cancel</button>`
        : html`<button type="button" class="revision-accept" disabled=${revision.reviewStatus === "accepted"}
              onClick=${act(() => review("accepted"))}>Accept</button>
            <button type="button" class="revision-edit" onClick=${() => setEditing(true)}>Edit</button>
            <button type="button" class="revision-undo" onClick=${undo}>Undo rewrite</button>`}
    </div>
  </li>`;
}

// Calls `onPresence(true)` when the project has revisions, so the render
// panel knows the final render passes the review gate.
export function CopyReviewPanel({ editor, onPresence }) {
  const [revisions, setRevisions] = useState([]);
  const [summary, setSummary] = useState(null);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    Promise.all([
      api.get(api.projectPath(editor.id, "copy", "revisions")),
      api.get(api.projectPath(editor.id, "copy", "review-summary")),
    ])
      .then(([list, sum]) => {
        setRevisions(list);
        setSummary(sum);
        onPresence(list.length > 0);
      })
      .catch(() => onPresence(false));
  }, [editor, reload]);
  if (!revisions.length) return null;
  return html`<section class="panel" id="copy-review">
    <h3>Copy review</h3>
    ${summary
      ? html`<p id="copy-summary" class=${summary.readyForRollout ? "muted" : "warning"}>${summary.gateReason}
          ${summary.readyForRollout ? "" : " The final render waits until every rewrite is accepted."}</p>`
      : null}
    <ul class="revisions">${revisions.map(
      (r) => html`<${Revision} key=${r.id} editor=${editor} revision=${r} onChanged=${() => setReload((n) => n + 1)} />`
    )}</ul>
  </section>`;
}
