// The page's one confirmation dialog and its toasts, driven by lib/notify.js.
import { html, useEffect, useRef } from "../lib/html.js";
import { dismiss, pendingConfirm, toasts } from "../lib/notify.js";

export function ConfirmDialog() {
  const ask = pendingConfirm.value;
  const confirmButton = useRef(null);
  useEffect(() => {
    if (ask && confirmButton.current) confirmButton.current.focus();
  }, [ask]);
  if (!ask) return null;
  const answer = (yes) => {
    pendingConfirm.value = null;
    ask.resolve(yes);
  };
  const key = (e) => {
    if (e.key === "Escape") answer(false);
  };
  return html`<div class="modal-backdrop" onKeyDown=${key}>
    <div class="modal" role="dialog" aria-modal="true" aria-labelledby="confirm-title" id="confirm">
      <h3 id="confirm-title">${ask.title}</h3>
      ${ask.message ? html`<p>${ask.message}</p>` : null}
      ${ask.details.length ? html`<ul class="details">${ask.details.map((d) => html`<li>${d}</li>`)}</ul>` : null}
      <div class="row end">
        <button type="button" id="confirm-cancel" onClick=${() => answer(false)}>Cancel</button>
        <button type="button" id="confirm-ok" ref=${confirmButton} class=${ask.danger ? "danger" : "primary"}
          onClick=${() => answer(true)}>${ask.confirmLabel}</button>
      </div>
    </div>
  </div>`;
}

export function Toasts() {
  return html`<div class="toasts" aria-live="polite">
    ${toasts.value.map(
      (t) => html`<div class=${"toast " + t.kind} key=${t.id} role=${t.kind === "error" ? "alert" : "status"}>
        <span>${t.message}</span>
        <button type="button" class="link" aria-label="Dismiss" onClick=${() => dismiss(t.id)}>×</button>
      </div>`
    )}
  </div>`;
}
