// The batch queue: entries, schedule and live status (coming next).
import { html } from "../../lib/html.js";
import { EmptyState } from "../../components/empty.js";

export function QueueView() {
  return html`<div class="view queue">
    <h2>Queue</h2>
    <${EmptyState} title="The render queue opens here.">
      Projects render one at a time from their own page meanwhile.
    <//>
  </div>`;
}
