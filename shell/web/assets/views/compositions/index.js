// Compositions: the block catalogue, brands and composition renders (coming next).
import { html } from "../../lib/html.js";
import { EmptyState } from "../../components/empty.js";

export function CompositionsView() {
  return html`<div class="view compositions">
    <h2>Compositions</h2>
    <${EmptyState} title="Compositions open here." />
  </div>`;
}
