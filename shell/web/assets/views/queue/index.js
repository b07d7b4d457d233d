// The batch queue: its entries (project, label, status, attempts and their
// timing), adding projects, reordering by drag or keyboard, re-run, remove
// and clear; start and stop with the queue's live status stream; the daily
// start time with its next run; each entry's events on demand.
import * as api from "../../lib/api.js";
import { html, useEffect, useRef, useState } from "../../lib/html.js";
import { pathOf, Link } from "../../lib/router.js";
import { when } from "../../lib/format.js";
import { confirm, toastError } from "../../lib/notify.js";
import { EmptyState } from "../../components/empty.js";
import { ProgressBar } from "../../components/progress.js";
import { attemptsOf, moved } from "./queue_model.js";
import { Schedule } from "./schedule.js";

const STATUS_WORD = { pending: "Waiting", rendering: "Rendering", done: "Done", error: "Failed" };

function Attempts({ attempts }) {
  if (!attempts) return null;
  if (!attempts.length) return html`<span class="muted attempts">No attempts yet</span>`;
  const last = attempts[attempts.length - 1];
  const took = last.seconds === null ? "running" : `${last.seconds.toFixed(1)} s`;
  return html`<span class="muted attempts" title=${attempts.map((a, i) => `#${i + 1} ${a.outcome} ${when(a.started)}`).join("\n")}>
    ${attempts.length} attempt${attempts.length === 1 ? "" : "s"} · last ${last.outcome}, ${took}, ${when(last.started)}</span>`;
}

function Events({ id }) {
  const [events, setEvents] = useState(null);
  const [error, setError] = useState("");
  useEffect(() => {
    api.get(`/api/queue/${encodeURIComponent(id)}/events`).then((a) => setEvents(a.events || []), (e) => setError(e.message));
  }, [id]);
  if (error) return html`<p class="error">${error}</p>`;
  if (!events) return html`<p class="muted">Loading…</p>`;
  if (!events.length) return html`<p class="muted">No events yet.</p>`;
  return html`<ol class="events">${events.map(
    (e) => html`<li key=${e.id}><span class="muted">${new Date(e.created_at).toLocaleTimeString()}</span> <strong>${e.event}</strong>
      ${[e.node_id, e.outcome, e.reason, e.message].filter(Boolean).join(" · ")}</li>`
  )}</ol>`;
}

function Entry({ item, index, count, attempts, running, onMove, onRerun, onRemove, drag }) {
  const [open, setOpen] = useState(false);
  const live = item.id.startsWith("live");
  const key = (e) => {
    if (live) return;
    if (e.key === "ArrowUp" && index > 0) onMove(index, index - 1, true);
    else if (e.key === "ArrowDown" && index < count - 1) onMove(index, index + 1, true);
    else return;
    e.preventDefault();
  };
  return html`<li data-id=${item.id} data-status=${item.status} class=${"entry " + item.status + (drag.over === index ? " drop" : "")}
      draggable=${!live} onDragStart=${(e) => drag.start(e, index)} onDragOver=${(e) => drag.over !== undefined && drag.enter(e, index)}
      onDrop=${(e) => drag.drop(e, index)} onDragEnd=${drag.end}>
    ${live ? html`<span class="grip muted" title="An interactive render">▶</span>`
      : html`<button type="button" class="grip icon" aria-label=${`Move ${item.label}: arrow up or down`} onKeyDown=${key}>⋮⋮</button>`}
    <span class="grow entry-text">
      <strong class="entry-label">${item.label}</strong>
      ${item.project_id ? html` <${Link} href=${pathOf("projects", item.project_id)} class="muted">open project<//>` : null}
      <br /><${Attempts} attempts=${attempts} />
    </span>
    <span class=${"badge status " + item.status}>${STATUS_WORD[item.status] || item.status}</span>
    ${live ? null : html`
      <button type="button" class="link entry-events" aria-expanded=${open} onClick=${() => setOpen(!open)}>Events</button>
      <button type="button" class="link entry-rerun" disabled=${running && item.status === "rendering"} onClick=${() => onRerun(item)}>Re-run</button>
      <button type="button" class="link danger entry-remove" disabled=${running && item.status === "rendering"} onClick=${() => onRemove(item)}>Remove</button>`}
    ${open ? html`<div class="entry-events-list"><${Events} id=${item.id} /></div>` : null}
  </li>`;
}

function AddProjects({ queued, onAdd }) {
  const [projects, setProjects] = useState([]);
  const [picked, setPicked] = useState([]);
  useEffect(() => {
    api.get("/api/projects").then((list) => setProjects(list.map((p) => p.meta || p)), toastError);
  }, []);
  const free = projects.filter((p) => !queued.has(p.id));
  const toggle = (id, on) => setPicked((l) => (on ? [...l, id] : l.filter((x) => x !== id)));
  const add = async () => {
    await onAdd(picked);
    setPicked([]);
  };
  return html`<section class="panel" id="queue-add">
    <h3>Add projects</h3>
    ${free.length === 0 ? html`<p class="muted">Every project is in the queue.</p>` : html`<ul class="pick-list">${free.map(
      (p) => html`<li key=${p.id}><label><input type="checkbox" data-id=${p.id} checked=${picked.includes(p.id)}
        onChange=${(e) => toggle(p.id, e.currentTarget.checked)} /> ${p.name || p.id}</label></li>`
    )}</ul>`}
    <div class="row">
      <button type="button" id="queue-add-selected" class="primary" disabled=${!picked.length} onClick=${add}>
        Add ${picked.length || ""} to the queue</button>
      <button type="button" id="queue-add-all" disabled=${!free.length} onClick=${() => onAdd(free.map((p) => p.id))}>Add all</button>
    </div>
  </section>`;
}

export function QueueView() {
  const [queue, setQueue] = useState(null);
  const [error, setError] = useState("");
  const [attempts, setAttempts] = useState({});
  const [lines, setLines] = useState([]);
  const [following, setFollowing] = useState(false);
  const [over, setOver] = useState(undefined);
  const stream = useRef(null);
  const dragFrom = useRef(null);
  const lastState = useRef("");

  const show = (view) => {
    setQueue(view);
    setError("");
  };
  const load = () => api.get("/api/queue").then(show, (e) => setError(e.message));
  const act = (work) => work().then((view) => view && view.items && show(view)).catch(toastError);

  // Each entry's attempts are read again when its status changes.
  const statusKey = queue ? queue.items.filter((i) => !i.id.startsWith("live")).map((i) => `${i.id}:${i.status}`).join(",") : "";
  useEffect(() => {
    if (!queue) return;
    for (const item of queue.items) {
      if (item.id.startsWith("live")) continue;
      api.get(`/api/queue/${encodeURIComponent(item.id)}/events`)
        .then((a) => setAttempts((m) => ({ ...m, [item.id]: attemptsOf(a.events || []) })), () => {});
    }
  }, [statusKey]);

  const follow = () => {
    if (stream.current) stream.current.close();
    setFollowing(true);
    setLines([]);
    lastState.current = "";
    stream.current = api.openStream("/api/queue/status", {
      resumable: false,
      onEvent(type, data) {
        if (type === "log") setLines((l) => [...l.slice(-499), data]);
        else if (type === "state") {
          // A new current entry or length means an entry moved on.
          if (data !== lastState.current) {
            lastState.current = data;
            load();
          }
        } else if (type === "done") {
          setFollowing(false);
          load();
          return true;
        }
        return false;
      },
      onFailure(e) {
        setFollowing(false);
        setError(e.message);
        load();
      },
    });
  };
  useEffect(() => {
    load().then(() => {});
    return () => stream.current && stream.current.close();
  }, []);
  useEffect(() => {
    if (queue && queue.running && !following) follow();
  }, [queue && queue.running]);

  if (!queue)
    return html`<div class="view queue"><h2>Queue</h2>${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="muted">Loading…</p>`}</div>`;

  const items = queue.items;
  const batch = items.filter((i) => !i.id.startsWith("live"));
  const queued = new Set(batch.filter((i) => i.job_type === "project").map((i) => i.project_id));
  const done = batch.filter((i) => i.status === "done" || i.status === "error").length;

  const add = (ids) => act(() => api.post("/api/queue", { project_ids: ids }));
  const reorder = (from, to) => {
    const order = moved(batch.map((i) => i.id), from, to);
    const byId = Object.fromEntries(batch.map((i) => [i.id, i]));
    setQueue({ ...queue, items: [...order.map((id) => byId[id]), ...items.filter((i) => i.id.startsWith("live"))] });
    return act(() => api.post("/api/queue/reorder", { entry_ids: order }));
  };
  const onMove = async (from, to, focus) => {
    await reorder(from, to);
    if (focus) requestAnimationFrame(() => document.querySelector(`#queue-list > li:nth-child(${to + 1}) .grip`)?.focus());
  };
  const start = async () => {
    try {
      await api.post("/api/queue/start");
      await load();
      follow();
    } catch (e) {
      toastError(e);
    }
  };
  const stop = () => act(() => api.post("/api/queue/stop"));
  const rerun = (item) => act(() => api.post(`/api/queue/${encodeURIComponent(item.id)}/rerender`));
  const remove = async (item) => {
    await api.del(`/api/queue/${encodeURIComponent(item.id)}`).catch(toastError);
    load();
  };
  const clear = async () => {
    if (!(await confirm({ title: "Clear the queue?", message: `All ${batch.length} entries and their results are removed.`, confirmLabel: "Clear", danger: true }))) return;
    act(() => api.post("/api/queue/clear"));
  };
  const drag = {
    over,
    start(e, index) {
      dragFrom.current = index;
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", String(index));
      setOver(index);
    },
    enter(e, index) {
      e.preventDefault();
      if (over !== index) setOver(index);
    },
    drop(e, index) {
      e.preventDefault();
      const from = dragFrom.current;
      dragFrom.current = null;
      setOver(undefined);
      if (from !== null && from !== index && index < batch.length) reorder(from, index);
    },
    end() {
      dragFrom.current = null;
      setOver(undefined);
    },
  };

  return html`<div class="view queue">
    <div class="row between">
      <h2>Queue</h2>
      <div class="row">
        <button type="button" class="primary" id="queue-start" disabled=${queue.running || !batch.length} onClick=${start}>Start</button>
        <button type="button" id="queue-stop" disabled=${!queue.running} onClick=${stop}>Stop</button>
        <button type="button" id="queue-clear" class="danger" disabled=${queue.running || !batch.length} onClick=${clear}>Clear</button>
      </div>
    </div>
    ${error ? html`<p class="error" role="alert" id="queue-error">${error}</p>` : null}
    <section class="panel" id="queue-state">
      <p id="queue-running" class="muted">${queue.running ? `Running: ${done} of ${batch.length} finished.` : "Not running."}</p>
      ${queue.running ? html`<${ProgressBar} id="queue-progress" value=${batch.length ? done / batch.length : 0} label="Batch" />` : null}
      ${lines.length ? html`<details class="log" id="queue-log"><summary>Log (${lines.length} lines)</summary>
        <div class="console">${lines.map((l, i) => html`<div key=${i}>${l}</div>`)}</div></details>` : null}
    </section>
    ${items.length === 0
      ? html`<${EmptyState} id="queue-empty" title="The queue is empty.">Add projects below, then start the batch or set a daily time.<//>`
      : html`<ol class="plain-list queue-list" id="queue-list" aria-label="Queue entries" onDragLeave=${(e) => e.currentTarget === e.target && setOver(undefined)}>
          ${items.map((item, index) => html`<${Entry} key=${item.id} item=${item} index=${index} count=${batch.length}
            attempts=${attempts[item.id]} running=${queue.running} onMove=${onMove} onRerun=${rerun} onRemove=${remove} drag=${drag} />`)}
        </ol>`}
    <${Schedule} at=${queue.scheduled_at} onChanged=${load} />
    <${AddProjects} queued=${queued} onAdd=${add} />
  </div>`;
}
