// One router over the five views, on the browser's history: every view has
// a path ("/projects/<id>" opens that project), back and forward move
// between them, and a deep link opens the view it names.
import { html, signal } from "./html.js";

export const VIEWS = [
  { name: "projects", label: "Projects" },
  { name: "music", label: "Music" },
  { name: "queue", label: "Queue" },
  { name: "compositions", label: "Compositions" },
  { name: "settings", label: "Settings" },
];

// "/projects/abc" → { view: "projects", params: ["abc"] }; "/" and unknown
// paths are the projects view.
export function parsePath(pathname) {
  const parts = pathname
    .split("/")
    .filter(Boolean)
    .map((p) => {
      try {
        return decodeURIComponent(p);
      } catch (e) {
        return p;
      }
    });
  const known = VIEWS.some((v) => v.name === parts[0]);
  return { view: known ? parts[0] : "projects", params: known ? parts.slice(1) : [] };
}

export const route = signal(parsePath(window.location.pathname));

// Views that hold unsaved work register a guard; a navigation it refuses
// stays where it is.
const guards = new Set();
export function addLeaveGuard(guard) {
  guards.add(guard);
  return () => guards.delete(guard);
}
function mayLeave() {
  for (const guard of guards) if (!guard()) return false;
  return true;
}

export function pathOf(view, ...params) {
  return "/" + [view, ...params].map(encodeURIComponent).join("/");
}

export function navigate(path, { replace = false } = {}) {
  if (path === window.location.pathname) return;
  if (!mayLeave()) return;
  window.history[replace ? "replaceState" : "pushState"](null, "", path);
  route.value = parsePath(path);
}

window.addEventListener("popstate", () => {
  route.value = parsePath(window.location.pathname);
});

// "quorvane://projects/<id>" (any case of the scheme) → the view's path.
export function deepLinkPath(url) {
  const match = /^quorvane:\/\/([a-z]+)(?:\/([^/?#]+))?/i.exec(url || "");
  if (!match) return null;
  const view = match[1].toLowerCase();
  if (!VIEWS.some((v) => v.name === view)) return null;
  return match[2] ? pathOf(view, decodeURIComponent(match[2])) : pathOf(view);
}

// An anchor that moves inside the page; a modified click opens a tab as usual.
export function Link({ href, children, ...rest }) {
  const onClick = (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(href);
  };
  return html`<a href=${href} onClick=${onClick} ...${rest}>${children}</a>`;
}
