// The family's peer engines the engine talks to: whether each answers, its
// version, and the address the engine uses (changeable, empty for the default).
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { loadCatalog } from "../projects/catalog.js";

function Connection({ c, onChanged }) {
  const [url, setUrl] = useState(c.base_url || "");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => setUrl(c.base_url || ""), [c.base_url]);
  const save = async () => {
    setBusy(true);
    setError("");
    try {
      onChanged(await api.put(`/api/connections/${encodeURIComponent(c.connection_id)}/endpoint`, { base_url: url.trim() }));
      // The avatar engine's voices join the catalogue the moment it answers.
      loadCatalog(true);
    } catch (e) {
      setError(e.message);
    }
    setBusy(false);
  };
  const manifest = c.manifest || {};
  const state = !c.available ? "not reachable" : !c.compatible ? "reachable, incompatible version" : "reachable";
  return html`<li data-id=${c.connection_id} aria-label=${c.connection_id} class=${"connection " + (c.available && c.compatible ? "ok" : "down")}>
    <span class="grow">
      <strong>${manifest.name || c.connection_id}</strong>${" "}
      <span class="connection-state">${state}</span>
      ${manifest.version ? html`<span class="muted"> · version ${manifest.version}</span>` : null}
    </span>
    <input type="text" aria-label=${`Address of ${c.connection_id}`} placeholder="Default address" value=${url}
      onInput=${(e) => setUrl(e.currentTarget.value)} />
    <button type="button" disabled=${busy} onClick=${save}>Save</button>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
  </li>`;
}

export function Connections() {
  const [list, setList] = useState(null);
  const [error, setError] = useState("");
  const [checking, setChecking] = useState(false);
  const load = async () => {
    setChecking(true);
    try {
      setList(await api.get("/api/connections"));
      setError("");
    } catch (e) {
      setError(e.message);
    }
    setChecking(false);
  };
  useEffect(() => {
    load();
  }, []);
  const replace = (changed) => setList((l) => l.map((c) => (c.connection_id === changed.connection_id ? changed : c)));
  return html`<section class="panel" id="connections">
    <div class="row between"><h3>Connections</h3>
      <button type="button" id="connections-check" disabled=${checking} onClick=${load}>${checking ? "Checking…" : "Check again"}</button></div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${list ? html`<ul class="plain-list">${list.map((c) => html`<${Connection} key=${c.connection_id} c=${c} onChanged=${replace} />`)}</ul>`
      : error ? null : html`<p class="muted">Checking…</p>`}
  </section>`;
}
