// A project's asset files: the list, uploads with progress, and their kinds
// and full paths for the scene fields that pick them.
import * as api from "../../lib/api.js";
import { html, signal, useEffect, useState } from "../../lib/html.js";
import { bytes, seconds as fmtSeconds } from "../../lib/format.js";
import { FilePicker } from "../../components/file_picker.js";
import { EmptyState } from "../../components/empty.js";

const KINDS = {
  image: ["png", "jpg", "jpeg", "webp", "gif", "svg"],
  video: ["mp4", "mov", "webm", "mkv", "m4v"],
  audio: ["wav", "mp3", "m4a", "flac", "ogg", "aac"],
};

export function kindOf(name) {
  const ext = String(name).split(".").pop().toLowerCase();
  return Object.keys(KINDS).find((k) => KINDS[k].includes(ext)) || "other";
}

// accept: "image", "audio", "media" (video or image) or "any".
export function fits(name, accept) {
  const kind = kindOf(name);
  if (accept === "media") return kind === "video" || kind === "image";
  return accept === "any" || !accept || kind === accept;
}

export class AssetStore {
  constructor(projectId) {
    this.projectId = projectId;
    this.names = signal([]);
    this.error = signal("");
    this.folder = ""; // the project's assets folder on the engine's machine, once known
    this.uploaded = 0; // uploads finished so far, so a list fetched before one does not hide it
  }

  // Learns the assets folder from any stored full path that lies in it.
  learnFolder(project) {
    if (this.folder || !project) return;
    const candidates = [
      ...(project.scenes || []).map((s) => s.path),
      ...(project.audio_tracks || []).map((t) => t.source),
    ].filter((p) => typeof p === "string" && /[\\/]assets[\\/][^\\/]+$/.test(p));
    if (candidates.length) this.folder = candidates[0].replace(/[\\/][^\\/]+$/, "");
  }

  async load() {
    const uploadedBefore = this.uploaded;
    try {
      const names = await api.get(api.projectPath(this.projectId, "assets"));
      this.names.value =
        this.uploaded === uploadedBefore ? names : [...new Set([...names, ...this.names.value])].sort();
      this.error.value = "";
    } catch (error) {
      this.error.value = error.message;
    }
  }

  upload(file, onProgress) {
    return api.upload(api.projectPath(this.projectId, "assets"), file, onProgress).then((answer) => {
      if (answer && answer.path) this.folder = answer.path.replace(/[\\/][^\\/]+$/, "");
      this.uploaded += 1;
      const names = new Set(this.names.value);
      names.add(answer.filename);
      this.names.value = [...names].sort();
      return answer;
    });
  }

  // The stored reference for `name`: the full path where the engine measures
  // the file on save (media cards, audio tracks), else the bare name.
  referenceOf(name, fullPath) {
    if (!name) return name;
    const sep = this.folder.includes("\\") ? "\\" : "/";
    return fullPath && this.folder ? `${this.folder}${sep}${name}` : name;
  }
}

// The drag type of an asset dragged from the bin onto a scene's media field.
export const ASSET_DRAG = "application/x-quorvane-asset";

const KIND_LABEL = { image: "Image", video: "Video", audio: "Audio", other: "File" };

// What the bin shows of one file: its picture (a blob: the desktop window
// shows images of its own origin only), or the player's first frame, and
// its size and length as measured here.
function useAssetLook(projectId, name, kind) {
  const [look, setLook] = useState({ src: "", size: null, duration: null });
  useEffect(() => {
    let live = true;
    let url = "";
    const path = api.projectPath(projectId, "assets", name);
    const merge = (change) => live && setLook((l) => ({ ...l, ...change }));
    if (kind === "image") {
      api.get(path).then((blob) => {
        url = URL.createObjectURL(blob);
        merge({ src: url, size: blob.size });
      }).catch(() => {});
    } else {
      api.byteSize(path).then((size) => merge({ size })).catch(() => {});
      if (kind === "video" || kind === "audio") api.ticketUrl(path).then((src) => merge({ src })).catch(() => {});
    }
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [projectId, name, kind]);
  return [look, (duration) => setLook((l) => ({ ...l, duration }))];
}

function AssetItem({ projectId, name }) {
  const kind = kindOf(name);
  const [look, setDuration] = useAssetLook(projectId, name, kind);
  const measured = (e) => Number.isFinite(e.currentTarget.duration) && setDuration(e.currentTarget.duration);
  let thumb = html`<span class=${"thumb kind " + kind} aria-hidden="true">${kind === "audio" ? "♪" : "▤"}</span>`;
  if (kind === "image" && look.src) thumb = html`<img class="thumb" src=${look.src} alt=${name} />`;
  if (kind === "video" && look.src)
    thumb = html`<video class="thumb" src=${look.src + "#t=0.1"} preload="metadata" muted aria-label=${name}
      onLoadedMetadata=${measured}></video>`;
  const facts = [KIND_LABEL[kind], look.duration !== null ? fmtSeconds(look.duration) : "", look.size !== null ? bytes(look.size) : ""];
  const drag = (e) => {
    e.dataTransfer.effectAllowed = "copy";
    e.dataTransfer.setData(ASSET_DRAG, name);
    e.dataTransfer.setData("text/plain", name);
  };
  return html`<li data-name=${name} draggable="true" onDragStart=${drag} title="Drag onto a scene's media field">
    ${thumb}
    ${kind === "audio" && look.src
      ? html`<audio src=${look.src} preload="metadata" onLoadedMetadata=${measured} hidden></audio>`
      : null}
    <span class="asset-text"><span class="asset-name">${name}</span>
      <span class="muted asset-facts">${facts.filter(Boolean).join(" · ")}</span></span>
  </li>`;
}

// The assets panel: upload, and the files with their thumbnails, sizes and
// lengths, each draggable onto a scene's media field.
export function AssetsPanel({ store }) {
  useEffect(() => {
    store.load();
  }, [store]);
  const names = store.names.value;
  return html`<section class="panel" id="assets">
    <div class="row between"><h3>Assets</h3>
      <${FilePicker} id="asset-upload" label="Upload files" accept="image/*,video/*,audio/*"
        upload=${(file, progress) => store.upload(file, progress)} onUploaded=${() => {}} />
    </div>
    ${store.error.value ? html`<p class="error">${store.error.value}</p>` : null}
    ${names.length
      ? html`<ul class="asset-list" aria-label="Asset files">${names.map(
          (n) => html`<${AssetItem} key=${n} projectId=${store.projectId} name=${n} />`
        )}</ul>`
      : html`<${EmptyState} title="No assets yet.">Upload screenshots, logos, videos and audio to use them in scenes.<//>`}
  </section>`;
}
