// The engine's HTTP API and the shell's commands, as the views use them.
export const shell = window.quorvaneShell || null;
// The window's own pages come from the quorvane scheme and reach the engine
// on its fixed port; a page the engine hosts talks to its own origin.
export const API_BASE = window.location.protocol === "quorvane:" ? "http://127.0.0.1:8765" : window.location.origin;

let token = "";
export function setToken(value) { token = value || ""; }
export function hasToken() { return token !== ""; }

// The engine's answer detail as it sent it, else the status line.
async function failure(response) {
  let detail = `${response.status} ${response.statusText}`;
  try {
    const body = await response.json();
    if (body && body.detail !== undefined) detail = typeof body.detail === "string" ? body.detail : JSON.stringify(body.detail);
  } catch (e) { /* not JSON: keep the status line */ }
  const error = new Error(detail);
  error.status = response.status;
  return error;
}

export async function request(method, path, body) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(API_BASE + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  if (!response.ok) throw await failure(response);
  if (response.status === 204) return null;
  const type = response.headers.get("Content-Type") || "";
  return type.includes("json") ? response.json() : response.blob();
}

export const get = (path) => request("GET", path);
export const post = (path, body) => request("POST", path, body);
export const put = (path, body) => request("PUT", path, body);
export const patch = (path, body) => request("PATCH", path, body);
export const del = (path) => request("DELETE", path);

// An object URL for an engine image or video fetched with the token (the page
// may not point media elements at the engine with its token).
export async function blobUrl(path) {
  const blob = await get(path);
  return URL.createObjectURL(blob);
}

// A file of the project folders (a scene preview), by its path on disk.
export function fileUrl(path) { return ticketUrl(`/api/projects/files?path=${encodeURIComponent(path)}`); }

// A URL with a fresh stream ticket, for event sources and media elements.
export async function ticketUrl(path) {
  const answer = await post("/api/auth/ticket");
  const sep = path.includes("?") ? "&" : "?";
  return `${API_BASE}${path}${sep}ticket=${encodeURIComponent(answer.ticket)}`;
}

// Whether the engine answers its health check: the shell's probe in the
// window, GET /health from a browser.
export async function engineUp() {
  if (shell) return !!(await shell.invoke("check_server", {}));
  try { return (await fetch(API_BASE + "/health")).ok; } catch (e) { return false; }
}
