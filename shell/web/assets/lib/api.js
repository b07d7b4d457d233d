// The engine's HTTP API as every view uses it: the bearer token (kept for
// the tab's life only), the engine's own "detail" in every failure, ticket
// URLs for media elements, uploads with progress and the event streams.

// The window's pages come from the quorvane scheme and reach the engine on
// its fixed port; a page the engine hosts talks to its own origin.
export const API_BASE = window.location.protocol === "quorvane:" ? "http://127.0.0.1:8765" : window.location.origin;

const TOKEN_KEY = "quorvane-token";
let token = readStoredToken();
const unauthorizedListeners = new Set();

// sessionStorage survives a reload of this tab and nothing longer; the token
// is never written anywhere that outlives the tab.
function readStoredToken() {
  try {
    return window.sessionStorage.getItem(TOKEN_KEY) || "";
  } catch (e) {
    return "";
  }
}

export function setToken(value) {
  token = value || "";
  try {
    if (token) window.sessionStorage.setItem(TOKEN_KEY, token);
    else window.sessionStorage.removeItem(TOKEN_KEY);
  } catch (e) {
    /* storage off: this page only */
  }
}
export const currentToken = () => token;

// Called with the error when a signed-in request is refused with 401.
export function onUnauthorized(listener) {
  unauthorizedListeners.add(listener);
  return () => unauthorizedListeners.delete(listener);
}

// A validation location without its "body"/"query" head, as a dotted path:
// ["body", "scenes", 2, "product"] gives "scenes.2.product".
export function fieldPath(loc) {
  const parts = Array.isArray(loc) ? loc.slice() : [];
  if (parts[0] === "body" || parts[0] === "query" || parts[0] === "path") parts.shift();
  return parts.join(".");
}

// One readable text for any "detail": a string as sent, a validation list
// as one line per problem naming its field, an object by its reason.
export function describe(detail) {
  if (typeof detail === "string") return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((d) => {
        const where = d && d.loc ? fieldPath(d.loc) : "";
        const what = d && d.msg ? d.msg : JSON.stringify(d);
        return where ? `${where}: ${what}` : what;
      })
      .join("\n");
  }
  if (detail && typeof detail === "object") return detail.reason || detail.message || detail.detail || JSON.stringify(detail);
  return String(detail);
}

export class ApiError extends Error {
  constructor(status, detail) {
    super(describe(detail));
    this.status = status;
    this.detail = detail;
  }
  // The validation problems of a 422 list, else none.
  get problems() {
    return Array.isArray(this.detail) ? this.detail : [];
  }
}

const NOT_ANSWERING = "The engine is not answering. Check that Quorvane is running and retry.";

async function failure(response) {
  let detail = `${response.status} ${response.statusText}`.trim();
  try {
    const body = await response.json();
    if (body && body.detail !== undefined) detail = body.detail;
  } catch (e) {
    /* not JSON: keep the status line */
  }
  return new ApiError(response.status, detail);
}

function authHeaders(extra = {}) {
  const headers = { ...extra };
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

function refused(error, quiet) {
  if (error.status === 401 && !quiet) unauthorizedListeners.forEach((listener) => listener(error));
  return error;
}

// `quiet` keeps a 401 to the caller (the sign-in form judges it itself).
export async function request(method, path, body, { signal, quiet = false } = {}) {
  const headers = authHeaders(body === undefined ? {} : { "Content-Type": "application/json" });
  let response;
  try {
    response = await fetch(API_BASE + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new ApiError(0, NOT_ANSWERING);
  }
  if (!response.ok) throw refused(await failure(response), quiet);
  if (response.status === 204) return null;
  const type = response.headers.get("Content-Type") || "";
  return type.includes("json") ? response.json() : response.blob();
}

export const get = (path, options) => request("GET", path, undefined, options);
export const post = (path, body, options) => request("POST", path, body, options);
export const put = (path, body, options) => request("PUT", path, body, options);
export const patch = (path, body, options) => request("PATCH", path, body, options);
export const del = (path, options) => request("DELETE", path, undefined, options);

// "/api/projects/" + each part encoded: ids never leave their segment.
export function projectPath(id, ...rest) {
  return ["/api/projects", id, ...rest].map((p, i) => (i === 0 ? p : encodeURIComponent(p))).join("/");
}

// A URL with a fresh stream ticket, for media elements and downloads (they
// cannot send the bearer header).
export async function ticketUrl(path) {
  const answer = await post("/api/auth/ticket");
  const sep = path.includes("?") ? "&" : "?";
  return `${API_BASE}${path}${sep}ticket=${encodeURIComponent(answer.ticket)}`;
}

// An object URL of an engine image fetched with the token (the window's
// pages may show images from their own origin only).
export async function blobUrl(path) {
  const blob = await get(path);
  return URL.createObjectURL(blob);
}

// The size in bytes of the engine file at `path`, from the answer's length
// (a header a page of another origin may read); the body is not waited for.
export async function byteSize(path) {
  const abort = new AbortController();
  let response;
  try {
    response = await fetch(API_BASE + path, { headers: authHeaders(), signal: abort.signal });
  } catch (e) {
    throw new ApiError(0, NOT_ANSWERING);
  }
  if (!response.ok) throw refused(await failure(response), false);
  const length = response.headers.get("Content-Length");
  abort.abort();
  return length === null ? null : Number(length);
}

// Uploads `file` as the multipart field `field`; `onProgress` gets 0..1.
export function upload(path, file, onProgress = () => {}, field = "file") {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", API_BASE + path);
    if (token) xhr.setRequestHeader("Authorization", `Bearer ${token}`);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      let body = null;
      try {
        body = JSON.parse(xhr.responseText);
      } catch (e) {
        /* not JSON */
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress(1);
        resolve(body);
      } else {
        const detail = body && body.detail !== undefined ? body.detail : `${xhr.status} ${xhr.statusText}`;
        reject(refused(new ApiError(xhr.status, detail), false));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, NOT_ANSWERING));
    const form = new FormData();
    form.append(field, file, file.name);
    xhr.send(form);
  });
}

// Saves `url` as `name`. In the desktop window the window keeps it in the
// user's download folder (it follows no link away from its pages) and
// answers where: { path }, or rejects with why not. In a browser the
// browser's own download takes it, and says so itself: null.
async function save(url, name) {
  if (window.quorvaneShell) return window.quorvaneShell.invoke("save_download", { url, name });
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  return null;
}

// Downloads the engine file at `path` through a ticket URL (a download
// cannot carry the bearer header), saved as `name`; see save(). A file the
// engine refuses fails with the engine's own reason.
export async function download(path, name = "") {
  try {
    return await save(await ticketUrl(path), name);
  } catch (error) {
    if (error instanceof ApiError) throw error;
    try {
      await byteSize(path);
    } catch (refusal) {
      throw new ApiError(refusal.status, `Could not save ${name}: ${refusal.message}`);
    }
    throw error;
  }
}

// The bytes of `blob` as a data: URL.
function dataUrl(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// Saves `blob` under `name`; see save(). The window is handed the bytes
// themselves: a blob: URL is made known to WebKit's network process by this
// page's process, while the window asks for the download from its own, so
// on a busy machine the download could look for the blob before it exists
// and fail without a reason.
export async function saveBlob(blob, name) {
  if (window.quorvaneShell) return save(await dataUrl(blob), name);
  const url = URL.createObjectURL(blob);
  try {
    return await save(url, name);
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
}

// Follows a server-sent event stream read with fetch, so the engine's refusal
// (404, 409, 422) arrives with its detail and the token travels as a header.
// `onEvent(type, data, id)` returns true for a closing event. A stream that
// drops before one reconnects with the last event id, never below 0, so a
// reconnect only ever re-attaches to a running render (the engine refuses it
// with 400 once nothing runs). `resumable` false follows once (previews).
export function openStream(path, { onEvent, onFailure, lastEventId = null, resumable = true }) {
  const controller = new AbortController();
  let last = lastEventId;
  let closed = false;
  const close = () => {
    closed = true;
    controller.abort();
  };
  (async () => {
    for (let attempt = 0; !closed; attempt++) {
      let ended = false;
      try {
        const headers = authHeaders({ Accept: "text/event-stream" });
        if (last !== null && last !== undefined) headers["Last-Event-ID"] = String(last);
        const response = await fetch(API_BASE + path, { headers, signal: controller.signal });
        if (!response.ok) {
          closed = true;
          onFailure(refused(await failure(response), false), attempt > 0);
          return;
        }
        attempt = 0;
        ended = await readEvents(response.body, (type, data, id) => {
          if (id !== undefined) last = Math.max(0, Number(id) || 0);
          return onEvent(type, data, id);
        });
      } catch (e) {
        if (closed) return;
      }
      if (ended || !resumable) {
        closed = true;
        if (!ended) onFailure(new ApiError(0, "The stream ended before the work finished."), false);
        return;
      }
      await new Promise((r) => setTimeout(r, Math.min(5000, 500 * (attempt + 1))));
    }
  })();
  return { close };
}

// Reads one event stream; true when a handler reported a closing event.
async function readEvents(body, dispatch) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  let type = "";
  let data = [];
  let id;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return false;
    buffer += value;
    let at;
    while ((at = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, at);
      buffer = buffer.slice(at + (buffer.startsWith("\r\n", at) ? 2 : 1));
      if (line === "") {
        if (data.length || type) {
          const finished = dispatch(type || "message", data.join("\n"), id);
          if (finished) {
            reader.cancel().catch(() => {});
            return true;
          }
        }
        type = "";
        data = [];
        id = undefined;
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let text = colon < 0 ? "" : line.slice(colon + 1);
      if (text.startsWith(" ")) text = text.slice(1);
      if (field === "event") type = text;
      else if (field === "data") data.push(text);
      else if (field === "id") id = text;
    }
  }
}

// Whether the engine answers its health check: the shell's probe in the
// window, GET /health from a browser.
export async function engineUp(shell) {
  if (shell) {
    try {
      return !!(await shell.invoke("check_server", {}));
    } catch (e) {
      return false;
    }
  }
  try {
    return (await fetch(API_BASE + "/health")).ok;
  } catch (e) {
    return false;
  }
}
