// The daily start time of the batch: a time and whether it is on, with the
// next run it gives.
import * as api from "../../lib/api.js";
import { html, useEffect, useState } from "../../lib/html.js";
import { Checkbox } from "../../components/fields.js";
import { nextRun } from "./queue_model.js";

export function Schedule({ at, onChanged }) {
  const [time, setTime] = useState(at || "09:00");
  const [error, setError] = useState("");
  useEffect(() => {
    if (at) setTime(at);
  }, [at]);
  const apply = async (on, value = time) => {
    setError("");
    try {
      if (on) await api.post("/api/queue/schedule", { at: value });
      else await api.del("/api/queue/schedule");
      onChanged();
    } catch (e) {
      setError(e.message);
    }
  };
  const next = at ? nextRun(at) : null;
  return html`<section class="panel" id="queue-schedule">
    <h3>Daily start</h3>
    <div class="row">
      <${Checkbox} label="Start the batch every day at" name="schedule-on" checked=${!!at} onChange=${(on) => apply(on)} />
      <input type="time" name="schedule-at" aria-label="Daily start time" value=${time}
        onChange=${(e) => {
          setTime(e.currentTarget.value);
          if (at) apply(true, e.currentTarget.value);
        }} />
    </div>
    <p class="muted" id="schedule-next">${next ? `Next run: ${next.toLocaleString()}` : "No daily start set."}</p>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
  </section>`;
}
