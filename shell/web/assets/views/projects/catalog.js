// The catalogue of voices, faces, sources and avatar profiles, read once per
// page and again on demand, with the speech-rate calibration it carries.
import * as api from "../../lib/api.js";
import { signal } from "../../lib/html.js";

export const catalog = signal(null);
export const catalogError = signal("");
let loading = null;

export function loadCatalog(force = false) {
  if (loading && !force) return loading;
  loading = api
    .get("/api/catalog")
    .then((answer) => {
      catalog.value = answer;
      catalogError.value = "";
    })
    .catch((error) => {
      catalogError.value = error.message;
      loading = null;
    });
  return loading;
}

export const names = (list) => (list || []).map((e) => e.name);

// Seconds per speakable character of `voice`, as the engine resolves it:
// the calibration entry whose voice id is the voice or its leading part.
export function secondsPerChar(voice) {
  const entries = (catalog.value && catalog.value.calibration) || [];
  const name = String(voice || "").toLowerCase();
  if (name) {
    const entry = entries.find((e) => {
      const id = String(e.voice_id || "").toLowerCase();
      return id && (name === id || name.startsWith(id));
    });
    if (entry && entry.seconds_per_char > 0) return entry.seconds_per_char;
  }
  return 0.0912;
}
