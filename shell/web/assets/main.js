// The interface's frame: the splash until the engine answers (with a retry),
// sign-in (the shell's shared sign-in or the token form), the navigation over
// the five views, the engine-stopped panel, deep links and the theme.
import * as api from "./lib/api.js";
import { html, render, signal, useEffect, useState } from "./lib/html.js";
import { Link, VIEWS, deepLinkPath, navigate, route } from "./lib/router.js";
import { resume, session, signIn, signOut } from "./lib/session.js";
import { listen, shell, tryInvoke } from "./lib/shell.js";
import { setTheme } from "./lib/theme.js";
import { ConfirmDialog, Toasts } from "./components/overlays.js";
import { ProjectsView } from "./views/projects/index.js";

// The projects view opens first and comes with the page; every other view's
// modules load when it is first opened, so the window paints without them.
const VIEW_COMPONENTS = {
  projects: ProjectsView,
  music: () => import("./views/music/index.js").then((m) => m.MusicView),
  queue: () => import("./views/queue/index.js").then((m) => m.QueueView),
  compositions: () => import("./views/compositions/index.js").then((m) => m.CompositionsView),
  settings: () => import("./views/settings/index.js").then((m) => m.SettingsView),
};
const loadedViews = { projects: ProjectsView };

// The view `name`, loading its modules once; a failed load says so and
// offers to try again.
function View({ name, params }) {
  const [, setLoaded] = useState(0);
  const [error, setError] = useState("");
  const Loaded = loadedViews[name];
  useEffect(() => {
    if (Loaded) return;
    let live = true;
    setError("");
    VIEW_COMPONENTS[name]()
      .then((component) => {
        loadedViews[name] = component;
        if (live) setLoaded((n) => n + 1);
      })
      .catch((e) => live && setError(String(e.message || e)));
    return () => {
      live = false;
    };
  }, [name, Loaded]);
  if (Loaded) return html`<${Loaded} params=${params} />`;
  if (error)
    return html`<div class="panel error" role="alert">This view could not be loaded: ${error}
      <button type="button" onClick=${() => window.location.reload()}>Reload</button></div>`;
  return html`<p class="muted" aria-busy="true">Loading…</p>`;
}

// ---- splash --------------------------------------------------------------------
// The start page's own splash stays up until the engine answers; after a
// while without an answer it says so, with the shell's last exit and a retry.
const WAIT_BEFORE_RETRY_MS = 20000;

async function waitForEngine() {
  for (;;) {
    const started = Date.now();
    while (Date.now() - started < WAIT_BEFORE_RETRY_MS) {
      if (await api.engineUp(shell)) return;
      await new Promise((r) => setTimeout(r, 500));
    }
    await offerRetry();
  }
}

async function offerRetry() {
  const hint = document.querySelector(".ts-splash__hint");
  const box = document.querySelector(".ts-splash__text");
  if (!hint || !box) return new Promise((r) => setTimeout(r, 1000));
  hint.textContent = "The engine is not answering.";
  const added = [];
  if (shell) {
    const status = await tryInvoke("get_engine_status", {}, null);
    if (status && status.lastExit && status.lastExit.reason) {
      const line = Object.assign(document.createElement("p"), { className: "ts-splash__hint", id: "last-exit" });
      line.textContent = status.lastExit.reason;
      added.push(line);
    }
  }
  await new Promise((resolve) => {
    const retry = Object.assign(document.createElement("button"), { className: "ts-splash__retry", id: "retry", onclick: resolve });
    retry.textContent = "Retry";
    added.push(retry);
    box.append(...added);
  });
  added.forEach((e) => e.remove());
  hint.textContent = "Starting up…";
}

// ---- sign-in -------------------------------------------------------------------
function SignIn() {
  const [token, setToken] = useState("");
  const [error, setError] = useState(session.value.message || "");
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    try {
      await signIn(token.trim(), { fresh: true, remember: true });
    } catch (err) {
      setError(err.message);
      setBusy(false);
    }
  };
  return html`<div class="ts-splash">
    <form class="panel sign-in" onSubmit=${submit}>
      <p class="ts-splash__name">Sign in to Quorvane</p>
      <div class="row">
        <input id="token" type="password" placeholder="Access token" aria-label="Access token" value=${token}
          onInput=${(e) => setToken(e.currentTarget.value)} autocomplete="off" />
        <button class="primary" type="submit" id="sign-in" disabled=${busy}>Sign in</button>
      </div>
      <p class="error" id="sign-in-error" role="alert">${error}</p>
    </form>
  </div>`;
}

// ---- engine stopped ---------------------------------------------------------
const engineStopped = signal(null);

function EngineStopped() {
  const exit = engineStopped.value;
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  if (!exit) return null;
  const restart = async () => {
    setBusy(true);
    setError("");
    try {
      await shell.invoke("restart_engine", {});
      await waitForEngine();
      engineStopped.value = null;
    } catch (err) {
      setError(String(err.message || err));
    }
    setBusy(false);
  };
  return html`<div class="panel stopped" id="engine-stopped" role="alert">
    <h3>The engine stopped</h3>
    <p id="stop-reason">${exit.reason || ""}</p>
    ${exit.crashLoop ? html`<p class="error" id="crash-loop">It keeps stopping right after it starts.</p>` : null}
    ${(exit.tail || []).length ? html`<pre class="tail">${(exit.tail || []).join("\n")}</pre>` : null}
    <div class="row">
      <button class="primary" id="restart-engine" disabled=${busy} onClick=${restart}>${busy ? "Restarting…" : "Restart engine"}</button>
    </div>
    ${error ? html`<p class="error">${error}</p>` : null}
  </div>`;
}

// ---- the signed-in frame -------------------------------------------------------
function Frame() {
  const current = route.value;
  return html`<div class="app">
    <nav class="side" aria-label="Views">
      <div class="brand"><img src="/assets/favicon.svg" width="22" height="22" alt="" /><strong>Quorvane</strong></div>
      <ul class="nav">
        ${VIEWS.map(
          (v) => html`<li><${Link} href=${"/" + v.name} id=${"nav-" + v.name}
            class=${current.view === v.name ? "active" : ""} aria-current=${current.view === v.name ? "page" : undefined}>${v.label}<//></li>`
        )}
      </ul>
      <div class="account">
        <span class="muted" id="email" title=${session.value.email}>${session.value.email}</span>
        <button id="sign-out" onClick=${signOut}>Sign out</button>
      </div>
    </nav>
    <main class="main" id="main">
      <${EngineStopped} />
      <${View} key=${current.view} name=${current.view} params=${current.params} />
    </main>
  </div>`;
}

function App() {
  const s = session.value;
  let page;
  if (s.state === "starting") return null;
  if (s.state === "signed-out") page = html`<${SignIn} key=${s.message} />`;
  else page = html`<${Frame} />`;
  return html`${page}<${Toasts} /><${ConfirmDialog} />`;
}

// ---- deep links ------------------------------------------------------------------
let pendingLink = null;
function openDeepLink(url) {
  const path = deepLinkPath(url);
  if (!path) return;
  if (session.value.state === "signed-in") navigate(path);
  else pendingLink = path;
}
session.subscribe((s) => {
  if (s.state === "signed-in" && pendingLink) {
    const path = pendingLink;
    pendingLink = null;
    queueMicrotask(() => navigate(path));
  }
});

// ---- start -------------------------------------------------------------------------
async function start() {
  if (shell) {
    listen("engine-stopped", (exit) => {
      engineStopped.value = exit || {};
    });
    listen("deep-link://new-url", (urls) => openDeepLink(urls && urls[0]));
    const first = await tryInvoke("plugin:deep-link|get_current", {}, null);
    if (first && first[0]) openDeepLink(first[0]);
  }
  await waitForEngine();
  await resume();
  render(html`<${App} />`, document.getElementById("root"));
}

window.quorvaneApp = { navigate, openDeepLink, setTheme };
start();
