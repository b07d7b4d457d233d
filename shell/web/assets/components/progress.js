// A progress bar: `value` 0..1, or absent for work of unknown length.
import { html } from "../lib/html.js";

export function ProgressBar({ value, label, id }) {
  const known = typeof value === "number" && Number.isFinite(value);
  const percent = known ? Math.max(0, Math.min(100, Math.round(value * 100))) : null;
  return html`<div class="progress" id=${id}>
    <div class=${"progress-track" + (known ? "" : " indeterminate")} role="progressbar" aria-label=${label || "Progress"}
      aria-valuemin="0" aria-valuemax="100" aria-valuenow=${known ? percent : undefined}>
      <div class="progress-fill" style=${known ? `width:${percent}%` : ""}></div>
    </div>
    ${label || known ? html`<span class="progress-label">${label}${known ? ` ${percent}%` : ""}</span>` : null}
  </div>`;
}
