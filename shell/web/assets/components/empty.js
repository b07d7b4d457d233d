import { html } from "../lib/html.js";

// What an empty list shows: what is missing and what to do next.
export function EmptyState({ title, children, id }) {
  return html`<div class="empty" id=${id}>
    <p class="empty-title">${title}</p>
    ${children ? html`<div class="empty-body">${children}</div>` : null}
  </div>`;
}
