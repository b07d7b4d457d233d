// Numbers and times as the interface shows them.

// 12.3456 → "12.35 s"; absent → "".
export function seconds(value, digits = 2) {
  return value === null || value === undefined || Number.isNaN(Number(value)) ? "" : `${Number(value).toFixed(digits)} s`;
}

export function clock(value) {
  const total = Math.max(0, Number(value) || 0);
  const m = Math.floor(total / 60);
  const s = total - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, "0")}`;
}

// An ISO time (or epoch seconds) as "3 min ago" or a date.
export function when(value) {
  if (value === null || value === undefined || value === "") return "";
  const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  const diff = (Date.now() - date.getTime()) / 1000;
  if (diff < 45) return "just now";
  if (diff < 3600) return `${Math.round(diff / 60)} min ago`;
  if (diff < 86400) return `${Math.round(diff / 3600)} h ago`;
  return date.toLocaleString();
}

export function bytes(n) {
  if (n === null || n === undefined) return "";
  const units = ["B", "KB", "MB", "GB"];
  let value = Number(n);
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return `${value.toFixed(i ? 1 : 0)} ${units[i]}`;
}

// The last component of a path; render logs and outputs are shown by name,
// never by the absolute path of the engine's machine.
export function baseName(path) {
  const text = String(path || "");
  const parts = text.split(/[\\/]/);
  return parts[parts.length - 1] || text;
}

// The first `most` characters of `text` as a person counts them: never a
// half of a surrogate pair (the window's bridge refuses a lone one) nor a
// part of an emoji with its modifiers or joiners.
function headOf(text, most) {
  const whole = typeof Intl !== "undefined" && Intl.Segmenter
    ? Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment)
    : Array.from(text);
  return whole.length <= most ? text : whole.slice(0, most).join("");
}

// A name a person gave (a project's, a take's) as a file name that every
// system saves: no separators, no characters Windows refuses, no control
// characters, no trailing dots or spaces, no device name, at most 120
// characters (headOf); `fallback` when nothing is left.
export function fileNameOf(name, fallback) {
  let text = headOf(
    String(name || "")
      .replace(/[\u0000-\u001f\u007f<>:"/\\|?*]+/g, " ")
      .replace(/\s+/g, " ")
      .trim(),
    120
  ).replace(/[. ]+$/, "");
  if (/^(con|prn|aux|nul|com\d|lpt\d)(\.|$)/i.test(text)) text = `_${text}`;
  return text || fallback;
}

// A console line with every absolute path cut down to what follows the
// project's folder (or to its file name when it lies elsewhere). A path
// starts where a word does, or after "file://": the tail of a relative path
// ("blocks/x.html") and the path of a web address ("https://host/x.js") are
// no absolute paths.
export function relativeLine(line, projectId) {
  return String(line).replace(/(?:(?<=file:\/\/)|(?<![\w.:\\/-]))(?:[A-Za-z]:)?(?:[\\/][^\s\\/'"`]+)+[\\/]?/g, (path) => {
    const parts = path.split(/[\\/]/).filter(Boolean);
    const at = projectId ? parts.lastIndexOf(projectId) : -1;
    if (at >= 0 && at < parts.length - 1) return parts.slice(at + 1).join("/");
    return parts.length > 1 ? parts[parts.length - 1] : path;
  });
}

// Speech length of `text` at `secondsPerChar` (the engine's default rate when
// the catalogue has no calibration), counting speakable characters.
export function speechSeconds(text, secondsPerChar = 0.0912) {
  const speakable = String(text || "").replace(/[^\p{L}\p{N}]/gu, "").length;
  return Math.round(speakable * secondsPerChar * 100) / 100;
}
