// Settings: the theme of this browser and, in the desktop window, the data
// location and whether the family's assistant engine can be used.
import { html, useEffect, useState } from "../../lib/html.js";
import { shell, invoke } from "../../lib/shell.js";
import { currentTheme, setTheme } from "../../lib/theme.js";
import { Select } from "../../components/fields.js";

// The shell's discovery answer in words: running and usable, running with
// another protocol, or its reason for not being usable.
export function assistantText(found) {
  if (!found || typeof found !== "object") return "Assistant engine not found";
  if (found.available && found.compatible)
    return found.version ? `Assistant engine running (version ${found.version})` : "Assistant engine running";
  return found.reason || "Assistant engine not available";
}

function ShellPanels() {
  const [location, setLocation] = useState("…");
  const [assistant, setAssistant] = useState("Looking for the assistant engine…");
  useEffect(() => {
    invoke("get_data_location", {})
      .then((value) => setLocation(value || "Default"))
      .catch((e) => setLocation(String(e.message || e)));
    invoke("discover_nimbrel_engine", {})
      .then((found) => setAssistant(assistantText(found)))
      .catch((e) => setAssistant(String(e.message || e)));
  }, []);
  return html`
    <section class="panel"><h3>Data location</h3><p id="data-location" class="muted">${location}</p></section>
    <section class="panel"><h3>Assistant</h3><p id="assistant" class="muted">${assistant}</p></section>`;
}

export function SettingsView() {
  const [theme, choose] = useState(currentTheme());
  const change = (value) => {
    setTheme(value);
    choose(value);
  };
  return html`<div class="view settings">
    <h2>Settings</h2>
    <section class="panel">
      <${Select} label="Theme" name="theme" value=${theme} onChange=${change}
        options=${[{ value: "dark", label: "Dark" }, { value: "light", label: "Light" }]} />
    </section>
    ${shell ? html`<${ShellPanels} />` : null}
  </div>`;
}
