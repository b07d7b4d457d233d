// A form built from a block's variable schema: one field per entry, of the
// entry's type, with its label and default.
import { html, useEffect, useState } from "../../lib/html.js";
import * as api from "../../lib/api.js";
import { Checkbox, ColorInput, NumberUnit, Select, TextInput } from "../../components/fields.js";

let fontFamilies = null;
function useFonts() {
  const [fonts, setFonts] = useState(fontFamilies || []);
  useEffect(() => {
    if (fontFamilies) return;
    api.get("/api/fonts").then((a) => {
      fontFamilies = (a.fonts || []).map((f) => f.family);
      setFonts(fontFamilies);
    }, () => {});
  }, []);
  return fonts;
}

// The variables `values` for `schema`, each missing one at its default.
export function withDefaults(schema, values = {}) {
  const out = { ...values };
  for (const v of schema) if (!(v.id in out) && v.default !== null && v.default !== undefined) out[v.id] = v.default;
  return out;
}

function VariableField({ spec, value, onChange, fonts }) {
  const label = spec.label || spec.id;
  const name = `var-${spec.id}`;
  switch (spec.type) {
    case "number":
      return html`<${NumberUnit} label=${label} name=${name} value=${value} step="any" onChange=${onChange} />`;
    case "color":
      return html`<${ColorInput} label=${label} name=${name} value=${value} onChange=${onChange} />`;
    case "boolean":
      return html`<${Checkbox} label=${label} name=${name} checked=${value} onChange=${onChange} />`;
    case "enum":
      return html`<${Select} label=${label} name=${name} value=${value} options=${(spec.options || []).map(String)} onChange=${onChange} />`;
    case "font":
      return html`<${Select} label=${label} name=${name} value=${value} empty="Brand default"
        options=${[...new Set([...(value ? [value] : []), ...fonts])]} onChange=${onChange} />`;
    case "image":
      return html`<${TextInput} label=${label} name=${name} value=${value} hint="A media asset id or an image address" onChange=${onChange} />`;
    default:
      return html`<${TextInput} label=${label} name=${name} value=${value} multiline=${String(value || "").length > 60} onChange=${onChange} />`;
  }
}

export function VariablesForm({ schema, values, onChange }) {
  const fonts = useFonts();
  if (!schema.length) return html`<p class="muted">This block has no variables.</p>`;
  return html`<div class="grid3 variables">
    ${schema.map((spec) => html`<${VariableField} key=${spec.id} spec=${spec} value=${values[spec.id]} fonts=${fonts}
      onChange=${(v) => onChange({ ...values, [spec.id]: v })} />`)}
  </div>`;
}
