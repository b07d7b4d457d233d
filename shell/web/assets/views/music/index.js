// The music library: tracks, takes, stems and mastering (coming next).
import { html } from "../../lib/html.js";
import { EmptyState } from "../../components/empty.js";

export function MusicView() {
  return html`<div class="view music">
    <h2>Music</h2>
    <${EmptyState} title="The music library opens here.">
      Music beds for a project can be uploaded in the project's timeline meanwhile.
    <//>
  </div>`;
}
