// The catalogue of voices, faces, sources and avatar profiles, read once per
// page and again on demand, with the speech-rate calibration it carries.
import * as api from "../../lib/api.js";
import { signal } from "../../lib/html.js";

export const catalog = signal(null);
export const catalogError = signal("");
let loading = null;
let asked = 0;

// Reads the catalogue (again when `force`); an answer to an earlier read that
// arrives after a later one is dropped, so an older catalogue never returns.
export function loadCatalog(force = false) {
  if (loading && !force) return loading;
  const mine = ++asked;
  loading = api
    .get("/api/catalog")
    .then((answer) => {
      if (mine !== asked) return;
      catalog.value = answer;
      catalogError.value = "";
    })
    .catch((error) => {
      if (mine !== asked) return;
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

// The catalogue's default voice, or null when it has none.
export const defaultVoice = (c) => (c && c.defaults && c.defaults.voice) || null;

// The voice a render uses when none is chosen, as the engine picks it: the
// default, else the catalogue's only voice; null when there is no such one.
export function fallbackVoice(c) {
  if (defaultVoice(c)) return defaultVoice(c);
  const voices = names(c && c.voices);
  return voices.length === 1 ? voices[0] : null;
}

// What the Voice field says it uses when none is chosen.
export function fallbackVoiceText(c) {
  if (defaultVoice(c)) return `Catalogue default (${defaultVoice(c)})`;
  return fallbackVoice(c) ? `The catalogue's only voice (${fallbackVoice(c)})` : "No default voice: choose one";
}

// What a render of `project` would lack for a voice, as a sentence for the
// user, or "" when every spoken line has one: a line with no voice of its own
// (nor from its avatar profile), no project voice or profile voice, and no
// default in the catalogue `c` makes the render fail part-way.
export function missingVoice(project, c) {
  if (!c || fallbackVoice(c)) return "";
  const profileVoice = (name) => (name && ((c.avatar_profiles || []).find((p) => p.name === name) || {}).voice) || null;
  if (project.voice || profileVoice(project.default_avatar_profile) || profileVoice(c.defaults && c.defaults.avatar_profile)) return "";
  const spoken = (item) => String(item.text || "").trim() && !item.voice && !profileVoice(item.avatar_profile);
  const speaks = (project.scenes || []).some((s) => s.type === "talking_head" && spoken(s))
    || (project.effects_tracks || []).some((e) => (e.kind === "voiceover" || e.kind === "talking_head_pip") && spoken(e));
  if (!speaks) return "";
  return (c.voices || []).length
    ? "This project has lines to speak but no voice: the catalogue has no default voice. Choose a voice under Presenter, then render."
    : "This project has lines to speak but the catalogue has no voice. Connect the avatar engine in Settings, choose a voice under Presenter, then render.";
}
