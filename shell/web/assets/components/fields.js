// Form controls with their label and the engine's message for the field.
// Every control reports a whole value through onChange; the caller decides
// when it is saved.
import { html, useEffect, useState } from "../lib/html.js";

let nextId = 1;
const useFieldId = () => useState(() => `f${nextId++}`)[0];

// A labelled control; `error` is the engine's message for this field.
export function Field({ label, error, hint, children, name, id, wide = false }) {
  return html`<div class=${"field" + (error ? " invalid" : "") + (wide ? " wide" : "")} data-field=${name}>
    <label for=${id}>${label}</label>
    ${children}
    ${error ? html`<p class="field-error" role="alert">${error}</p>` : hint ? html`<p class="hint">${hint}</p>` : null}
  </div>`;
}

export function TextInput({ label, value, onChange, error, hint, name, multiline = false, placeholder = "", ...rest }) {
  const id = useFieldId();
  const input = (e) => onChange(e.currentTarget.value);
  const control = multiline
    ? html`<textarea id=${id} name=${name} rows="3" value=${value ?? ""} placeholder=${placeholder} onInput=${input}
        aria-invalid=${!!error} ...${rest}></textarea>`
    : html`<input id=${id} name=${name} type="text" value=${value ?? ""} placeholder=${placeholder} onInput=${input}
        aria-invalid=${!!error} ...${rest} />`;
  return html`<${Field} label=${label} error=${error} hint=${hint} name=${name} id=${id} wide=${multiline}>${control}<//>`;
}

// A number with its unit beside it ("s", "dB"); empty input gives null when
// `nullable`, else the value is left as it was until a number is typed.
export function NumberUnit({ label, value, onChange, unit, step = 0.1, min, max, error, hint, name, nullable = false, integer = false }) {
  const id = useFieldId();
  const [text, setText] = useState(value === null || value === undefined ? "" : String(value));
  useEffect(() => {
    if (Number(text) !== value || (text === "" && value !== null && value !== undefined))
      setText(value === null || value === undefined ? "" : String(value));
  }, [value]);
  const input = (e) => {
    const raw = e.currentTarget.value;
    setText(raw);
    if (raw.trim() === "") {
      if (nullable) onChange(null);
      return;
    }
    const number = Number(raw);
    if (Number.isFinite(number)) onChange(integer ? Math.round(number) : number);
  };
  return html`<${Field} label=${label} error=${error} hint=${hint} name=${name} id=${id}>
    <span class="with-unit">
      <input id=${id} name=${name} type="number" step=${integer ? 1 : step} min=${min} max=${max} value=${text}
        onInput=${input} aria-invalid=${!!error} />
      ${unit ? html`<span class="unit">${unit}</span>` : null}
    </span>
  <//>`;
}

// options: [{ value, label }] or plain strings; `empty` adds a first choice
// that stands for no value (null).
export function Select({ label, value, onChange, options, empty, error, hint, name }) {
  const id = useFieldId();
  const list = options.map((o) => (typeof o === "object" ? o : { value: o, label: o }));
  const change = (e) => {
    const raw = e.currentTarget.value;
    onChange(raw === "" && empty !== undefined ? null : raw);
  };
  return html`<${Field} label=${label} error=${error} hint=${hint} name=${name} id=${id}>
    <select id=${id} name=${name} value=${value ?? ""} onChange=${change} aria-invalid=${!!error}>
      ${empty !== undefined ? html`<option value="">${empty}</option>` : null}
      ${list.map((o) => html`<option value=${o.value}>${o.label}</option>`)}
    </select>
  <//>`;
}

// A colour as "#rrggbb" text with a swatch; `nullable` allows clearing it.
export function ColorInput({ label, value, onChange, error, hint, name, nullable = true }) {
  const id = useFieldId();
  const hex = /^#[0-9a-f]{6}$/i.test(value || "") ? value : "#000000";
  return html`<${Field} label=${label} error=${error} hint=${hint} name=${name} id=${id}>
    <span class="with-unit">
      <input type="color" aria-label=${label + " swatch"} value=${hex} onInput=${(e) => onChange(e.currentTarget.value)} />
      <input id=${id} name=${name} type="text" class="color-text" value=${value ?? ""} placeholder="none"
        onInput=${(e) => onChange(e.currentTarget.value === "" && nullable ? null : e.currentTarget.value)} />
    </span>
  <//>`;
}

export function Checkbox({ label, checked, onChange, name, hint }) {
  const id = useFieldId();
  return html`<div class="field check" data-field=${name}>
    <input id=${id} name=${name} type="checkbox" checked=${!!checked} onChange=${(e) => onChange(e.currentTarget.checked)} />
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint">${hint}</p>` : null}
  </div>`;
}
