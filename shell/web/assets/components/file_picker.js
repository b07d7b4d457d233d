// Picks files and uploads each with a progress bar. `upload(file, onProgress)`
// does the transfer and resolves with the engine's answer; `onUploaded`
// receives it. Failures show the engine's message under the picker.
import { html, useState } from "../lib/html.js";
import { ProgressBar } from "./progress.js";

export function FilePicker({ label, accept, upload, onUploaded, multiple = true, id }) {
  const [items, setItems] = useState([]);
  const update = (key, change) => setItems((list) => list.map((i) => (i.key === key ? { ...i, ...change } : i)));

  const pick = async (e) => {
    const files = [...e.currentTarget.files];
    e.currentTarget.value = "";
    for (const file of files) {
      const key = `${file.name}-${Date.now()}-${Math.random()}`;
      setItems((list) => [...list, { key, name: file.name, progress: 0, error: "" }]);
      try {
        const answer = await upload(file, (progress) => update(key, { progress }));
        setItems((list) => list.filter((i) => i.key !== key));
        onUploaded(answer, file);
      } catch (error) {
        update(key, { error: error.message });
      }
    }
  };

  return html`<div class="file-picker" id=${id}>
    <label class="button">
      ${label}
      <input type="file" accept=${accept} multiple=${multiple} onChange=${pick} />
    </label>
    ${items.map(
      (i) => html`<div class="upload" key=${i.key} data-name=${i.name}>
        ${i.error
          ? html`<p class="field-error">${i.name}: ${i.error}
              <button type="button" class="link" onClick=${() => setItems((l) => l.filter((x) => x.key !== i.key))}>Dismiss</button></p>`
          : html`<${ProgressBar} value=${i.progress} label=${i.name} />`}
      </div>`
    )}
  </div>`;
}
