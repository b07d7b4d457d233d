// The interface: splash until the engine answers, sign-in, projects with
// their scenes and timeline, renders with their console, takes, the engine's
// stop panel and settings.
import * as api from "./api.js";

const root = document.getElementById("root");
const state = { email: "", projects: [], project: null, render: null, engineStopped: null };

function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (v !== undefined && v !== null && v !== false) el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}
const fmt2 = (x) => Number(x).toFixed(2);

// ---- theme -----------------------------------------------------------------
function setTheme(theme) {
  try { localStorage.setItem("quorvane-theme", theme); } catch (e) { /* storage off: this load only */ }
  const light = theme === "light";
  document.documentElement.classList.toggle("light", light);
  document.documentElement.classList.toggle("dark", !light);
}
function currentTheme() {
  try { return localStorage.getItem("quorvane-theme") === "light" ? "light" : "dark"; } catch (e) { return "dark"; }
}

// ---- splash ------------------------------------------------------------------
async function waitForEngine() {
  const started = Date.now();
  for (;;) {
    if (await api.engineUp()) return;
    if (Date.now() - started > 20000) {
      await showSplashRetry();
      return waitForEngine();
    }
    await new Promise((r) => setTimeout(r, 500));
  }
}

async function showSplashRetry() {
  const hint = root.querySelector(".ts-splash__hint");
  const text = root.querySelector(".ts-splash__text");
  if (!hint || !text) return;
  hint.textContent = "The engine is not answering.";
  if (api.shell) {
    try {
      const status = await api.shell.invoke("get_engine_status", {});
      if (status && status.lastExit) text.append(h("p", { class: "ts-splash__hint", id: "last-exit" }, status.lastExit.reason));
    } catch (e) { text.append(h("p", { class: "ts-splash__hint" }, String(e.message || e))); }
  }
  await new Promise((resolve) => {
    const retry = h("button", { class: "ts-splash__retry", id: "retry", onclick: () => { retry.remove(); hint.textContent = "Starting up…"; resolve(); } }, "Retry");
    text.append(retry);
  });
}

// ---- sign-in -------------------------------------------------------------------
async function sharedToken() {
  if (!api.shell) return "";
  try {
    const text = await api.shell.invoke("read_shared_auth", {});
    if (!text) return "";
    const value = JSON.parse(text);
    return typeof value.accessToken === "string" ? value.accessToken : "";
  } catch (e) { return ""; }
}

async function signIn(token, { remember }) {
  api.setToken(token);
  const me = await api.get("/api/auth/me");
  state.email = me.email || (me.user && me.user.email) || "";
  if (remember && api.shell) {
    try { await api.shell.invoke("write_shared_auth", { content: JSON.stringify({ accessToken: token }) }); } catch (e) { /* kept for this session */ }
  }
}

async function signOut() {
  api.setToken("");
  state.email = "";
  if (api.shell) { try { await api.shell.invoke("clear_shared_auth", {}); } catch (e) { /* nothing stored */ } }
  renderSignIn("");
}

function renderSignIn(message) {
  const input = h("input", { id: "token", type: "password", placeholder: "Access token", "aria-label": "Access token" });
  const error = h("p", { class: "error", id: "sign-in-error" }, message || "");
  const submit = async (e) => {
    e.preventDefault();
    try { await signIn(input.value.trim(), { remember: true }); await showApp(); } catch (err) { api.setToken(""); error.textContent = err.message; }
  };
  root.replaceChildren(h("div", { class: "ts-splash" },
    h("form", { class: "panel", onsubmit: submit },
      h("p", { class: "ts-splash__name" }, "Sign in to Quorvane"),
      h("div", { class: "row" }, input, h("button", { class: "primary", type: "submit", id: "sign-in" }, "Sign in")), error)));
}

// ---- projects --------------------------------------------------------------
async function loadProjects() {
  state.projects = await api.get("/api/projects");
  renderSide();
}

function projectName(p) { return (p.meta && p.meta.name) || p.name || p.id; }
function projectId(p) { return (p.meta && p.meta.id) || p.id; }

function renderSide() {
  const side = document.getElementById("side");
  if (!side) return;
  const list = h("ul", { class: "projects", id: "projects" });
  for (const p of state.projects) {
    const id = projectId(p);
    const img = h("img", { alt: "" });
    api.blobUrl(`/api/projects/${encodeURIComponent(id)}/thumbnail`).then((u) => { img.src = u; }).catch(() => {});
    list.append(h("li", { "data-id": id, class: state.project && projectId(state.project) === id ? "active" : "", onclick: () => openProject(id) }, img, h("span", {}, projectName(p))));
  }
  const name = h("input", { id: "new-name", placeholder: "Project name" });
  const error = h("p", { class: "error" });
  side.replaceChildren(
    h("div", { class: "row" }, h("strong", {}, "Quorvane"), h("span", { class: "muted", id: "email" }, state.email)),
    h("button", { id: "sign-out", onclick: signOut }, "Sign out"),
    h("form", { class: "row", onsubmit: async (e) => {
      e.preventDefault();
      try { const p = await api.post("/api/projects", { name: name.value.trim() || "Untitled" }); await loadProjects(); await openProject(projectId(p)); } catch (err) { error.textContent = err.message; }
    } }, name, h("button", { type: "submit", id: "new-project" }, "New project")),
    error, list,
    h("button", { id: "open-settings", onclick: renderSettings }, "Settings"));
}

export async function openProject(id) {
  const main = document.getElementById("main");
  try {
    state.project = await api.get(`/api/projects/${encodeURIComponent(id)}`);
  } catch (err) { main.replaceChildren(h("p", { class: "error" }, err.message)); return; }
  renderSide();
  const scenes = state.project.scenes || [];
  const timelineBox = h("div", { id: "timeline" }, "Loading timeline…");
  const renderBox = h("div", { id: "render" });
  const historyBox = h("div", { id: "history" });
  main.replaceChildren(
    h("h2", { id: "project-name" }, projectName(state.project)),
    h("div", { class: "panel" }, h("h3", {}, "Scenes"), h("ul", { id: "scenes" }, scenes.map((s) => h("li", { "data-id": s.id }, `${s.id} ${s.title || s.type || ""}`, " ", h("button", { onclick: () => previewScene(s.id) }, "Preview"))))),
    h("div", { class: "panel" }, h("h3", {}, "Timeline"), timelineBox),
    h("div", { class: "panel" }, h("div", { class: "row" }, h("h3", {}, "Render"), h("button", { class: "primary", id: "render-start", onclick: () => startRender(id) }, "Render"), h("button", { id: "render-stop", onclick: () => api.post(`/api/projects/${encodeURIComponent(id)}/stop`).catch(() => {}) }, "Stop")), renderBox),
    h("div", { class: "panel" }, h("h3", {}, "History"), historyBox));
  loadTimeline(id, timelineBox);
  loadHistory(id, historyBox);
  // A render already running for this project is followed, not started again.
  try {
    const status = await api.get(`/api/projects/${encodeURIComponent(id)}/status`);
    if (status && (status.status === "rendering" || status.status === "queued")) startRender(id);
  } catch (e) { /* no status yet */ }
}

async function loadTimeline(id, box) {
  try {
    const t = await api.get(`/api/projects/${encodeURIComponent(id)}/timeline`);
    // In the project's scene order (the starts come keyed by scene id).
    const starts = t.scene_starts || {};
    const rows = (state.project.scenes || []).filter((s) => s.id in starts).map((s) =>
      h("tr", { "data-id": s.id }, h("td", {}, s.id), h("td", { class: "start" }, fmt2(starts[s.id])),
        h("td", { class: "duration" }, s.duration !== undefined && s.duration !== null ? fmt2(s.duration) : "")));
    box.replaceChildren(
      h("table", {}, h("tr", {}, h("th", {}, "Scene"), h("th", {}, "Start"), h("th", {}, "Duration")), rows),
      h("ul", { class: "muted", id: "boundaries" }, (t.boundaries || []).map((b) => h("li", {}, `${b.transition} ${fmt2(b.duration)} s`))),
      h("p", { id: "total" }, `Total ${fmt2(t.duration)} s`));
  } catch (err) { box.replaceChildren(h("p", { class: "error" }, err.message)); }
}

// The takes listed; the number shown, or -1 when the list failed.
async function loadHistory(id, box) {
  const take = (r) => `/api/projects/${encodeURIComponent(id)}/renders/${encodeURIComponent(r.id)}`;
  const failed = (e) => box.append(h("p", { class: "error" }, e.message));
  try {
    const takes = await api.get(`/api/projects/${encodeURIComponent(id)}/renders`);
    box.replaceChildren(h("ul", { id: "takes" }, takes.map((r) => h("li", { "data-id": r.id },
      h("span", { class: "take-label" }, r.label || r.id), " ",
      h("button", { class: "take-play", onclick: async () => {
        box.querySelectorAll("video").forEach((v) => v.remove());
        box.append(h("video", { id: "take-video", controls: true, autoplay: true, src: await api.ticketUrl(`${take(r)}/video`) }));
      } }, "Play"),
      h("button", { class: "take-label-edit", onclick: async () => {
        const label = prompt("Label", r.label || "");
        if (label === null) return;
        try { await api.patch(take(r), { label }); loadHistory(id, box); } catch (e) { failed(e); }
      } }, "Label"),
      h("button", { class: "take-delete", onclick: async () => {
        try { await api.del(take(r)); loadHistory(id, box); } catch (e) { failed(e); }
      } }, "Delete")))));
    return takes.length;
  } catch (err) { box.replaceChildren(h("p", { class: "error" }, err.message)); return -1; }
}

// A finished render's take is archived just after its stream ends: look
// again for a while until it shows.
async function historyAfterRender(id, before) {
  const box = document.getElementById("history");
  for (let i = 0; box && i < 40; ++i) {
    if ((await loadHistory(id, box)) > before) return;
    await new Promise((r) => setTimeout(r, 500));
  }
}

// ---- renders -----------------------------------------------------------------
// One event source per project; a dropped stream reconnects with its last
// event id and the engine re-attaches to the running render.
// `play` turns the "done" event's data into the URL of the video to show.
async function startRender(id, path = "render", play = () => api.ticketUrl(`/api/projects/${encodeURIComponent(id)}/output`)) {
  if (state.render && state.render.id === id) return;
  if (state.render) state.render.source.close();
  const box = document.getElementById("render");
  const head = h("p", { id: "render-status", class: "muted" });
  const nodes = h("div", { class: "nodes", id: "nodes" });
  const consoleBox = h("div", { class: "console", id: "console" });
  box.replaceChildren(head, nodes, consoleBox);
  const lines = new Map();
  const source = new EventSource(await api.ticketUrl(`/api/projects/${encodeURIComponent(id)}/${path}`));
  state.render = { id, source };
  const finish = () => { source.close(); if (state.render && state.render.source === source) state.render = null; };
  source.addEventListener("queued", (e) => { head.textContent = e.data; });
  source.addEventListener("start", (e) => { head.textContent = e.data; });
  source.addEventListener("log", (e) => {
    // A replay after a re-attach repeats lines by id; lines without one are
    // never repeated.
    const key = e.lastEventId;
    if (key !== "" && lines.has(key)) return;
    const line = h("div", { "data-id": key }, e.data);
    if (key !== "") lines.set(key, line);
    consoleBox.append(line);
    consoleBox.scrollTop = consoleBox.scrollHeight;
  });
  source.addEventListener("render-event", (e) => {
    let ev;
    try { ev = JSON.parse(e.data); } catch (x) { return; }
    const key = ev.node_id || ev.event;
    let card = nodes.querySelector(`[data-node="${CSS.escape(String(key))}"]`);
    if (!card) { card = h("span", { class: "node", "data-node": key }, String(key)); nodes.append(card); }
    if (ev.event === "node_completed" || ev.event === "node_reused") card.classList.add("done");
    if (ev.event === "node_failed") card.classList.add("failed");
  });
  source.addEventListener("done", async (e) => {
    finish();
    head.textContent = "Done";
    const takes = document.querySelectorAll("#takes > li").length;
    box.append(h("video", { id: "output", controls: true, autoplay: true, src: await play(e.data) }));
    if (path === "render") historyAfterRender(id, takes);
  });
  source.addEventListener("error", (e) => {
    if (e.data) { finish(); head.textContent = e.data; head.className = "error"; }
    // Without data the connection dropped: the event source reconnects by itself.
  });
}

function previewScene(sceneId) {
  startRender(projectId(state.project), `scenes/${encodeURIComponent(sceneId)}/preview`, (file) => api.fileUrl(file));
}

// ---- engine stopped ---------------------------------------------------------
function renderEngineStopped(exit) {
  const panel = h("div", { class: "panel", id: "engine-stopped" },
    h("h3", {}, "The engine stopped"),
    h("p", { id: "stop-reason" }, exit.reason || ""),
    exit.crashLoop ? h("p", { class: "error", id: "crash-loop" }, "It keeps stopping right after it starts.") : null,
    h("div", { class: "tail" }, (exit.tail || []).join("\n")),
    h("button", { class: "primary", id: "restart-engine", onclick: async () => {
      try { await api.shell.invoke("restart_engine", {}); panel.remove(); await waitForEngine(); } catch (err) { panel.append(h("p", { class: "error" }, String(err.message || err))); }
    } }, "Restart engine"));
  const main = document.getElementById("main");
  (main || root).prepend(panel);
}

// ---- settings ------------------------------------------------------------------
async function renderSettings() {
  const main = document.getElementById("main");
  const theme = h("select", { id: "theme", onchange: (e) => setTheme(e.target.value) }, h("option", { value: "dark" }, "Dark"), h("option", { value: "light" }, "Light"));
  theme.value = currentTheme();
  const location = h("p", { id: "data-location", class: "muted" });
  const assistant = h("p", { id: "assistant", class: "muted" });
  main.replaceChildren(h("h2", {}, "Settings"), h("div", { class: "panel" }, h("label", {}, "Theme "), theme),
    h("div", { class: "panel shell-only" }, h("h3", {}, "Data location"), location), h("div", { class: "panel shell-only" }, h("h3", {}, "Assistant"), assistant));
  if (!api.shell) { main.querySelectorAll(".shell-only").forEach((e) => e.remove()); return; }
  try { location.textContent = (await api.shell.invoke("get_data_location", {})) || "Default"; } catch (e) { location.textContent = String(e.message || e); }
  try { const found = await api.shell.invoke("discover_nimbrel_engine", {}); assistant.textContent = found ? "Assistant engine running" : "Assistant engine not found"; } catch (e) { assistant.textContent = String(e.message || e); }
}

// ---- deep links --------------------------------------------------------------
function handleDeepLink(url) {
  const match = /^quorvane:\/\/projects\/([^/?#]+)/i.exec(url || "");
  if (match) openProject(decodeURIComponent(match[1]));
}

// ---- start -------------------------------------------------------------------
async function showApp() {
  root.replaceChildren(h("div", { class: "app" }, h("aside", { class: "side", id: "side" }), h("main", { class: "main", id: "main" }, h("p", { class: "muted" }, "Choose a project or create one."))));
  await loadProjects();
  if (state.pendingLink) { handleDeepLink(state.pendingLink); state.pendingLink = null; }
}

async function start() {
  if (api.shell) {
    api.shell.listen("engine-stopped", (exit) => renderEngineStopped(exit || {}));
    api.shell.listen("deep-link://new-url", (urls) => { if (api.hasToken()) handleDeepLink(urls && urls[0]); else state.pendingLink = urls && urls[0]; });
    try { const first = await api.shell.invoke("plugin:deep-link|get_current", {}); if (first && first[0]) state.pendingLink = first[0]; } catch (e) { /* no launch URL */ }
  }
  await waitForEngine();
  const token = await sharedToken();
  if (token) {
    try { await signIn(token, { remember: false }); await showApp(); return; } catch (err) { renderSignIn(err.message); return; }
  }
  renderSignIn("");
}

window.quorvaneApp = { openProject, setTheme, handleDeepLink };
start();
