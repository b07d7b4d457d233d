// The projects view: the list beside the open project's editor. The editor
// holds the scenes, the timeline with its clips and audio, the assets, the
// presenter and output choices, rendering, the history and the copy review.
import * as api from "../../lib/api.js";
import { effect, html, useEffect, useLayoutEffect, useMemo, useRef, useState } from "../../lib/html.js";
import { addLeaveGuard, route } from "../../lib/router.js";
import { toast, toastError } from "../../lib/notify.js";
import { EmptyState } from "../../components/empty.js";
import { ProjectList, projectsVersion } from "./list.js";
import { ProjectEditor, askAhead, takeAhead } from "./editor_store.js";
import { AssetStore, AssetsPanel } from "./assets.js";
import { loadCatalog } from "./catalog.js";
import { SceneList } from "./scenes.js";
import { TimelineStrip, prefetchTimeline } from "./timeline.js";
import { EffectsPanel } from "./effects.js";
import { AudioPanel } from "./audio.js";
import { PresenterPanel } from "./presenter.js";
import { RenderPanel } from "./render.js";
import { HistoryPanel } from "./history.js";
import { CopyReviewPanel } from "./copy_review.js";
import { Monitor, MonitorPanel } from "./monitor.js";

const SAVE_TEXT = {
  loading: "Loading…",
  saved: "All changes saved",
  dirty: "Unsaved changes…",
  saving: "Saving…",
};

function SaveState({ editor }) {
  const status = editor.status.value;
  const message = editor.message.value;
  if (status === "conflict") {
    return html`<div class="banner warning" id="conflict" role="alert">
      <span>${message} Reload to see the other change (your unsaved edits are dropped), or keep yours and overwrite it.</span>
      <button type="button" id="conflict-reload" onClick=${() => editor.resolveConflict(false)}>Reload</button>
      <button type="button" id="conflict-overwrite" onClick=${() => editor.resolveConflict(true)}>Keep mine</button>
    </div>`;
  }
  // Refused only for the blank fields of a scene just added: not yet an error.
  const waiting = status === "invalid" && Object.keys(editor.errors.value).length > 0 && !Object.keys(editor.shownErrors()).length;
  const bad = (status === "invalid" && !waiting) || status === "failed";
  const text = waiting ? "Not saved yet: fill in the new scene." : bad ? message : SAVE_TEXT[status] || "";
  return html`<span id="save-state" data-status=${status} class=${bad ? "error" : "muted"} role=${bad ? "alert" : "status"}>
    ${text}${!bad && !waiting && message ? " · " + message : ""}</span>`;
}

// A text box outside the editor (a new project's name) keeps the browser's
// own undo.
function outsideEditor(target) {
  return target instanceof Element && target.matches("input, textarea, [contenteditable]") && !target.closest(".editor");
}

// The editor's own undo and redo. The browser's text undo is kept out of the
// editor: its history spans every field typed into, so after a click on a
// button it would change a field the user is no longer in, and the autosave
// would store that change.
function useUndoKeys(editor) {
  useEffect(() => {
    const run = (action) => action.call(editor).catch(toastError);
    const keys = (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      const key = e.key.toLowerCase();
      const redo = (key === "z" && e.shiftKey) || (key === "y" && !e.shiftKey);
      if (key !== "z" && !redo) return;
      if (outsideEditor(e.target)) return;
      e.preventDefault();
      run(redo ? editor.redo : editor.undo);
    };
    // Undo from a menu, or the keys' own undo in a text box, reaches the
    // page as an input of this type.
    const history = (e) => {
      if ((e.inputType === "historyUndo" || e.inputType === "historyRedo") && !outsideEditor(e.target)) e.preventDefault();
    };
    window.addEventListener("keydown", keys, true);
    window.addEventListener("beforeinput", history, true);
    return () => {
      window.removeEventListener("keydown", keys, true);
      window.removeEventListener("beforeinput", history, true);
    };
  }, [editor]);
}

function UndoButtons({ editor }) {
  const { undo, redo } = editor.history.value;
  const run = (action) => action.call(editor).catch(toastError);
  return html`<span class="row undo-buttons">
    <button type="button" id="editor-undo" disabled=${!undo} aria-keyshortcuts="Control+Z"
      title=${undo ? `Undo: ${undo} · Ctrl+Z` : "Nothing to undo"} onClick=${() => run(editor.undo)}>Undo</button>
    <button type="button" id="editor-redo" disabled=${!redo} aria-keyshortcuts="Control+Shift+Z"
      title=${redo ? `Redo: ${redo} · Ctrl+Shift+Z` : "Nothing to redo"} onClick=${() => run(editor.redo)}>Redo</button>
  </span>`;
}

function Variations({ editor, onClose }) {
  const [rows, setRows] = useState([{ axis: "voice", values: "" }]);
  const [queue, setQueue] = useState(false);
  const set = (i, change) => setRows((r) => r.map((row, j) => (j === i ? { ...row, ...change } : row)));
  const submit = async (e) => {
    e.preventDefault();
    const axes = rows
      .map((r) => ({ axis: r.axis.trim(), values: r.values.split(",").map((v) => v.trim()).filter(Boolean) }))
      .filter((a) => a.axis);
    try {
      const answer = await api.post(api.projectPath(editor.id, "variations"), { axes, queue });
      toast(`${answer.count} variation(s) created${queue ? " and queued" : ""}.`);
      projectsVersion.value++;
      onClose();
    } catch (error) {
      toastError(error);
    }
  };
  return html`<form class="panel variations" id="variations" onSubmit=${submit}>
    <h3>Variations</h3>
    <p class="muted">One project per combination of values. "hook" replaces the first talking-head line.</p>
    ${rows.map(
      (r, i) => html`<div class="row">
        <select aria-label="Axis" value=${r.axis} onChange=${(e) => set(i, { axis: e.currentTarget.value })}>
          ${["voice", "music", "source", "hook"].map((a) => html`<option value=${a}>${a}</option>`)}
        </select>
        <input aria-label="Values" placeholder="Values, separated by commas" value=${r.values}
          onInput=${(e) => set(i, { values: e.currentTarget.value })} />
      </div>`
    )}
    <div class="row">
      <button type="button" onClick=${() => setRows((r) => [...r, { axis: "hook", values: "" }])}>Add axis</button>
      <label><input type="checkbox" checked=${queue} onChange=${(e) => setQueue(e.currentTarget.checked)} /> Add them to the queue</label>
    </div>
    <div class="row end"><button type="button" onClick=${onClose}>Cancel</button><button type="submit" class="primary">Create</button></div>
  </form>`;
}

function Editor({ id }) {
  const editor = useMemo(() => new ProjectEditor(id), [id]);
  const assets = useMemo(() => new AssetStore(id), [id]);
  const monitor = useMemo(() => new Monitor(), [id]);
  const [selectedClip, setSelectedClip] = useState(null);
  const [hasCopy, setHasCopy] = useState(false);
  const [previewRequest, setPreviewRequest] = useState(null);
  const [renders, setRenders] = useState(0);
  const [variations, setVariations] = useState(false);
  // A long project shows its first screen of scenes and its timeline first;
  // the other panels and the rest of the scene list follow once the timeline
  // is drawn, so that they do not hold it up.
  const [below, setBelow] = useState(false);

  useUndoKeys(editor);
  // Called once the timeline is painted; the rest follows. Its mark ends the
  // time from the click on the project's name (list.js) to its timeline
  // drawn, for the benchmark.
  const shown = useRef(false);
  const timelineDrawn = () => {
    if (shown.current) return;
    shown.current = true;
    performance.mark("quorvane-project-shown");
    setBelow(true);
  };
  // Started as the editor is put in the page, not after its first paint.
  useLayoutEffect(() => {
    const asked = takeAhead(id);
    prefetchTimeline(editor, asked && asked.timeline);
    // The project and its timeline, asked for together, are drawn in one
    // frame: the document waits for the layout (a failed one holds nothing
    // up, the strip says it failed).
    const project = asked ? asked.project : api.get(editor.path);
    const together = Promise.all([project, editor.timelineAhead.catch(() => null)]).then(([answer]) => answer);
    editor.load(together).then(() => assets.learnFolder(editor.project.value)).catch(() => {});
    loadCatalog();
    const stopGuard = addLeaveGuard(() => {
      const status = editor.status.value;
      // Only edits that could not be stored are asked about: a project that
      // never loaded (missing, deleted, the engine not answering) has none.
      const unsaved = editor.dirty.size > 0 && (status === "invalid" || status === "conflict" || status === "failed");
      if (unsaved) return window.confirm("This project has changes that are not saved. Leave anyway?");
      editor.flush();
      return true;
    });
    const beforeUnload = (e) => {
      if (editor.dirty.size) e.preventDefault();
    };
    window.addEventListener("beforeunload", beforeUnload);
    return () => {
      stopGuard();
      window.removeEventListener("beforeunload", beforeUnload);
      editor.flush();
    };
  }, [editor]);

  const project = editor.project.value;
  if (!project) {
    return editor.status.value === "failed"
      ? html`<div class="editor"><p class="error" id="project-error">${editor.message.value}</p></div>`
      : html`<div class="editor"><p class="muted">Loading project…</p></div>`;
  }
  return html`<div class="editor" data-id=${id}>
    <header class="editor-head">
      <h2 id="project-name">${project.meta.name}</h2>
      <${SaveState} editor=${editor} />
      <${UndoButtons} editor=${editor} />
      <button type="button" id="open-variations" onClick=${() => setVariations(!variations)}>Variations…</button>
    </header>
    ${variations ? html`<${Variations} editor=${editor} onClose=${() => setVariations(false)} />` : null}
    <div class="editor-top">
      <${SceneList} editor=${editor} assets=${assets} firstScreen=${!below} onPreview=${(scene) => setPreviewRequest({ scene, at: Date.now() })} />
      <div class="editor-side">
        <${MonitorPanel} monitor=${monitor} projectId=${id} />
        ${below ? html`<${AssetsPanel} store=${assets} />` : null}
      </div>
    </div>
    <${TimelineStrip} editor=${editor} monitor=${monitor} selectedClip=${selectedClip} onSelectClip=${setSelectedClip} onDrawn=${timelineDrawn} />
    ${below
      ? html`<${EffectsPanel} editor=${editor} selected=${selectedClip} onSelect=${setSelectedClip} />
          <${AudioPanel} editor=${editor} assets=${assets} />
          <${PresenterPanel} editor=${editor} />
          <${RenderPanel} editor=${editor} monitor=${monitor} copyGate=${hasCopy} previewRequest=${previewRequest} onRendered=${() => setRenders((n) => n + 1)} />
          <${HistoryPanel} projectId=${id} projectName=${project.meta.name} version=${renders} />
          <${CopyReviewPanel} editor=${editor} onPresence=${setHasCopy} />`
      : null}
  </div>`;
}

// A project opened by a navigation (a click on its name, a link, back or
// forward) is asked for as the route changes, a render ahead of its editor.
// The page's first route is left to the editor: the sign-in may not be done.
let firstRoute = true;
effect(() => {
  const { view, params } = route.value;
  if (firstRoute) {
    firstRoute = false;
    return;
  }
  if (view === "projects" && params[0] && api.currentToken()) askAhead(params[0]);
});

export function ProjectsView({ params }) {
  const id = params[0] || null;
  return html`<div class="view projects-view">
    <${ProjectList} activeId=${id} />
    ${id
      ? html`<${Editor} key=${id} id=${id} />`
      : html`<div class="editor"><${EmptyState} id="choose-project" title="Choose a project or create one." /></div>`}
  </div>`;
}
