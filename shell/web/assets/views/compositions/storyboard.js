// A multi-scene storyboard: catalogue blocks in order, each with its
// length and where it starts (after the one before, or with another scene).
import { html } from "../../lib/html.js";
import { NumberUnit, Select } from "../../components/fields.js";

export function Storyboard({ doc, blocks, onChange }) {
  const scenes = Array.isArray(doc.storyboard) ? doc.storyboard : [];
  const set = (list) => onChange({ storyboard: list });
  const update = (i, fields) => set(scenes.map((s, j) => (j === i ? { ...s, ...fields } : s)));
  const add = () => {
    const used = new Set(scenes.map((s) => s.id));
    let n = scenes.length + 1;
    while (used.has(`scene-${n}`)) n++;
    const previous = scenes[scenes.length - 1];
    set([...scenes, { id: `scene-${n}`, block_name: blocks[0] || "", duration: 3, ...(previous ? { start_reference: previous.id } : {}) }]);
  };
  const move = (i, to) => {
    const list = scenes.slice();
    const [s] = list.splice(i, 1);
    list.splice(to, 0, s);
    set(list);
  };
  return html`<section class="panel" id="storyboard">
    <div class="row between"><h3>Storyboard</h3><button type="button" id="storyboard-add" onClick=${add}>Add scene</button></div>
    ${doc.draft_block_html && scenes.length
      ? html`<p class="warning">A composition renders either its page or its storyboard: clear one of them before rendering.</p>` : null}
    ${scenes.length === 0
      ? html`<p class="muted">No storyboard: the composition renders one block. Add scenes to chain blocks.</p>`
      : html`<ol class="plain-list">${scenes.map(
          (s, i) => html`<li key=${s.id} data-id=${s.id}>
            <strong>${s.id}</strong>
            <${Select} label="Block" name=${`scene-block-${i}`} value=${s.block_name} options=${blocks} onChange=${(v) => update(i, { block_name: v })} />
            <${NumberUnit} label="Length" name=${`scene-duration-${i}`} unit="s" min="0.1" value=${s.duration} onChange=${(v) => update(i, { duration: v })} />
            <${Select} label="Starts after" name=${`scene-after-${i}`} value=${s.start_reference} empty="The start"
              options=${scenes.filter((o) => o.id !== s.id).map((o) => o.id)} onChange=${(v) => update(i, { start_reference: v })} />
            <button type="button" class="icon" aria-label="Move up" disabled=${i === 0} onClick=${() => move(i, i - 1)}>↑</button>
            <button type="button" class="icon" aria-label="Move down" disabled=${i === scenes.length - 1} onClick=${() => move(i, i + 1)}>↓</button>
            <button type="button" class="link danger" onClick=${() => set(scenes.filter((_, j) => j !== i))}>Remove</button>
          </li>`
        )}</ol>`}
  </section>`;
}
