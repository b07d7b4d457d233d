// Settings: the theme of this browser, the engine's settings, backups, the
// catalogue, the family's peers and the engine's dependencies and, in the
// desktop window, the data location and whether the assistant can be used.
import { html, useEffect, useState } from "../../lib/html.js";
import { assistantText, shell, invoke } from "../../lib/shell.js";
import { currentTheme, setTheme } from "../../lib/theme.js";
import { Select } from "../../components/fields.js";
import { EngineSettings } from "./engine_settings.js";
import { Backups } from "./backups.js";
import { Catalog } from "./catalog.js";
import { Connections } from "./connections.js";
import { Doctor } from "./doctor.js";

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
  // Bumped by a restore: what the engine holds was replaced, so it is read again.
  const [restored, setRestored] = useState(0);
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
    <${EngineSettings} version=${restored} />
    <${Backups} onRestored=${() => setRestored((n) => n + 1)} />
    <${Catalog} version=${restored} />
    <${Connections} />
    <${Doctor} />
  </div>`;
}
