// Backups: the configuration backups (the engine's database and every
// project folder) with create, restore and delete, and project exports with
// export and import. A restore first says what it replaces.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { bytes, when } from "../../lib/format.js";
import { confirm, toast } from "../../lib/notify.js";
import { ProgressBar } from "../../components/progress.js";
import { Select, TextInput } from "../../components/fields.js";

export function Backups({ onRestored }) {
  const [list, setList] = useState(null);
  const [projects, setProjects] = useState([]);
  const [exportId, setExportId] = useState("");
  const [source, setSource] = useState("");
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  const [result, setResult] = useState("");

  const load = () => api.get("/api/backups").then(setList, (e) => setError(e.message));
  useEffect(() => {
    load();
    api.get("/api/projects").then((p) => setProjects(p.map((x) => x.meta || x)), () => {});
  }, []);

  // Runs `work` with `label` shown as progress; its failure is the engine's message.
  const run = async (label, work) => {
    setBusy(label);
    setError("");
    setResult("");
    try {
      await work();
    } catch (e) {
      setError(e.message);
    }
    setBusy("");
    load();
  };

  const create = () =>
    run("Making a backup…", async () => {
      const made = await api.post("/api/backups", { scope: "config" });
      setResult(`Backup ${made.name} made: ${made.total_files} files, ${bytes(made.size_bytes)}.`);
    });

  const restore = async (b) => {
    const yes = await confirm({
      title: `Restore ${b.name}?`,
      message: `This replaces the engine's current state with the backup made ${when(b.created_at)}:`,
      details: [
        "the engine's database: settings, catalogue, music library, queue and render history",
        "the files of every project that the backup holds (projects made since stay)",
        "A backup of the current state is made first, so the restore can be undone.",
      ],
      confirmLabel: "Restore",
      danger: true,
    });
    if (!yes) return;
    await run("Restoring…", async () => {
      const done = await api.post(`/api/backups/${encodeURIComponent(b.name)}/restore`);
      const notes = (done.warnings || []).join(" ");
      setResult(`Restored ${done.name}: ${done.restored_files} files.` +
        (done.pre_restore_snapshot ? ` The state before it is kept as ${done.pre_restore_snapshot}.` : "") + (notes ? ` ${notes}` : ""));
      onRestored();
    });
  };

  const remove = async (b) => {
    if (!(await confirm({ title: `Delete ${b.name}?`, message: "The archive is deleted from the backups folder.", confirmLabel: "Delete", danger: true }))) return;
    await run("Deleting…", () => api.del(`/api/backups/${encodeURIComponent(b.name)}`));
  };

  const exportProject = () =>
    run("Exporting the project…", async () => {
      const made = await api.post(`/api/backups/project/${encodeURIComponent(exportId)}/export`);
      setResult(`Exported to ${made.path}.`);
    });

  const importProject = (path) =>
    run("Importing the project…", async () => {
      const done = await api.post("/api/backups/project/import", { source: path });
      const notes = (done.warnings || []).join(" ");
      setResult(`Imported as project ${done.project_id}` + (done.renamed_from ? ` (its id ${done.renamed_from} was taken)` : "") +
        `: ${done.restored_files} files.` + (notes ? ` ${notes}` : ""));
    });

  return html`<section class="panel" id="backups">
    <div class="row between">
      <h3>Backups</h3>
      <button type="button" class="primary" id="backup-create" disabled=${!!busy} onClick=${create}>Back up now</button>
    </div>
    ${busy ? html`<${ProgressBar} id="backup-progress" label=${busy} />` : null}
    ${error ? html`<p class="error" id="backup-error" role="alert">${error}</p>` : null}
    ${result ? html`<p class="muted" id="backup-result" role="status">${result}</p>` : null}
    ${list === null
      ? html`<p class="muted">Loading…</p>`
      : list.length === 0
      ? html`<p class="muted" id="no-backups">No backups yet.</p>`
      : html`<ul class="plain-list" id="backup-list">${list.map(
          (b) => html`<li key=${b.name} data-name=${b.name} data-scope=${b.scope}>
            <span class="grow"><strong>${b.name}</strong> <span class="badge">${b.scope === "project" ? "project export" : b.scope}</span>
              <span class="muted"> ${when(b.created_at)} · ${bytes(b.size_bytes)}</span></span>
            ${b.scope === "config"
              ? html`<button type="button" class="backup-restore" disabled=${!!busy} onClick=${() => restore(b)}>Restore</button>`
              : b.scope === "project"
              ? html`<button type="button" class="backup-import" disabled=${!!busy} onClick=${() => importProject(b.path)}>Import</button>`
              : null}
            <button type="button" class="backup-delete danger" disabled=${!!busy} onClick=${() => remove(b)}>Delete</button>
          </li>`
        )}</ul>`}
    <div class="row">
      <${Select} label="Project to export" name="export-project" value=${exportId} empty="Choose a project"
        options=${projects.map((p) => ({ value: p.id, label: p.name || p.id }))} onChange=${(v) => setExportId(v || "")} />
      <button type="button" id="project-export" disabled=${!exportId || !!busy} onClick=${exportProject}>Export project</button>
      <${TextInput} label="Project archive to import" name="import-source" value=${source} placeholder="/path/to/project-export.tar.gz"
        onChange=${setSource} />
      <button type="button" id="project-import" disabled=${!source.trim() || !!busy} onClick=${() => importProject(source.trim())}>Import</button>
    </div>
  </section>`;
}
