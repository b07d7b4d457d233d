// What the queue view computes from the engine's answers.

// The attempts in an entry's events: each opens with "plan_created" and
// closes with "render_completed" or "render_superseded" (its outcome); an
// open one has no end. seconds is null while open.
export function attemptsOf(events) {
  const out = [];
  for (const e of events) {
    if (e.event === "plan_created") out.push({ started: e.created_at, ended: null, outcome: "running", seconds: null });
    else if ((e.event === "render_completed" || e.event === "render_superseded") && out.length && !out[out.length - 1].ended) {
      const last = out[out.length - 1];
      last.ended = e.created_at;
      last.outcome = e.outcome || (e.event === "render_completed" ? "done" : "stopped");
      last.seconds = Math.max(0, (new Date(e.created_at) - new Date(last.started)) / 1000);
    }
  }
  return out;
}

// `ids` with the one at `from` moved to `to`.
export function moved(ids, from, to) {
  const out = ids.slice();
  const [id] = out.splice(from, 1);
  out.splice(to, 0, id);
  return out;
}

// The next local time "HH:MM" comes round after `now`; null for bad text.
export function nextRun(at, now = new Date()) {
  const match = /^(\d{1,2}):(\d{2})$/.exec(at || "");
  if (!match) return null;
  const next = new Date(now);
  next.setHours(Number(match[1]), Number(match[2]), 0, 0);
  if (next <= now) next.setDate(next.getDate() + 1);
  return next;
}
