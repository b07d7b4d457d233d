// The project list: name, thumbnail (fetched only when the project has one),
// last render status and time; create (blank or from a template), rename,
// duplicate, save as template and delete. It reloads when a project changes
// and when the open project is not in it yet (a deep link to a new project).
import * as api from "../../lib/api.js";
import { html, signal, useEffect, useState } from "../../lib/html.js";
import { Link, navigate, pathOf } from "../../lib/router.js";
import { confirm, toast, toastError } from "../../lib/notify.js";
import { when } from "../../lib/format.js";
import { EmptyState } from "../../components/empty.js";

// Bumped by anything that changes the list (a render, a rename, a delete).
export const projectsVersion = signal(0);
export const projectList = signal(null);
const listError = signal("");

export async function reloadProjects() {
  try {
    projectList.value = await api.get("/api/projects");
    listError.value = "";
  } catch (error) {
    listError.value = error.message;
  }
}

const nameOf = (p) => (p.meta && p.meta.name) || p.id;
const idOf = (p) => (p.meta && p.meta.id) || p.id;

const STATUS = { idle: "Not rendered", rendering: "Rendering", done: "Rendered", error: "Render failed" };

function Thumbnail({ project }) {
  const [src, setSrc] = useState("");
  const stamp = project.meta.thumbnail ? project.meta.last_render || project.meta.updated_at : null;
  useEffect(() => {
    if (!stamp) return undefined;
    let url = "";
    api.blobUrl(api.projectPath(idOf(project), "thumbnail")).then((u) => setSrc((url = u))).catch(() => setSrc(""));
    return () => url && URL.revokeObjectURL(url);
  }, [stamp]);
  return src ? html`<img class="thumb" src=${src} alt="" />` : html`<span class="thumb none" aria-hidden="true"></span>`;
}

async function rename(project) {
  const name = window.prompt("New name", nameOf(project));
  if (name === null || !name.trim() || name.trim() === nameOf(project)) return;
  try {
    await api.put(api.projectPath(idOf(project)), { name: name.trim() });
    projectsVersion.value++;
  } catch (error) {
    toastError(error);
  }
}

async function copy(project, asTemplate) {
  const name = window.prompt(asTemplate ? "Template name" : "Name of the copy", `${nameOf(project)} ${asTemplate ? "template" : "copy"}`);
  if (name === null || !name.trim()) return;
  try {
    const made = await api.post(api.projectPath(idOf(project), asTemplate ? "save-as-template" : "duplicate"), { name: name.trim() });
    projectsVersion.value++;
    toast(asTemplate ? `Template "${nameOf(made)}" saved.` : `"${nameOf(made)}" created.`);
    if (!asTemplate) navigate(pathOf("projects", idOf(made)));
  } catch (error) {
    toastError(error);
  }
}

async function remove(project, activeId) {
  const ok = await confirm({
    title: `Delete "${nameOf(project)}"?`,
    message: "The project, its assets, renders and history are deleted. This cannot be undone.",
    confirmLabel: "Delete project",
    danger: true,
  });
  if (!ok) return;
  try {
    await api.del(api.projectPath(idOf(project)));
    projectsVersion.value++;
    if (activeId === idOf(project)) navigate("/projects");
  } catch (error) {
    toastError(error);
  }
}

function NewProject({ templates }) {
  const [name, setName] = useState("");
  const [template, setTemplate] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    try {
      const title = name.trim() || "Untitled";
      const made = template
        ? await api.post(api.projectPath(template, "duplicate"), { name: title })
        : await api.post("/api/projects", { name: title });
      setName("");
      projectsVersion.value++;
      navigate(pathOf("projects", idOf(made)));
    } catch (error) {
      toastError(error);
    }
    setBusy(false);
  };
  return html`<form class="new-project" onSubmit=${submit}>
    <input id="new-name" placeholder="Project name" aria-label="Project name" value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
    ${templates.length
      ? html`<select id="new-template" aria-label="Start from" value=${template} onChange=${(e) => setTemplate(e.currentTarget.value)}>
          <option value="">Blank project</option>
          ${templates.map((t) => html`<option value=${idOf(t)}>From template: ${nameOf(t)}</option>`)}
        </select>`
      : null}
    <button type="submit" class="primary" id="new-project" disabled=${busy}>New project</button>
  </form>`;
}

export function ProjectList({ activeId }) {
  const version = projectsVersion.value;
  const list = projectList.value;
  useEffect(() => {
    reloadProjects();
  }, [version]);
  // The open project is missing from the list: it was made elsewhere.
  useEffect(() => {
    if (activeId && list && !list.some((p) => idOf(p) === activeId)) reloadProjects();
  }, [activeId]);
  useEffect(() => {
    const refresh = () => document.visibilityState === "visible" && reloadProjects();
    document.addEventListener("visibilitychange", refresh);
    return () => document.removeEventListener("visibilitychange", refresh);
  }, []);
  // The first paint of the listed projects, for the benchmark's timing.
  useEffect(() => {
    if (list && !performance.getEntriesByName("quorvane-projects-shown").length)
      requestAnimationFrame(() => performance.mark("quorvane-projects-shown"));
  }, [list]);
  // A click on a project's name starts the road to its timeline drawn (the
  // editor marks "quorvane-project-shown"): the benchmark times it from the
  // click itself, ahead of the link's own handler.
  const opening = (e) => {
    if (e.target instanceof Element && e.target.closest("a.project-link"))
      performance.mark("quorvane-project-open", { startTime: e.timeStamp });
  };
  const templates = (list || []).filter((p) => p.meta.is_template);
  return html`<aside class="project-list" aria-label="Projects">
    <${NewProject} templates=${templates} />
    ${listError.value ? html`<p class="error">${listError.value}</p>` : null}
    ${list && !list.length ? html`<${EmptyState} title="No projects yet.">Name your first project and press New project.<//>` : null}
    <ul class="projects" id="projects" onClickCapture=${opening}>
      ${(list || []).map((p) => {
        const id = idOf(p);
        return html`<li key=${id} data-id=${id} class=${id === activeId ? "active" : ""}>
          <${Link} href=${pathOf("projects", id)} class="project-link" aria-current=${id === activeId ? "page" : undefined}>
            <${Thumbnail} project=${p} />
            <span class="project-text">
              <span class="project-name">${nameOf(p)}${p.meta.is_template ? html` <span class="badge">template</span>` : null}</span>
              <span class=${"project-status " + p.meta.render_status}>${STATUS[p.meta.render_status] || p.meta.render_status}${
                p.meta.last_render ? " · " + when(p.meta.last_render) : ""}</span>
            </span>
          <//>
          <details class="menu">
            <summary aria-label=${"Actions for " + nameOf(p)}>⋯</summary>
            <div class="menu-items">
              <button type="button" class="project-rename" onClick=${() => rename(p)}>Rename</button>
              <button type="button" class="project-duplicate" onClick=${() => copy(p, false)}>Duplicate</button>
              <button type="button" class="project-template" onClick=${() => copy(p, true)}>Save as template</button>
              <button type="button" class="project-delete danger" onClick=${() => remove(p, activeId)}>Delete</button>
            </div>
          </details>
        </li>`;
      })}
    </ul>
  </aside>`;
}
