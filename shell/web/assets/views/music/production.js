// A track's production: arrangement plan, stem lanes with their takes and
// the mix, mastering to a delivery target with the analysis as numbers and
// a loudness and peak meter, and the versions to go back to.
import * as api from "../../lib/api.js";
import { html, useState } from "../../lib/html.js";
import { clock, when } from "../../lib/format.js";
import { confirm, toastError } from "../../lib/notify.js";
import { Select } from "../../components/fields.js";
import { ProgressBar } from "../../components/progress.js";
import { trackPath } from "./paths.js";

export const TARGETS = [
  { value: "social", label: "Social (-14 LUFS, -1 dBTP)", loudness: -14, peak: -1 },
  { value: "standalone", label: "Standalone (-16 LUFS, -1 dBTP)", loudness: -16, peak: -1 },
  { value: "narration", label: "Under narration (-23 LUFS, -3 dBTP)", loudness: -23, peak: -3 },
  { value: "cinematic", label: "Cinematic (-20 LUFS, -2 dBTP)", loudness: -20, peak: -2 },
];

const number = (v, digits = 1) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : "–");

// Two horizontal meters: integrated loudness on -40..0 LUFS and true peak
// on -24..+3 dBTP, each with its target marked.
export function Meter({ loudness, target }) {
  const row = (y, label, value, low, high, mark, unit) => {
    const x = (v) => 110 + Math.max(0, Math.min(1, (v - low) / (high - low))) * 280;
    const has = typeof value === "number" && Number.isFinite(value);
    const over = has && typeof mark === "number" && value > mark + 0.5;
    return html`<g>
      <text x="0" y=${y + 12} class="meter-label">${label}</text>
      <rect x="110" y=${y} width="280" height="16" rx="3" class="meter-track" />
      ${has ? html`<rect x="110" y=${y} width=${x(value) - 110} height="16" rx="3" class=${over ? "meter-fill over" : "meter-fill"} />` : null}
      ${typeof mark === "number" ? html`<line x1=${x(mark)} x2=${x(mark)} y1=${y - 3} y2=${y + 19} class="meter-mark" />` : null}
      <text x="398" y=${y + 12} class="meter-value">${has ? `${value.toFixed(1)} ${unit}` : "–"}</text>
    </g>`;
  };
  const l = loudness || {};
  return html`<svg class="meter" id="meter" viewBox="0 0 480 50" role="img"
      aria-label=${`Loudness ${number(l.integrated_lufs)} LUFS, true peak ${number(l.true_peak_db)} dBTP`}>
    ${row(4, "Loudness", l.integrated_lufs, -40, 0, target ? target.loudness : l.target_lufs, "LUFS")}
    ${row(28, "True peak", l.true_peak_db, -24, 3, target ? target.peak : l.target_true_peak_db, "dBTP")}
  </svg>`;
}

function Analysis({ report, target }) {
  if (!report || !report.created_at) return html`<p class="muted" id="analysis">Not analysed yet.</p>`;
  const l = report.loudness || {};
  return html`<div id="analysis">
    <${Meter} loudness=${l} target=${target} />
    <dl class="figures">
      <div><dt>Integrated</dt><dd id="fig-lufs">${number(l.integrated_lufs)} LUFS</dd></div>
      <div><dt>True peak</dt><dd id="fig-peak">${number(l.true_peak_db)} dBTP</dd></div>
      <div><dt>Range</dt><dd>${number(l.lra)} LU</dd></div>
      <div><dt>Length</dt><dd>${report.duration ? clock(report.duration) : "–"}</dd></div>
      <div><dt>Format</dt><dd>${[report.codec, report.sample_rate && `${report.sample_rate} Hz`, report.channels && `${report.channels} ch`].filter(Boolean).join(", ") || "–"}</dd></div>
    </dl>
    <ul class="warnings">${(report.warnings || []).map((w) => html`<li>${w}</li>`)}</ul>
  </div>`;
}

export function Production({ track, onTrack, reload }) {
  const [busy, setBusy] = useState("");
  const [target, setTarget] = useState((track.mastering_settings || {}).target || "social");
  const id = track.id;

  // A long synchronous call with `label` as progress; the engine's message on failure.
  const run = async (label, work) => {
    setBusy(label);
    try {
      await work();
    } catch (e) {
      toastError(e);
    }
    setBusy("");
    await reload();
  };
  const post = (label, ...path) => (body) => run(label, () => api.post(trackPath(id, ...path), body));
  const master = () => run("Mastering…", () => api.post(trackPath(id, "master"), { target }));
  const restore = (v) => run("Restoring the version…", async () => onTrack(await api.post(trackPath(id, "versions", v.id, "restore"))));
  const removeVersion = async (v) => {
    if (!(await confirm({ title: "Delete this version?", message: `${v.source} · ${when(v.created_at)}`, confirmLabel: "Delete", danger: true }))) return;
    run("Deleting the version…", () => api.del(trackPath(id, "versions", v.id)));
  };
  const sections = (track.arrangement && Array.isArray(track.arrangement.sections) && track.arrangement.sections) || [];
  const stems = track.stems || [];
  const versions = (track.versions || []).slice().reverse();

  return html`<section class="panel" id="production">
    <h3>Production</h3>
    ${busy ? html`<${ProgressBar} id="production-progress" label=${busy} />` : null}
    <h4>Arrangement</h4>
    <div class="row">
      <button type="button" id="plan-arrangement" disabled=${!!busy} onClick=${() => post("Planning the arrangement…", "plan")({})}>Plan arrangement</button>
      <button type="button" id="plan-stems" disabled=${!!busy} onClick=${() => post("Planning stems…", "plan-stems")({})}>Plan stems</button>
    </div>
    ${sections.length
      ? html`<ol class="sections" id="sections">${sections.map(
          (s) => html`<li><strong>${s.name || "section"}</strong> ${number(s.start)} s, ${number(s.duration)} s · energy ${s.energy ?? "–"} · ${s.density || "medium"}</li>`
        )}</ol>`
      : html`<p class="muted">No arrangement.</p>`}
    <h4>Stems</h4>
    ${stems.length
      ? html`<ul class="plain-list" id="stems">${stems.map(
          (s) => html`<li data-id=${s.id}><span class="grow"><strong>${s.name || s.id}</strong>
            <span class="muted"> ${s.status || (s.file_path ? "ready" : "no take")}${s.error ? `: ${s.error}` : ""}</span></span>
            ${(s.alternates || []).map((a) => html`<button type="button" class="link" disabled=${!!busy}
              onClick=${() => post("Choosing the take…", "stems", s.id, "alternates", a.id, "select")()}>Use take ${a.id}</button>`)}
            <button type="button" class="link" disabled=${!!busy} onClick=${() => post(`Rendering ${s.name || s.id}…`, "stems", s.id, "generate")({ save_as_alternate: !!s.file_path })}>
              ${s.file_path ? "New take" : "Render"}</button>
          </li>`
        )}</ul>
        <div class="row">
          <button type="button" id="stems-render" disabled=${!!busy} onClick=${() => post("Rendering the missing stems…", "stems", "generate")({ mode: "missing" })}>Render missing stems</button>
          <button type="button" id="stems-mix" disabled=${!!busy} onClick=${() => post("Mixing…", "mix")()}>Mix stems</button>
        </div>`
      : html`<p class="muted">No stems. "Plan stems" turns the track into lanes to render and mix.</p>`}
    <h4>Mastering</h4>
    <div class="row">
      <${Select} label="Delivery target" name="master-target" value=${target} options=${TARGETS} onChange=${setTarget} />
      <button type="button" id="master" disabled=${!!busy || !track.file_path} onClick=${master}>Master</button>
      <button type="button" id="analyze" disabled=${!!busy || !track.file_path} onClick=${() => post("Analysing…", "analyze")({})}>Analyse</button>
      <span class="muted">${track.mastering_status !== "idle" ? `Mastering: ${track.mastering_status}` : ""}</span>
    </div>
    <${Analysis} report=${track.quality_report} target=${TARGETS.find((t) => t.value === target)} />
    <h4>Versions (${versions.length})</h4>
    ${versions.length
      ? html`<ul class="plain-list" id="versions">${versions.map(
          (v) => html`<li data-id=${v.id}><span class="grow">${v.source} <span class="muted">${when(v.created_at)}${v.seed ? ` · seed ${v.seed}` : ""}</span></span>
            <button type="button" class="link" disabled=${!!busy} onClick=${() => restore(v)}>Restore</button>
            <button type="button" class="link danger" disabled=${!!busy} onClick=${() => removeVersion(v)}>Delete</button></li>`
        )}</ul>`
      : html`<p class="muted">No earlier versions.</p>`}
  </section>`;
}
