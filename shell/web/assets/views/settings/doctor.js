// The engine's tools (its doctor) and the app-owned dependencies, each with
// its install state; an install runs as long as the download and unpacking
// and shows progress meanwhile.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { ProgressBar } from "../../components/progress.js";

export function Doctor() {
  const [doctor, setDoctor] = useState(null);
  const [deps, setDeps] = useState(null);
  const [error, setError] = useState("");
  const [installing, setInstalling] = useState({});
  const [notes, setNotes] = useState({});
  const load = () =>
    Promise.all([api.get("/api/doctor"), api.get("/api/dependencies/status")]).then(([d, s]) => {
      setDoctor(d);
      setDeps(s);
      setError("");
    }, (e) => setError(e.message));
  useEffect(() => {
    load();
  }, []);

  // The engine takes what it installed at once (its tools, the Remotion
  // project, the machine-learning bundle), so no restart is asked for.
  const install = async (name) => {
    setInstalling((i) => ({ ...i, [name]: true }));
    setNotes((n) => ({ ...n, [name]: null }));
    try {
      const answer = await api.post(`/api/dependencies/${encodeURIComponent(name)}/install`);
      setNotes((n) => ({ ...n, [name]: { text: `Installed${answer.version ? ` version ${answer.version}` : ""}. Ready to use.` } }));
    } catch (e) {
      setNotes((n) => ({ ...n, [name]: { text: e.message, failed: true } }));
    }
    setInstalling((i) => ({ ...i, [name]: false }));
    load();
  };

  return html`<section class="panel" id="doctor">
    <div class="row between"><h3>Dependencies</h3><button type="button" onClick=${load}>Check again</button></div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${doctor
      ? html`<p id="doctor-summary" class=${doctor.ok ? "muted" : "warning"}>
            ${doctor.ok ? "Every tool the engine needs is in place." : doctor.remediation || "Some tools are missing."}</p>
          <ul class="plain-list" id="doctor-tools">${Object.entries(doctor.tools || {}).map(
            ([name, t]) => html`<li data-tool=${name}><span class="grow"><strong>${name}</strong>
              <span class="muted"> ${t.path || "not found"}</span></span><span class=${t.ok ? "badge" : "badge bad"}>${t.ok ? "ok" : "missing"}</span></li>`
          )}</ul>`
      : null}
    ${deps
      ? html`<ul class="plain-list" id="dependencies">${(deps.dependencies || []).map(
          (d) => html`<li data-dependency=${d.dependency}>
            <span class="grow"><strong>${d.dependency}</strong>
              <span class="muted"> ${d.installed ? `installed${d.version ? ` (${d.version})` : ""}` : "not installed"}</span></span>
            ${installing[d.dependency]
              ? html`<${ProgressBar} label=${`Installing ${d.dependency}…`} />`
              : html`<button type="button" class="dependency-install" onClick=${() => install(d.dependency)}>
                  ${d.installed ? "Reinstall" : "Install"}</button>`}
            ${notes[d.dependency] ? html`<p class=${notes[d.dependency].failed ? "error" : "muted"} role=${notes[d.dependency].failed ? "alert" : "status"}>
              ${notes[d.dependency].text}</p>` : null}
          </li>`
        )}</ul>`
      : null}
  </section>`;
}
