// One open project: its document as last saved, the user's draft on top of
// it, and the save. Edits save themselves shortly after the last change,
// sending only the fields that changed (the engine keeps what a body leaves
// out). Before each save the stored document is read again: when someone
// else changed one of those fields meanwhile (another window, a render
// promoting measured durations) nothing is overwritten until the user chooses.
// The editor keeps its own undo and redo of the user's last edits: the
// browser's text undo knows nothing of scenes and would change whichever
// field it last typed into.
import * as api from "../../lib/api.js";
import { signal } from "../../lib/html.js";
import { SCENE_TYPES } from "./scene_types.js";

const SAVE_DELAY_MS = 700;
const UNDO_LIMIT = 100;
// Keystrokes into one field within this long of each other undo as one edit.
const MERGE_MS = 1500;
const LISTS = ["scenes", "effects_tracks", "audio_tracks", "groups"];
const CLIP_KINDS = ["composition", "talking_head_pip", "voiceover", "hyperframes", "lower_third"];

// A validation location as the key the editor's fields look up:
// ["body", "scenes", 2, "title_card", "product"] gives "scenes.<id>.product"
// for the scene at index 2 of the sent list (the union's tag is dropped).
export function problemKey(loc, sent) {
  const parts = Array.isArray(loc) ? loc.slice() : [];
  if (parts[0] === "body") parts.shift();
  if (LISTS.includes(parts[0]) && typeof parts[1] === "number") {
    const item = sent && sent[parts[0]] && sent[parts[0]][parts[1]];
    const rest = parts.slice(2);
    if (typeof rest[0] === "string" && (SCENE_TYPES[rest[0]] || CLIP_KINDS.includes(rest[0])) && rest.length > 1) rest.shift();
    return [parts[0], item && item.id !== undefined ? item.id : parts[1], ...rest].join(".");
  }
  return parts.join(".");
}

export const errorFor = (errors, list, id, field) => errors[`${list}.${id}.${field}`];

// The first answers for a project about to open (its document and its
// timeline), asked for as the navigation to it happens, before anything of
// its editor is drawn; the editor that opens it takes them, once.
let ahead = null;

export function askAhead(id) {
  ahead = { id, project: api.get(api.projectPath(id)), timeline: api.get(api.projectPath(id, "timeline")) };
  ahead.project.catch(() => {});
  ahead.timeline.catch(() => {});
}

// The answers asked for ahead for `id`, if any; none are kept after.
export function takeAhead(id) {
  const taken = ahead && ahead.id === id ? ahead : null;
  ahead = null;
  return taken;
}

export class ProjectEditor {
  constructor(id) {
    this.id = id;
    this.path = api.projectPath(id);
    this.project = signal(null); // the draft the views show
    this.status = signal("loading"); // loading | saved | dirty | saving | invalid | conflict | failed
    this.message = signal("");
    this.errors = signal({}); // problemKey → the engine's message
    this.revision = signal(0); // bumps after every stored change (the timeline reloads)
    this.saved = null; // the document as the engine last answered it
    this.dirty = new Set();
    this.timer = null;
    this.running = null;
    // Edits to undo and redo, newest last: { label, fields: { name: [before, after] } }
    // or, for a change the engine keeps as a timeline revision, { label, revision }.
    this.undoStack = [];
    this.redoStack = [];
    this.history = signal({ undo: null, redo: null }); // the labels the buttons show
    // Scenes just added whose fields the user has not yet been in and left:
    // the engine's refusal of their blank required fields is not shown yet.
    this.fresh = signal(new Set());
  }

  // The engine's messages the fields show: none yet for fresh scenes.
  shownErrors() {
    const fresh = this.fresh.value;
    const errors = this.errors.value;
    if (!fresh.size) return errors;
    return Object.fromEntries(Object.entries(errors).filter(([key]) => !fresh.has(key.split(".")[1]) || !key.startsWith("scenes.")));
  }

  markFresh(id, on) {
    const next = new Set(this.fresh.value);
    on ? next.add(id) : next.delete(id);
    this.fresh.value = next;
  }

  // Edits that can be undone and redone, as their labels.
  publishHistory() {
    const last = (stack) => (stack.length ? stack[stack.length - 1].label : null);
    this.history.value = { undo: last(this.undoStack), redo: last(this.redoStack) };
  }

  // Notes an edit of `field` from `before` to `after`. Edits with the same
  // `merge` key in quick succession (typing into one field) make one step.
  record(field, before, after, { label = "Edit", merge = null } = {}) {
    if (before === after) return;
    const now = Date.now();
    const top = this.undoStack[this.undoStack.length - 1];
    if (merge && top && top.merge === merge && now - top.at < MERGE_MS && top.fields && field in top.fields) {
      top.fields[field][1] = after;
      top.at = now;
    } else {
      this.undoStack.push({ label, merge, at: now, fields: { [field]: [before, after] } });
      if (this.undoStack.length > UNDO_LIMIT) this.undoStack.shift();
    }
    this.redoStack = [];
    this.publishHistory();
  }

  // The engine changed the stored document by itself (a render promoting
  // measured durations, a timeline revision restored) from `before` to
  // `after`. A step that changed what the engine changed would, undone or
  // redone, silently put back the older value: it goes, with every step
  // beyond it (older ones to undo, later ones to redo), whose snapshots of
  // the same lists hold it. The other steps stay and take the engine's
  // values, so stepping through them keeps the engine's change.
  followEngine(before, after) {
    const changes = engineChanges(before, after);
    if (!changes.size) return;
    const follow = (stack) => {
      let cut = -1;
      stack.forEach((entry, i) => {
        if (entry.fields && contradicts(entry.fields, changes)) cut = i;
      });
      const kept = stack.slice(cut + 1);
      for (const entry of kept) if (entry.fields) rebase(entry.fields, changes);
      return kept;
    };
    this.undoStack = follow(this.undoStack);
    this.redoStack = follow(this.redoStack);
    this.publishHistory();
  }

  clearHistory() {
    this.undoStack = [];
    this.redoStack = [];
    this.publishHistory();
  }

  async undo() {
    return this.step(this.undoStack, this.redoStack, 0, "undo");
  }

  async redo() {
    return this.step(this.redoStack, this.undoStack, 1, "redo");
  }

  // Takes the newest step of `from`, puts back side `side` of its fields (or
  // moves its timeline revision in `direction`) and files it under `to`.
  async step(from, to, side, direction) {
    const entry = from.pop();
    if (!entry) return false;
    if (entry.revision) {
      if (!(await this.flush())) {
        from.push(entry);
        return false;
      }
      try {
        const path = api.projectPath(this.id, "timeline", "revisions", entry.revision, "restore");
        this.adopt(await api.post(path, { direction }), { keepHistory: true });
      } catch (error) {
        from.push(entry);
        this.publishHistory();
        throw error;
      }
    } else {
      for (const [field, values] of Object.entries(entry.fields)) this.set(field, values[side], { record: false });
    }
    entry.at = 0; // the next edit starts a step of its own
    to.push(entry);
    this.publishHistory();
    return true;
  }

  // Reads the stored document (or takes `answer`, a request for it already
  // on its way) as the saved state, with an empty history.
  async load(answer = null) {
    try {
      const project = await (answer || api.get(this.path));
      this.saved = project;
      this.project.value = project;
      this.dirty.clear();
      this.errors.value = {};
      this.message.value = "";
      this.status.value = "saved";
      this.revision.value++;
      this.clearHistory();
    } catch (error) {
      this.status.value = "failed";
      this.message.value = error.message;
      throw error;
    }
  }

  // The engine answered a whole new document (a narrow route, an apply, a
  // restore): it becomes the saved state, with unsaved edits kept on top.
  // With `undoable` the change becomes a step of its own (`label`, and the
  // timeline `revision` the engine made of it, if any); else steps it would
  // contradict are dropped.
  adopt(project, { undoable = false, label = "Edit", revision = null, keepHistory = false } = {}) {
    const before = this.project.value;
    if (undoable && revision) {
      this.undoStack.push({ label, revision, at: 0 });
      this.redoStack = [];
      this.publishHistory();
    } else if (undoable) {
      const fields = {};
      for (const field of LISTS)
        if (JSON.stringify(before[field]) !== JSON.stringify(project[field])) fields[field] = [before[field], project[field]];
      if (Object.keys(fields).length) {
        this.undoStack.push({ label, at: 0, fields });
        this.redoStack = [];
        this.publishHistory();
      }
    } else if (!keepHistory && this.saved) {
      this.followEngine(this.saved, project);
    }
    this.saved = project;
    const draft = { ...project };
    for (const field of this.dirty) draft[field] = this.project.value[field];
    this.project.value = draft;
    this.revision.value++;
  }

  // Changes `field` of the draft; the change is a step of the undo history
  // unless `record` is false (see `record` for `label` and `merge`).
  set(field, value, { record = true, label, merge } = {}) {
    if (record) this.record(field, this.project.value[field], value, { label, merge });
    this.project.value = { ...this.project.value, [field]: value };
    this.dirty.add(field);
    if (this.status.value !== "conflict") this.status.value = "dirty";
    this.schedule();
  }

  // `fn` gets the current list and returns the new one.
  setList(field, fn, options) {
    this.set(field, fn(this.project.value[field] || []), options);
  }

  schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.save(), SAVE_DELAY_MS);
  }

  // Saves what is pending now; true when nothing is left unsaved.
  async flush() {
    clearTimeout(this.timer);
    if (this.running) await this.running;
    if (this.dirty.size && this.status.value !== "conflict") await this.save();
    return this.dirty.size === 0;
  }

  async save({ overwrite = false } = {}) {
    clearTimeout(this.timer);
    if (this.running) {
      await this.running;
      if (!this.dirty.size) return true;
    }
    if (!this.dirty.size) return true;
    this.running = this.store(overwrite);
    try {
      return await this.running;
    } finally {
      this.running = null;
    }
  }

  async store(overwrite) {
    const fields = [...this.dirty];
    const draft = this.project.value;
    const body = {};
    for (const field of fields) body[field] = draft[field];
    this.status.value = "saving";
    try {
      if (!overwrite) {
        // A change made elsewhere to fields this save does not send is kept
        // (the body leaves them out); one to a field it sends waits for the user.
        const stored = await api.get(this.path);
        if (stored.meta.updated_at !== this.saved.meta.updated_at) {
          const clash = fields.some((f) => JSON.stringify(stored[f]) !== JSON.stringify(this.saved[f]));
          if (clash) {
            this.status.value = "conflict";
            this.message.value = "This project was changed elsewhere since it was opened here.";
            return false;
          }
        }
      }
      this.dirty = new Set([...this.dirty].filter((f) => !fields.includes(f)));
      const saved = await api.put(this.path, body);
      // Fields edited again while the save ran stay the draft's.
      this.saved = saved;
      const next = { ...saved };
      for (const field of this.dirty) next[field] = this.project.value[field];
      this.project.value = next;
      this.errors.value = {};
      this.message.value = policyNote(saved.text_policy_fixes);
      this.status.value = this.dirty.size ? "dirty" : "saved";
      this.revision.value++;
      if (this.dirty.size) this.schedule();
      return true;
    } catch (error) {
      for (const field of fields) this.dirty.add(field);
      if (error.status === 422 && error.problems.length) {
        const errors = {};
        for (const p of error.problems) errors[problemKey(p.loc, body)] = p.msg;
        this.errors.value = errors;
        this.status.value = "invalid";
        this.message.value = "Not saved: fix the marked fields.";
      } else {
        this.status.value = "failed";
        this.message.value = error.message;
      }
      return false;
    }
  }

  // The user's way out of a conflict: take the stored document (dropping the
  // unsaved edits) or write the draft over it.
  async resolveConflict(keepMine) {
    if (keepMine) {
      this.status.value = "dirty";
      return this.save({ overwrite: true });
    }
    this.dirty.clear();
    await this.load();
    return true;
  }

  // A stored change made by the engine (a finished render, a rewrite undone
  // in the copy review): when nothing is pending the stored document
  // replaces the saved one and the undo history follows it; else the next
  // save meets the change as a conflict.
  async refreshFromEngine() {
    if (this.dirty.size || this.running) return;
    let stored;
    try {
      stored = await api.get(this.path);
    } catch (error) {
      return;
    }
    if (this.dirty.size || this.running) return;
    this.adopt(stored);
  }
}

// What the engine changed from `before` to `after`, field by field: for a
// list of items with ids whose ids and order stayed, each changed item's
// changed members with their new values (undefined: removed); else the
// whole field (`whole`).
function engineChanges(before, after) {
  const changes = new Map();
  for (const field of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (field === "meta" || same(before[field], after[field])) continue;
    const was = before[field];
    const now = after[field];
    if (!sameItems(was, now)) {
      changes.set(field, { whole: true });
      continue;
    }
    const items = new Map();
    now.forEach((item, i) => {
      const old = was[i];
      const members = {};
      for (const key of new Set([...Object.keys(old), ...Object.keys(item)]))
        if (!same(old[key], item[key])) members[key] = item[key];
      if (Object.keys(members).length) items.set(item.id, members);
    });
    changes.set(field, { whole: false, items });
  }
  return changes;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const idsOf = (list) => (Array.isArray(list) && list.every((item) => item && typeof item === "object" && item.id !== undefined)
  ? list.map((item) => item.id) : null);

// Both lists of items with ids, the same ids in the same order.
function sameItems(a, b) {
  const [x, y] = [idsOf(a), idsOf(b)];
  return !!x && !!y && x.length === y.length && x.every((id, i) => id === y[i]);
}

// A step's fields ({ name: [before, after] }) changed what the engine
// changed: the same member of the same item, or a field the engine changed
// whole. Adding or removing an item is no contradiction: the item comes and
// goes as the engine left it.
function contradicts(fields, changes) {
  for (const [field, [was, now]] of Object.entries(fields)) {
    const change = changes.get(field);
    if (!change) continue;
    if (change.whole || !idsOf(was) || !idsOf(now)) return true;
    const before = new Map(was.map((item) => [item.id, item]));
    for (const item of now) {
      const members = change.items.get(item.id);
      const old = before.get(item.id);
      if (members && old && Object.keys(members).some((key) => !same(old[key], item[key]))) return true;
    }
  }
  return false;
}

// Writes the engine's changed members into both sides of a step it did not
// contradict.
function rebase(fields, changes) {
  for (const [field, sides] of Object.entries(fields)) {
    const change = changes.get(field);
    if (!change || change.whole) continue;
    for (let side = 0; side < 2; side++) {
      sides[side] = sides[side].map((item) => {
        const members = change.items.get(item.id);
        if (!members) return item;
        const next = { ...item };
        for (const [key, value] of Object.entries(members)) {
          if (value === undefined) delete next[key];
          else next[key] = value;
        }
        return next;
      });
    }
  }
}

function policyNote(fixes) {
  if (!Array.isArray(fixes) || !fixes.length) return "";
  const words = fixes.map((f) => `"${f.matched}" → "${f.replacement}"`).join(", ");
  return `Spoken text adjusted for the voice: ${words}.`;
}
