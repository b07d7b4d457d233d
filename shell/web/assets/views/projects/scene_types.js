// The scene types the project model accepts, with the fields the editor
// offers for each and the control that edits them. A required field left
// blank is not sent, so the engine names it; optional ones send their value.
import { baseName } from "../../lib/format.js";

const ANIMATIONS = ["fade_in_slide_up", "slide_in_right", "zoom_pan", "slow_push_in", "drift", "punch_in"];

const text = (name, label, extra = {}) => ({ name, label, kind: "text", ...extra });
const seconds = (name, label, extra = {}) => ({ name, label, kind: "seconds", ...extra });

export const SCENE_TYPES = {
  title_card: {
    label: "Title card",
    fields: [
      text("product", "Product", { required: true }),
      text("tagline", "Tagline", { required: true }),
      seconds("duration", "Duration"),
      { name: "accent_color", label: "Accent colour", kind: "color" },
    ],
    summary: (s) => [s.product, s.tagline].filter(Boolean).join(" — "),
    fresh: (project) => ({ product: project.product || project.meta.name, tagline: "", duration: 4 }),
  },
  screen: {
    label: "Screen",
    fields: [
      { name: "screenshot", label: "Screenshot", kind: "asset", accept: "image" },
      text("caption", "Caption"),
      seconds("duration", "Duration"),
      { name: "animation", label: "Animation", kind: "choice", options: ANIMATIONS },
      text("stat", "Stat", { nullable: true }),
    ],
    summary: (s) => s.caption || s.screenshot,
    fresh: () => ({ screenshot: "", caption: "", duration: 8, animation: "fade_in_slide_up" }),
  },
  stat_card: {
    label: "Stat card",
    fields: [
      { name: "screenshot", label: "Screenshot", kind: "asset", accept: "image", required: true },
      text("stat", "Stat", { required: true }),
      text("caption", "Caption"),
      seconds("duration", "Duration"),
    ],
    summary: (s) => [s.stat, s.caption].filter(Boolean).join(" "),
    fresh: () => ({ stat: "", caption: "", duration: 8 }),
  },
  talking_head: {
    label: "Talking head",
    fields: [
      text("text", "Narration", { required: true, multiline: true }),
      { name: "voice", label: "Voice", kind: "voice" },
      { name: "face", label: "Face", kind: "face" },
      { name: "speed", label: "Speed", kind: "number", nullable: true, step: 0.05 },
      seconds("duration", "Duration", { nullable: true, hint: "Empty: measured at the next render." }),
      { name: "pip_mode", label: "Show as picture-in-picture", kind: "check" },
    ],
    summary: (s) => s.text,
    fresh: () => ({ text: "" }),
  },
  media_card: {
    label: "Media card",
    fields: [
      { name: "path", label: "Media", kind: "asset", accept: "media", required: true, fullPath: true },
      { name: "label", label: "Role", kind: "choice", options: ["intro", "outro", "b_roll", "bumper"], empty: "None" },
      seconds("duration", "Duration", { measured: true }),
      seconds("fade_in", "Fade in"),
      seconds("fade_out", "Fade out"),
    ],
    // The file by its name, not its place on the engine's disk.
    summary: (s) => (s.path ? baseName(s.path) : ""),
    fresh: () => ({ fade_in: 0, fade_out: 0.5 }),
  },
  demo: {
    label: "Demo capture",
    fields: [
      text("base_url", "Address", { nullable: true }),
      text("caption", "Caption"),
      seconds("duration", "Duration"),
      { name: "capture_mode", label: "Capture", kind: "choice", options: ["video", "screenshots"] },
    ],
    summary: (s) => s.caption || s.base_url,
    fresh: () => ({ caption: "", duration: 12, capture_mode: "video" }),
  },
  outro: {
    label: "Outro",
    fields: [
      text("product", "Product", { required: true }),
      text("url", "Address", { required: true }),
      text("tagline", "Tagline", { required: true }),
      seconds("duration", "Duration"),
      { name: "accent_color", label: "Accent colour", kind: "color" },
      text("emoji", "Emoji", { nullable: true }),
    ],
    summary: (s) => [s.product, s.url].filter(Boolean).join(" · "),
    fresh: (project) => ({ product: project.product || project.meta.name, url: "", tagline: "", duration: 6 }),
  },
  chapter_marker: {
    label: "Chapter marker",
    fields: [text("title", "Title", { required: true })],
    summary: (s) => s.title,
    fresh: () => ({ title: "" }),
    noTiming: true,
  },
  custom: {
    label: "Layer composition",
    fields: [text("composition", "Composition id", { required: true }), seconds("duration", "Duration")],
    summary: (s) => s.composition,
    fresh: () => ({ duration: 5 }),
  },
  blank: {
    label: "Blank",
    fields: [seconds("duration", "Duration")],
    summary: () => "",
    fresh: () => ({ duration: 3 }),
  },
};

// The editor's transition names; a transition is stored as "name:seconds".
export const TRANSITIONS = ["crossfade", "fade", "dissolve", "slide_left", "slide_right", "zoom_in", "wipe", "film_burn", "cut"];

export function parseTransition(value) {
  if (!value || value === "auto") return { name: "", seconds: 0.4 };
  const [name, secs] = String(value).split(":");
  const number = Number(secs);
  return { name: name.trim(), seconds: secs !== undefined && Number.isFinite(number) ? number : 0.4 };
}

export function formatTransition(name, secs) {
  if (!name) return null;
  if (name === "cut") return "cut";
  return `${name}:${Math.round(secs * 100) / 100}`;
}

// A scene id not yet used by any scene, clip or track of the project.
export function freshId(project, stem) {
  const used = new Set();
  for (const list of ["scenes", "effects_tracks", "audio_tracks"]) for (const item of project[list] || []) used.add(item.id);
  const base = String(stem).replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "").toLowerCase() || "item";
  for (let n = 1; ; n++) {
    const id = `${base}-${n}`;
    if (!used.has(id)) return id;
  }
}

// A scene as a person finds it in the list: by its place and its type,
// "scene 2 (Title card)".
export function sceneName(project, id) {
  const scenes = project.scenes || [];
  const index = scenes.findIndex((s) => s.id === id);
  if (index < 0) return "a removed scene";
  const type = SCENE_TYPES[scenes[index].type];
  return `scene ${index + 1} (${type ? type.label : scenes[index].type})`;
}

// The length a scene takes on the timeline when the record has none yet.
export function sceneSeconds(scene) {
  if (SCENE_TYPES[scene.type] && SCENE_TYPES[scene.type].noTiming) return 0;
  return typeof scene.duration === "number" ? scene.duration : 0;
}
