import { html, useState } from "../lib/html.js";
import { toastError, toastSaved } from "../lib/notify.js";

// A button that saves a file: `save()` answers api.download's or
// api.saveBlob's promise. While the save runs (a large master takes a
// while) the button says "Saving…" and takes no second click; then the page
// says where the file went, or why it was not saved.
export function SaveButton({ label, save, disabled = false, ...props }) {
  const [saving, setSaving] = useState(false);
  const run = async () => {
    setSaving(true);
    try {
      toastSaved(await save());
    } catch (error) {
      toastError(error);
    }
    setSaving(false);
  };
  return html`<button type="button" ...${props} disabled=${disabled || saving} aria-busy=${saving ? "true" : null}
    onClick=${run}>${saving ? "Saving…" : label}</button>`;
}
