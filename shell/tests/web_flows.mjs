// Drives the web interface, as the engine hosts it, through one flow in
// headless Chromium and prints what the page showed as one JSON object.
// The job (a JSON object, the first argument) names the engine's base URL,
// the flow, the token and what the flow needs; with "shell" set the page gets
// a stand-in `window.quorvaneShell` that answers the commands the interface
// sends (in the shapes the real shell answers) and records them, and the
// driver can raise shell events in the page. With "shots" set, flows write a
// screenshot of each step into that folder.
import { mkdir, readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { LONGEST_WAIT, launchPage, loadStretched } from './page_browser.mjs';
import { servedAsTheWindow } from './window_page.mjs';

const job = JSON.parse(process.argv[2]);
const LONG = LONGEST_WAIT;

function fakeShell(config) {
  const calls = [];
  const listeners = {};
  window.__shellCalls = calls;
  window.__shellEmit = (event, payload) => (listeners[event] || []).forEach((f) => f(payload));
  const notResponding = {
    available: false, compatible: false, version: null, protocol: null,
    reason: 'Kelvora engine is not responding on localhost:8767', foreign_engine: false,
  };
  const answers = {
    check_server: () => true,
    read_shared_auth: () => (config.sharedToken ? JSON.stringify({ accessToken: config.sharedToken }) : null),
    write_shared_auth: () => true,
    clear_shared_auth: () => true,
    'plugin:deep-link|get_current': () => (config.firstUrl ? [config.firstUrl] : null),
    restart_engine: () => ({ status: 'running', lastExit: null }),
    get_data_location: () => '/data/here',
    discover_nimbrel_engine: () => config.discovery || notResponding,
    get_engine_status: () => ({ status: 'running', lastExit: null }),
    // Held, as a large file is, until the driver calls __releaseSaves().
    save_download: (args) => new Promise((resolve) => {
      window.__shellSaves.push(args.name);
      const before = window.__releaseSaves;
      window.__releaseSaves = () => {
        before();
        resolve({ path: `/home/person/Downloads/${args.name}` });
      };
    }),
  };
  window.__shellSaves = [];
  window.__releaseSaves = () => {};
  window.quorvaneShell = {
    invoke: (name, args) => {
      calls.push(name);
      const answer = answers[name];
      return answer ? Promise.resolve(answer(args)) : Promise.reject(new Error(`unknown command ${name}`));
    },
    listen: (event, handler) => {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => { listeners[event] = listeners[event].filter((f) => f !== handler); });
    },
  };
}

// An engine answer read by the driver beside the page, only to check what
// the page did; every action goes through the page.
const engine = async (p) => (await fetch(job.base + p, { headers: { Authorization: `Bearer ${job.token}` } })).json();
const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const look = (page) => page.evaluate(() => ({
  class: document.documentElement.className,
  background: getComputedStyle(document.body).backgroundColor,
  stored: localStorage.getItem('quorvane-theme'),
}));

let shotCount = 0;
async function shot(page, name) {
  if (!job.shots) return;
  await mkdir(job.shots, { recursive: true });
  shotCount += 1;
  await page.screenshot({ path: path.join(job.shots, `${String(shotCount).padStart(2, '0')}-${name}.png`), fullPage: true });
}

// Signs in with `token` through the form, by its label and button.
async function signIn(page, token) {
  await fill(page, 'Access token', token);
  await press(page, 'Sign in');
}

// Waits until the editor says every edit is stored ("All changes saved").
async function saved(page) {
  try {
    await page.waitForFunction(() => [...document.querySelectorAll('[role=status]')]
      .some((e) => e.textContent.trim().startsWith('All changes saved')), { timeout: loadStretched(30000) });
  } catch (error) {
    const state = await page.evaluate(() => [...document.querySelectorAll('[role=status], [role=alert]')]
      .map((e) => e.textContent.trim()).filter(Boolean).join(' / '));
    throw new Error(`the project was not saved: ${state}`);
  }
}

async function setValue(page, selector, value) {
  await typeOver(page, await page.waitForSelector(selector), value);
}

// The duration of the video element `selector` once its metadata arrived.
async function videoDuration(page, selector) {
  return (await page.waitForSelector(selector)).evaluate((v) => new Promise((resolve, reject) => {
    if (v.readyState >= 1) return resolve(v.duration);
    v.addEventListener('loadedmetadata', () => resolve(v.duration));
    v.addEventListener('error', () => reject(new Error(`video failed: ${v.error && v.error.message}`)));
  }));
}

// Plays the video `selector` muted and answers its time once it passed `at`.
async function playedTo(page, selector, at) {
  const player = await page.waitForSelector(selector);
  await player.evaluate((v) => { v.muted = true; return v.play(); });
  await page.waitForFunction((v, t) => v.currentTime > t, { timeout: loadStretched(60000) }, player, at);
  return player.evaluate((v) => v.currentTime);
}

// What the Render panel shows: its bar's value (-1 without one), whether it
// says Done, the line that says it failed, and the lines its log holds. A
// failure is the panel's red status line or alert, whatever its words (the
// engine's reasons seldom say "failed"), else a line that says so.
function renderShown(region) {
  const root = eval(region)('Render');
  const text = root?.innerText || '';
  const lines = text.split('\n').map((l) => l.trim());
  const alarm = root?.querySelector('#render-status.error, .error[role=alert]')?.innerText?.trim();
  return {
    value: Number(root?.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow') ?? -1),
    done: lines.includes('Done'),
    failed: alarm || lines.find((l) => /failed|rror|^Cancelled|could not be loaded/.test(l)) || '',
    logLines: Number((/Log \((\d+) lines?\)/.exec(text) || [])[1] ?? 0),
  };
}
const RENDER_SHOWN = `(${renderShown.toString()})`;

// Follows the render on the page until it ends; the progress values seen.
async function renderToEnd(page, samples) {
  return renderToEndOr(page, samples, () => false);
}

// Answers the open dialog with its button `label`; waits until it is gone.
async function confirmDialog(page, label) {
  await press(page, label, 'dialog');
  await page.waitForFunction(() => !document.querySelector('[role=dialog]'));
}

// What a person finds on the page: controls by their accessible name
// (label, aria-label) and text by what it says.
const byName = (name, role) => {
  const quote = name.includes('"') ? "'" : '"';
  return `::-p-aria([name=${quote}${name}${quote}]${role ? `[role="${role}"]` : ''})`;
};
const byText = (words) => `::-p-text(${words})`;

// Signs in and opens the project named `name` from the list.
async function openByName(page, name) {
  await signInAndOpen(page, 'Projects');
  await page.locator(byText(name)).click();
  await page.waitForSelector(byName('Scene list'));
}

// The control named `name` inside the group or region named `scope`.
async function inside(page, scope, name) {
  const selector = (x) => (x.startsWith('::') ? x : byName(x));
  const group = await page.waitForSelector(selector(scope));
  const found = await group.waitForSelector(selector(name));
  if (!found) throw new Error(`no "${name}" in "${scope}"`);
  return found;
}

// Replaces what the focused-by-click field `handle` holds with `value`, as typed.
async function retype(page, handle, value) {
  await handle.click({ count: 3 });
  await page.keyboard.press('Backspace');
  await handle.type(String(value));
}

// Where the timeline draws its playhead: the middle of the thin line a
// person sees run down the strip through the Playhead ruler.
async function playheadLine(page) {
  const ruler = await page.waitForSelector(byName('Playhead', 'slider'));
  const timeline = await regionOf(page, 'Timeline');
  const x = await timeline.evaluate((root, r) => {
    const band = r.getBoundingClientRect();
    const lines = [...root.querySelectorAll('*')].map((e) => e.getBoundingClientRect())
      .filter((b) => b.width > 0 && b.width <= 4 && b.top <= band.top && b.bottom >= band.bottom + band.height);
    return lines.length === 1 ? lines[0].left + lines[0].width / 2 : null;
  }, ruler);
  if (x === null) throw new Error('no one playhead line runs down the timeline');
  return x;
}

// The scene rows as the list shows them.
const sceneRows = (page) => page.$eval(byName('Scene list'), (list) => [...list.children].map((li) => li.innerText.trim()));

// Waits until the editor shows "All changes saved" after `changed` holds.
async function shownSaved(page, changed, ...args) {
  await page.waitForFunction(changed, {}, ...args);
  await page.waitForSelector(byText('All changes saved'), { timeout: loadStretched(30000) });
}

// ---- by what a person sees: texts, labels and headings --------------------

// The part of the page a person would look in: the dialog, or the section
// (or list item) whose heading or text starts with `heading`; the whole page
// without one. Runs in the page.
function region(within) {
  if (!within) return document;
  if (within === 'dialog') return document.querySelector('[role=dialog]');
  const named = document.querySelector(`[aria-label="${CSS.escape(within)}"]`);
  if (named) return named;
  const boxes = [...document.querySelectorAll('section, li, [role=dialog], aside')];
  return boxes.find((b) => (b.querySelector('h2, h3, h4')?.textContent.trim() || '').startsWith(within))
    || boxes.reverse().find((b) => b.textContent.trim().startsWith(within)) || null;
}
const REGION = `(${region.toString()})`;

// The enabled, shown button or link whose text is `label` (a string, exact
// after trimming, or a RegExp source with flags in `pattern`), in `within`.
async function control(page, label, within = null, timeout = 60000) {
  const handle = await page.waitForFunction((l, w, region) => {
    const root = eval(region)(w);
    if (!root) return null;
    return [...root.querySelectorAll('button, a, summary, [role=button]')]
      .find((e) => (e.textContent.trim() === l || [...e.querySelectorAll('*')].some((c) => c.textContent.trim() === l))
        && e.getClientRects().length && !e.disabled) || null;
  }, { timeout: loadStretched(timeout) }, label, within, REGION);
  return handle.asElement();
}
const press = async (page, label, within = null, timeout = 60000) => (await control(page, label, within, timeout)).click();

// The form control labelled `label` (its label element, or aria-label), in `within`.
async function labelled(page, label, within = null) {
  const handle = await page.waitForFunction((l, w, region) => {
    const root = eval(region)(w);
    if (!root) return null;
    for (const tag of root.querySelectorAll('label')) {
      if (tag.textContent.trim() !== l) continue;
      const target = tag.control || (tag.htmlFor && document.getElementById(tag.htmlFor));
      if (target) return target;
    }
    return root.querySelector(`[aria-label="${CSS.escape(l)}"]`);
  }, {}, label, within, REGION);
  return handle.asElement();
}

// Types `value` into the field labelled `label` in place of what it held,
// as a person does: all of it selected and deleted, then typed. The page
// hears each step; a field emptied behind its back would get its old text
// back at its next render and the keys would land after it.
async function fill(page, label, value, within = null) {
  await typeOver(page, await labelled(page, label, within), value);
}
async function typeOver(page, input, value) {
  await input.focus();
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyA');
  await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  await input.type(String(value));
}

// Chooses the option whose visible text is `option` in the list labelled `label`.
async function choose(page, label, option, within = null) {
  const list = await labelled(page, label, within);
  const value = await list.evaluate((e, o) => [...e.options].find((x) => x.textContent.trim() === o)?.value, option);
  if (value === undefined) throw new Error(`"${label}" offers no "${option}"`);
  await list.select(value);
}

// What the closed list `list` (an element) shows: its choice's text, the
// width that text needs in the list's own font with its padding, borders and
// arrow (about one letter height wide), and the width the list is drawn at.
const choiceWidth = (list) => list.evaluate((e) => {
  const style = getComputedStyle(e);
  const text = e.options[e.selectedIndex]?.textContent.trim() ?? '';
  const pen = document.createElement('canvas').getContext('2d');
  pen.font = style.font;
  const needed = pen.measureText(text).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) +
    parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth) + parseFloat(style.fontSize);
  return { text, width: e.offsetWidth, needed: Math.ceil(needed) };
});

// The text the list labelled `label` shows for its choice.
const shownChoice = async (page, label, within = null) =>
  (await labelled(page, label, within)).evaluate((e) => e.options[e.selectedIndex]?.textContent.trim() ?? '');

// Waits until the visible text of `within` matches `pattern`; that text.
// `timeout` is what the wait needs on an idle machine.
async function seeText(page, pattern, within = null, timeout = 60000) {
  const handle = await page.waitForFunction((p, f, w, region) => {
    const root = eval(region)(w);
    const shown = root ? (root.innerText ?? root.body.innerText) : '';
    return new RegExp(p, f).test(shown) ? shown : null;
  }, { timeout: loadStretched(timeout) }, pattern.source, pattern.flags, within, REGION);
  return handle.jsonValue();
}

// A pattern for a line that says exactly `words`.
const lineMatching = (words) => new RegExp(`^${words.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm');

// The words of the first shown alert in `within` that says something.
async function alertText(page, within = null) {
  const handle = await page.waitForFunction((w, region) => {
    const root = eval(region)(w);
    const said = root && [...root.querySelectorAll('[role=alert]')].find((e) => e.getClientRects().length && e.textContent.trim());
    return said ? said.textContent.trim() : null;
  }, {}, within, REGION);
  return handle.jsonValue();
}

// The line of `within`'s visible text that matches `pattern` (its ^ and $
// are the line's), once one does.
async function lineOf(page, pattern, within = null, timeout = 60000) {
  const anyLine = new RegExp(pattern.source, pattern.flags.includes('m') ? pattern.flags : `${pattern.flags}m`);
  const shown = await seeText(page, anyLine, within, timeout);
  return shown.split('\n').map((l) => l.trim()).find((l) => pattern.test(l));
}

// Signs in by the form's label and opens the view named `view` in the navigation.
async function signInAndOpen(page, view) {
  await signIn(page, job.token);
  await goTo(page, view);
}
async function goTo(page, view) {
  await press(page, view, 'Views');
  await shownView(page, view);
}
// Waits until the navigation marks `view` as the one shown.
async function shownView(page, view) {
  await page.waitForFunction((v) => document.querySelector('nav[aria-label="Views"] a[aria-current=page]')?.textContent.trim() === v, {}, view);
}

// The heading of the main part of the page (a project's name in its editor), once there is one.
const shownHeading = async (page) =>
  (await page.waitForFunction(() => document.querySelector('main h2')?.textContent.trim() || null)).jsonValue();

// The name of the project the list marks as the open one.
const currentProject = async (page) => (await page.waitForFunction((region) =>
  eval(region)('Projects')?.querySelector('a[aria-current=page]')?.innerText.split('\n')[0].trim() || null, {}, REGION)).jsonValue();

// Adds a scene of the type shown as `type` from the scene editor; the name of
// the new scene's settings group.
async function addSceneOf(page, type) {
  const count = async () => page.$eval(byName('Scene list'), (l) => l.children.length).catch(() => 0);
  const before = await count();
  await choose(page, 'Scene type', type);
  await press(page, 'Add scene');
  const settings = `Scene ${before + 1} settings`;
  await page.waitForSelector(byName(settings));
  return settings;
}

// Opens scene `number` (from 1) of the list by its heading when it is
// closed; the name of its settings group.
async function openSceneAt(page, number) {
  const settings = `Scene ${number} settings`;
  const head = await page.waitForFunction((n) => [...document.querySelectorAll('[aria-label]')]
    .find((e) => e.getAttribute('aria-label').startsWith(`Scene ${n}: `)), {}, number);
  if (!(await page.$(byName(settings)))) await (await head.asElement().waitForSelector('button[aria-expanded="false"]')).click();
  await page.waitForSelector(byName(settings));
  return settings;
}

// The music track the list marks as open: its entry's text and its name,
// the heading of its section that the entry starts with.
async function openTrack(page) {
  const current = await page.waitForSelector('[aria-label="Tracks"] [aria-current=page]');
  const listed = await current.evaluate((e) => e.innerText.trim());
  const name = await (await page.waitForFunction((line) => [...document.querySelectorAll('h3')].map((h) => h.textContent.trim())
    .find((h) => line.startsWith(`${h} `)), {}, listed)).jsonValue();
  return { listed, name };
}

// Makes a project named `name` from the projects list; its editor is open.
async function newProject(page, name) {
  await goTo(page, 'Projects');
  await fill(page, 'Project name', name);
  await press(page, 'New project');
  await page.waitForFunction((n) => document.querySelector('h2, h3')?.textContent.trim() === n
    || [...document.querySelectorAll('h2, h3')].some((h) => h.textContent.trim() === n), {}, name);
}

// Points the engine at the avatar engine from Settings, as a user does.
async function connectAvatarEngine(page, address) {
  await goTo(page, 'Settings');
  await fill(page, 'Address of pellowin', address);
  await press(page, 'Save', 'pellowin');
  // The row says "reachable", not "not reachable" nor "reachable, incompatible version".
  await seeText(page, /^(?![\s\S]*(?:not reachable|incompatible))[\s\S]*(?:^|[^t] )reachable(?:\s|$)/, 'pellowin', 30000);
}

// The part of the page named or headed `within` (see region()), once shown.
const regionOf = async (page, within) =>
  (await page.waitForFunction((w, region) => eval(region)(w), {}, within, REGION)).asElement();

// The loads of `page` that fail from now on, each as its error and address,
// in a list that grows as they come. A stream or call the page itself ends
// once it has what it waited for is aborted, not failed.
function failedLoads(page) {
  const failed = [];
  page.on('requestfailed', (r) => {
    const error = r.failure()?.errorText;
    // Loads the page ends itself: a closed stream or fetch, and a video's
    // range request cut when its player leaves the page or has enough.
    if (error === 'net::ERR_ABORTED' && ['fetch', 'xhr', 'eventsource', 'media'].includes(r.resourceType())) return;
    failed.push(`${error} ${r.url()}`);
  });
  return failed;
}

// The items a person counts in the list or section `scope`, an element.
const itemsOf = (scope) => scope.$$('::-p-aria([role="listitem"])');
// The item of `scope` that shows `words` as one of its lines, once there is one.
async function itemSaying(scope, words) {
  const has = async (li) => (await li.evaluate((e) => e.innerText.split('\n').map((l) => l.trim()))).includes(words);
  const found = await settled(async () => {
    for (const li of await itemsOf(scope)) if (await has(li)) return li;
    return null;
  }, Boolean);
  if (!found) throw new Error(`no item shows "${words}"`);
  return found;
}
const itemTexts = async (scope) => Promise.all((await itemsOf(scope)).map((li) => li.evaluate((e) => e.innerText.trim())));

// The render's log as a person reads it, opened by its "Log (n lines)"
// summary: its lines.
async function shownLog(page) {
  if (!(await page.$(byName('Render log')))) await page.locator(byText('Log (')).click();
  const log = await page.waitForSelector(byName('Render log'));
  return log.evaluate((e) => e.innerText.replace(/\n$/, '').split('\n'));
}

// The composition's render played in the page: its length, how far it
// played, its poster and its history.
async function playedComposition(page, out) {
  out.duration = await videoDuration(page, byName('Latest render'));
  out.played = await playedTo(page, byName('Latest render'), 0.5);
  out.poster = await (await page.waitForSelector(byName('Last frame of the render'))).evaluate((img) => new Promise((resolve) => {
    if (img.complete) return resolve(img.naturalWidth);
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => resolve(0);
  }));
  out.history = Number(/\((\d+)\)/.exec(await lineOf(page, /^History \(\d+\)$/, 'Render'))[1]);
  await shot(page, 'rendered');
}

// The posters of the block catalogue once every card shows its picture:
// each one's block, its width and how many colours it shows (one for a blank
// picture).
async function shownPosters(page) {
  const shown = await page.waitForFunction((region) => {
    const cards = [...(eval(region)('Block catalogue')?.querySelectorAll('li') || [])];
    const pictures = cards.map((li) => li.querySelector('img[alt^="Poster of "]'));
    if (!cards.length || pictures.some((img) => !img || !img.complete)) return null;
    return pictures.map((img) => {
      const pen = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
      pen.canvas.width = img.naturalWidth;
      pen.canvas.height = img.naturalHeight;
      pen.drawImage(img, 0, 0);
      const colours = new Set();
      const { data } = pen.getImageData(0, 0, pen.canvas.width || 1, pen.canvas.height || 1);
      for (let i = 0; i < data.length && colours.size < 1000; i += 4) colours.add(data.slice(i, i + 4).join());
      return { block: img.alt.slice('Poster of '.length), width: img.naturalWidth, colours: colours.size };
    });
  }, { timeout: loadStretched(120000) }, REGION);
  return shown.jsonValue();
}

// The page check's answer as shown: each kind of problem under its heading
// with its problems and the line under them (its repair, or why there is
// none); none when it says "No problems found.".
async function shownProblems(page) {
  const problems = await page.waitForFunction(() => {
    const found = [...document.querySelectorAll('h4')].filter((h) => /^.+ \(\d+\)$/.test(h.textContent.trim()) && h.nextElementSibling?.matches('ul'));
    const groups = found.map((h) => ({
      heading: h.textContent.trim(),
      problems: [...h.nextElementSibling.children].map((li) => li.textContent.trim()),
      repair: (h.parentElement.innerText.split('\n').find((l) => l.startsWith('Repair: ')) || ''),
      note: h.nextElementSibling.nextElementSibling?.textContent.trim() || '',
    })).filter((g) => !/^History/.test(g.heading));
    if (groups.length) return groups;
    return document.body.innerText.includes('No problems found.') ? [] : null;
  }, { timeout: LONG });
  return problems.jsonValue();
}

const flows = {
  // The asset bin: each file with its thumbnail, size and measured length;
  // the video dragged onto a new media card's Media field.
  async assets(page) {
    const out = { rows: {} };
    await openByName(page, job.name);
    const bin = await page.waitForSelector(byName('Asset files'));
    for (const name of job.files) {
      // The row is done once its facts show a size (and a length for media).
      const row = await itemSaying(bin, name);
      const lines = (e) => e.evaluate((li) => li.innerText.split('\n').map((l) => l.trim()).filter(Boolean));
      out.rows[name] = await settled(() => lines(row),
        (shown) => /\d (B|KB|MB)/.test(shown.join(' ')) && (/\.png$/.test(name) || /\d s/.test(shown.join(' '))));
    }
    out.picture = await (await bin.waitForSelector(byName(job.image, 'image'))).evaluate((img) => new Promise((resolve) => {
      if (img.complete) return resolve(img.naturalWidth);
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
    }));
    const frame = await bin.waitForSelector(byName(job.video, 'Video'));
    await page.waitForFunction((v) => v.readyState >= 2, { timeout: loadStretched(30000) }, frame);
    out.frame = await frame.evaluate((v) => v.videoWidth);
    await shot(page, 'bin');

    const settings = await addSceneOf(page, 'Media card');
    const source = await itemSaying(bin, job.video);
    // The drag's own data goes from the bin's row to the field as Chromium
    // carries it between a real drag start and drop.
    await page.setDragInterception(true);
    await source.scrollIntoView();
    const field = await inside(page, settings, 'Media');
    await source.dragAndDrop(field);
    await shownSaved(page, (f, v) => f.options[f.selectedIndex]?.textContent.trim() === v, field, job.video);
    out.chosen = await shownChoice(page, 'Media', settings);
    out.stored = (await engine(`/api/projects/${job.project}`)).scenes.at(-1);
    await shot(page, 'dropped');
    return out;
  },

  // The latest render in the monitor beside the scenes; the playhead follows
  // it as it plays and a click on the timeline seeks it.
  async monitor(page) {
    const out = {};
    await openByName(page, job.name);
    const video = await inside(page, 'Preview monitor', 'Latest render');
    const box = async (selector) => (await page.waitForSelector(selector)).boundingBox();
    const list = await box(byName('Scene list'));
    const monitor = await box(byName('Preview monitor'));
    out.besideScenes = monitor.x >= list.x + list.width && monitor.y < list.y + list.height;
    out.onFirstScreen = monitor.y + monitor.height <= 1000;
    await page.waitForSelector(byName('Playhead', 'slider'));
    // Where the ruler says 0 s and 1 s: the scale a person reads the playhead by.
    const tick = async (label) => (await inside(page, byName('Playhead', 'slider'), byText(label))).boundingBox();
    const [zero, one] = [await tick('0s'), await tick('1s')];
    const perSecond = one.x - zero.x;
    const seen = async () => {
      const line = await playheadLine(page);
      const t = await video.evaluate((v) => v.currentTime);
      return {
        video: t,
        readout: await page.$eval(byText('Playhead '), (e) => e.textContent),
        slider: Number(await page.$eval(byName('Playhead', 'slider'), (e) => e.getAttribute('aria-valuenow'))),
        lineOff: Math.abs(line - (zero.x + t * perSecond)),
      };
    };
    await video.evaluate((v) => { v.muted = true; return v.play(); });
    await page.waitForFunction((v) => v.currentTime > 1.2, { timeout: loadStretched(60000) }, video);
    await video.evaluate((v) => new Promise((r) => { v.addEventListener('pause', r, { once: true }); v.pause(); }));
    out.played = await seen();
    await shot(page, 'played');
    const ruler = await box(byName('Playhead', 'slider'));
    await page.mouse.click(zero.x + job.seekTo * perSecond, ruler.y + ruler.height / 2);
    await page.waitForFunction((v, t) => Math.abs(v.currentTime - t) < 0.1 && !v.seeking, { timeout: loadStretched(30000) }, video, job.seekTo);
    await page.waitForFunction((t) => document.body.innerText.includes(`Playhead ${t.toFixed(2)} s`), { timeout: loadStretched(30000) }, job.seekTo);
    out.seeked = await seen();
    await shot(page, 'seeked');
    // The render's take in the history, by the name it shows first.
    const history = await regionOf(page, 'History');
    const [take] = await settled(() => itemsOf(history), (list) => list.length === 1);
    out.take = await take.evaluate((e) => e.innerText.split('\n')[0].trim());
    return out;
  },

  // A scene's Duration typed, another scene duplicated, then Ctrl+Z: the
  // duplicate goes and the typed Duration stays; Ctrl+Shift+Z brings the
  // duplicate back; the Undo button undoes the duplicate, then the typing.
  async undo(page) {
    const out = {};
    await openByName(page, job.name);
    await page.locator(byText(job.openScene)).click();
    const duration = () => inside(page, 'Scene 1 settings', 'Duration');
    const typed = String(job.typed);
    // What a person reads: how many scenes the list shows and the Duration field.
    const shown = async () => ({ rows: (await sceneRows(page)).length, duration: await (await duration()).evaluate((e) => e.value) });
    // Waits until what is shown answers `done`, then for "All changes saved".
    const shownThen = async (done) => {
      const seen = await settled(shown, done);
      if (!done(seen)) throw new Error(`the editor shows ${JSON.stringify(seen)}`);
      await page.waitForSelector(byText('All changes saved'), { timeout: loadStretched(30000) });
    };
    await retype(page, await duration(), job.typed);
    await shownThen((now) => now.duration === typed);
    const before = (await sceneRows(page)).length;
    // The signs a scene's head draws: its grip and the text of its buttons.
    out.sceneSigns = await page.evaluate(() => {
      const head = [...document.querySelectorAll('[aria-label]')].find((e) => e.getAttribute('aria-label').startsWith('Scene 2: '));
      return [...head.querySelectorAll('[aria-hidden=true], button[aria-label]')].map((e) => e.textContent.trim()).join('');
    });
    await page.locator(byName('Duplicate scene 2')).click();
    await shownThen((now) => now.rows === before + 1);
    const state = async () => ({
      ...(await shown()),
      stored: (await engine(`/api/projects/${job.project}`)).scenes.map((sc) => sc.duration ?? null),
    });
    await page.keyboard.down('Control');
    await page.keyboard.press('z');
    await page.keyboard.up('Control');
    // Either the scene list or the Duration changes, whichever Ctrl+Z undoes.
    await shownThen((now) => now.rows !== before + 1 || now.duration !== typed);
    out.afterUndo = await state();
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Z');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await shownThen((now) => now.rows === before + 1);
    out.afterRedo = await state();
    await page.locator(byName('Undo', 'button')).click();
    await shownThen((now) => now.rows === before);
    await page.locator(byName('Undo', 'button')).click();
    await shownThen((now) => now.duration !== typed);
    out.afterButtons = await state();
    await shot(page, 'undone');
    return out;
  },

  async theme(page) {
    const out = { first: await look(page) };
    await signInAndOpen(page, 'Settings');
    await labelled(page, 'Theme');
    out.shellPanels = await page.evaluate(() => [...document.querySelectorAll('h3')]
      .filter((h) => ['Data location', 'Assistant'].includes(h.textContent.trim())).length);
    await choose(page, 'Theme', 'Light');
    out.light = await look(page);
    await page.reload();
    out.reloaded = await look(page);
    return out;
  },

  // A refused token, a good one, a reload that keeps the sign-in for this
  // tab (and nothing in localStorage), and "Sign out".
  async sign_in(page) {
    const out = {};
    await signIn(page, job.badToken);
    out.badError = await alertText(page);
    await signIn(page, job.token);
    // The sign-in form is still on the page until the engine has answered.
    out.email = await lineOf(page, /@/, 'Views');
    await page.reload();
    out.emailAfterReload = await lineOf(page, /@/, 'Views');
    out.local = await page.evaluate(() => Object.keys(localStorage).map((k) => localStorage.getItem(k)));
    await press(page, 'Sign out');
    const token = await labelled(page, 'Access token');
    out.signedOut = await token.evaluate((e) => e.value === '' && !/@/.test(document.body.innerText));
    out.session = await page.evaluate(() => Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k)));
    return out;
  },

  async create(page) {
    await signInAndOpen(page, 'Projects');
    await newProject(page, job.name);
    const total = await page.waitForSelector(byText('Total '));
    return {
      heading: await shownHeading(page),
      path: await page.evaluate(() => location.pathname),
      current: await currentProject(page),
      timeline: await total.evaluate((e) => e.textContent),
    };
  },

  // The asset list fetched as the editor opens answers only after an upload
  // has finished, with the list as it stood before it: the upload stays.
  async lateAssetList(page) {
    let uploaded;
    const uploadDone = new Promise((resolve) => { uploaded = resolve; });
    let listAnswered;
    const lateListShown = new Promise((resolve) => { listAnswered = resolve; });
    const listPath = `/api/projects/${job.project}/assets`;
    let held = false;
    await page.setRequestInterception(true);
    page.on('request', (request) => {
      if (!held && request.method() === 'GET' && new URL(request.url()).pathname === listPath) {
        held = true;
        uploadDone.then(() => request.respond({ status: 200, contentType: 'application/json', body: '[]' }));
        return;
      }
      request.continue();
    });
    page.on('response', (response) => {
      if (new URL(response.url()).pathname !== listPath) return;
      if (response.request().method() === 'POST') uploaded();
      else listAnswered();
    });
    await openByName(page, job.name);
    await (await labelled(page, 'Upload files', 'Assets')).uploadFile(job.screenshot);
    await lateListShown;
    // Two frames for the late answer to reach the list.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(200);
    // Each row of the bin by the file name it shows.
    return { names: await page.evaluate((region) => [...(eval(region)('Assets')?.querySelectorAll('li') || [])]
      .map((li) => li.innerText.split('\n').map((l) => l.trim()).find((l) => /\.\w+$/.test(l))), REGION) };
  },

  // The timeline as a person reads it: each scene block and transition by
  // its text, where it starts and how long it lasts against the ruler's
  // seconds, and the total.
  async timeline(page) {
    await openByName(page, job.name);
    const total = await page.waitForSelector(byText('Total '));
    const ruler = byName('Playhead', 'slider');
    const zero = await (await inside(page, ruler, byText('0s'))).boundingBox();
    const one = await (await inside(page, ruler, byText('1s'))).boundingBox();
    const lane = await page.waitForSelector(byName('Scenes', 'group'));
    const pieces = await lane.evaluate((l) => [...l.children].filter((e) => e.innerText.trim())
      .map((e) => ({ text: e.innerText.trim(), left: e.getBoundingClientRect().left, width: e.getBoundingClientRect().width })));
    const seconds = (px) => Math.round((px / (one.x - zero.x)) * 100) / 100;
    const out = {
      // Scene blocks first, then the transitions drawn over them.
      scenes: pieces.slice(0, job.scenes).map((p) => [p.text, seconds(p.left - zero.x)]),
      boundaries: pieces.slice(job.scenes).map((p) => `${p.text} ${seconds(p.width).toFixed(2)} s`),
      total: await total.evaluate((e) => e.textContent),
    };
    // The last scene's transition set to the longest name the list offers:
    // what the closed list then shows.
    const settings = await openSceneAt(page, job.scenes);
    const list = await labelled(page, 'Transition in', settings);
    const longest = await list.evaluate((e) => [...e.options].map((o) => o.textContent.trim())
      .reduce((a, b) => (b.length > a.length ? b : a)));
    await choose(page, 'Transition in', longest, settings);
    out.transitionShown = await choiceWidth(list);
    out.voiceShown = await choiceWidth(await labelled(page, 'Voice', 'Presenter, captions and output'));
    await shot(page, 'transition');
    return out;
  },

  // Deep links into the page's own paths, and back and forward.
  async navigation(page) {
    await signInAndOpen(page, 'Projects');
    await page.goto(`${job.base}/projects/${job.project}`);
    const out = { deep: await shownHeading(page) };
    await goTo(page, 'Queue');
    await goTo(page, 'Settings');
    await page.goBack();
    await shownView(page, 'Queue');
    out.back1 = await page.evaluate(() => location.pathname);
    await page.goBack();
    await page.waitForFunction((n) => document.querySelector('main h2')?.textContent.trim() === n, {}, out.deep);
    out.back2 = await page.evaluate(() => location.pathname);
    await page.goForward();
    await shownView(page, 'Queue');
    out.forward = await page.evaluate(() => location.pathname);
    out.activeNav = await page.$eval('nav[aria-label="Views"] a[aria-current=page]', (a) => a.textContent.trim());
    return out;
  },

  // A media card saved without its media: the engine's message at the field.
  async field_error(page) {
    await openByName(page, job.name);
    const settings = await addSceneOf(page, 'Media card');
    // Not marked before the user has been in the new scene and left it.
    const fresh = { status: await lineOf(page, /^Not saved/) };
    fresh.marked = await (await page.waitForSelector(byName(settings))).evaluate((group) =>
      [...group.querySelectorAll('[role=alert]')].filter((e) => e.textContent.trim()).length);
    await (await labelled(page, 'Media', settings)).focus();
    await (await page.waitForSelector(`::-p-xpath(//main//h2[normalize-space()="${job.name}"])`)).click();
    const fieldError = await alertText(page, settings);
    await shot(page, 'field-error');
    return { fresh, fieldError, status: await lineOf(page, /^Not saved: /) };
  },

  // The driver's side changes the project while the page has it open; the
  // page's next edit is then held back until the user chooses.
  async conflict(page) {
    await openByName(page, job.name);
    await fetch(job.base + `/api/projects/${job.project}`, {
      method: 'PUT',
      headers: { Authorization: `Bearer ${job.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: job.elsewhereName, scenes: job.elsewhereScenes }),
    });
    await fill(page, 'Tagline', job.tagline, await openSceneAt(page, 1));
    const out = { banner: await alertText(page) };
    await shot(page, 'conflict');
    out.afterConflict = await engine(`/api/projects/${job.project}`);
    await press(page, 'Keep mine');
    await saved(page);
    out.afterOverwrite = await engine(`/api/projects/${job.project}`);
    return out;
  },

  // A naturalised line: the render explains the review gate, the rewrite is
  // accepted, then undone.
  async copy_review(page) {
    await openByName(page, job.name);
    // The panel's summary, under its heading.
    const summary = async () => (await seeText(page, /^Copy review\s*\n\s*\S/, 'Copy review'))
      .split('\n').map((l) => l.trim()).filter(Boolean)[1];
    const out = { before: await summary() };
    await press(page, 'Render', 'Render');
    out.gate = await alertText(page, 'Render');
    await shot(page, 'copy-gate');
    await press(page, 'Accept', 'Copy review');
    await page.waitForFunction((region) => [...(eval(region)('Copy review')?.querySelectorAll('button') || [])]
      .some((b) => b.textContent.trim() === 'Accept' && b.disabled), {}, REGION);
    out.after = await summary();
    out.reviewed = await engine(`/api/projects/${job.project}/copy/revisions`);
    await press(page, 'Undo rewrite', 'Copy review');
    await seeText(page, new RegExp(`Now:\\s*${lineMatching(job.original).source.slice(1, -1)}`), 'Copy review');
    out.undone = await engine(`/api/projects/${job.project}`);
    await shot(page, 'copy-review');
    return out;
  },

  async assistant(page) {
    await goTo(page, 'Settings');
    const shown = await seeText(page, /^Assistant\s*\n\s*(?!Looking)\S/, 'Assistant');
    return { assistant: shown.split('\n').slice(1).join('\n').trim() };
  },

  // Another project's render stopped from the page as soon as it logs.
  async stop(page) {
    await openByName(page, job.name);
    await press(page, 'Render', 'Render');
    await seeText(page, /Log \([1-9]\d* lines?\)/, 'Render', LONG);
    await press(page, 'Stop', 'Render');
    return { stopped: await lineOf(page, /^(Cancelled.*|.*failed.*|.*rror.*|Done)$/, 'Render') };
  },

  // A new user's whole road: sign in, a new project, uploads, three scenes,
  // a crossfade, a music bed, a voice-over, captions, a render followed
  // across a reload, the preview played and the master downloaded; then one
  // caption changed and rendered again, the history and a scene preview.
  async road(page, client) {
    const out = {};
    await signIn(page, job.token);
    await shownView(page, 'Projects');
    await shot(page, 'signed-in');
    // The family's avatar engine is running; the new user points the engine at it.
    await connectAvatarEngine(page, job.avatar);
    await newProject(page, 'Launch video');
    out.project = (await page.evaluate(() => location.pathname)).split('/').pop();

    // The editor paints its scenes first and the panels below a frame later.
    await (await labelled(page, 'Upload files', 'Assets')).uploadFile(job.screenshot, job.wav);
    for (const file of [job.screenshot, job.wav]) await seeText(page, lineMatching(path.basename(file)), 'Asset files');
    await shot(page, 'uploaded');

    let scene = await addSceneOf(page, 'Title card');
    await fill(page, 'Tagline', 'Launch', scene);
    await fill(page, 'Duration', 2, scene);
    scene = await addSceneOf(page, 'Screen');
    await choose(page, 'Screenshot', path.basename(job.screenshot), scene);
    await fill(page, 'Caption', 'Edit fast', scene);
    await fill(page, 'Duration', 2, scene);
    scene = await addSceneOf(page, 'Outro');
    await fill(page, 'Address', 'quorvane.example', scene);
    await fill(page, 'Tagline', 'Try it', scene);
    await fill(page, 'Duration', 2, scene);
    await choose(page, 'Transition in', 'crossfade', scene);
    await fill(page, 'Length', 0.3, scene);
    await saved(page);
    await shot(page, 'scenes');

    await choose(page, 'Music bed', `Uploaded: ${path.basename(job.wav)}`, 'Music and audio');
    await press(page, 'Add track', 'Music and audio');
    await retype(page, await labelled(page, 'Volume', 'Music and audio'), -12);
    await seeText(page, /-12 dB/, 'Audio tracks', 30000);

    await press(page, 'Add voice-over', 'Voice-over and presenter clips');
    await fill(page, 'Spoken text', 'Meet Quorvane.', 'Voice-over and presenter clips');
    await fill(page, 'Start', 0.5, 'Voice-over and presenter clips');
    const output = 'Presenter, captions and output';
    await (await labelled(page, 'Captions', output)).click();
    await choose(page, 'Output size', '1280x720', output);
    // The catalogue has no default voice: the new user chooses one.
    out.voiceField = await shownChoice(page, 'Voice', output);
    await choose(page, 'Voice', job.voice, output);
    await saved(page);
    out.timelineTotal = await (await page.waitForSelector(byText('Total '))).evaluate((e) => e.textContent);
    await shot(page, 'timeline');
    out.saved = await engine(`/api/projects/${out.project}`);

    // First render, with a reload while it runs.
    const progress = [];
    await press(page, 'Render', 'Render');
    await renderToEndOr(page, progress, (shown) => shown.logLines >= 2);
    out.logBefore = await shownLog(page);
    out.statusBeforeReload = await engine(`/api/projects/${out.project}/status`);
    await shot(page, 'rendering');
    await page.reload();
    const progressAfter = [];
    out.status = await renderToEnd(page, progressAfter);
    out.progress = progress;
    out.progressAfter = progressAfter;
    out.statusAfter = await engine(`/api/projects/${out.project}/status`);
    // The log the page shows after the reload, against the lines the render
    // logged: all of them, from the first, each once.
    out.log = await shownLog(page);
    out.logCount = (await page.evaluate((f, region) => eval(f)(region), RENDER_SHOWN, REGION)).logLines;
    out.logged = (await readFile(path.join(job.projects, out.project, 'render.log'), 'utf8')).replace(/\n$/, '').split('\n');
    await shot(page, 'rendered');

    const latest = byName('Latest render');
    out.outputDuration = await videoDuration(page, latest);
    const watched = await page.$(latest);
    out.played = await playedTo(page, latest, 0.5);
    const downloads = path.join(job.profile, 'downloads');
    await mkdir(downloads, { recursive: true });
    await client.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    const download = await control(page, 'Download master', 'Render');
    // Once the take is listed the engine has finalised the render: the video
    // being watched is still the one shown, not replaced.
    out.outputKept = await watched.evaluate((v) => v.isConnected);
    await download.click();
    out.downloaded = await waitForDownload(downloads, '.mkv');
    await shot(page, 'played');

    // One caption changed and rendered again: the other scenes are reused.
    await fill(page, 'Caption', 'Edit faster', await openSceneAt(page, 2));
    await saved(page);
    await press(page, 'Render', 'Render');
    await page.waitForFunction((region) => !(eval(region)('Render')?.innerText || '').split('\n').some((l) => l.trim() === 'Done'),
      { timeout: loadStretched(30000) }, REGION);
    out.status2 = await renderToEnd(page, []);
    out.steps2 = await itemTexts(await page.waitForSelector(byName('Render steps')));
    out.legend2 = await lineOf(page, /^↺ /, 'Render');
    await shot(page, 'rerendered');

    // The history: both takes, one played, labelled and deleted.
    const history = await regionOf(page, 'History');
    const takes = () => itemsOf(history);
    out.takes = (await settled(takes, (list) => list.length === 2)).length;
    // Each take by the name it shows first, and its thumbnail by that name.
    const names = await Promise.all((await takes()).map((li) => li.evaluate((e) => e.innerText.split('\n')[0].trim())));
    out.takeThumbs = (await Promise.all(names.map((n) => history.waitForSelector(byName(`Thumbnail of ${n}`, 'image'))))).length;
    const [newest] = await takes();
    await (await newest.waitForSelector(byName('Play', 'button'))).click();
    out.takePlayed = await videoDuration(page, byName(`Video of ${names[0]}`));
    await (await newest.waitForSelector(byName('Label', 'button'))).click();
    const label = await newest.waitForSelector(byName('Label', 'textbox'));
    await retype(page, label, job.label);
    await (await newest.waitForSelector(byName('Save', 'button'))).click();
    await seeText(page, lineMatching(job.label), 'History');
    out.labelledTakes = await engine(`/api/projects/${out.project}/renders`);
    await (await (await takes()).at(-1).waitForSelector(byName('Delete', 'button'))).click();
    await confirmDialog(page, 'Delete take');
    out.takesLeft = (await settled(takes, (list) => list.length === 1)).length;
    await shot(page, 'history');

    // One scene previewed on its own.
    await page.locator(byName('Preview scene 1', 'button')).click();
    out.previewStatus = await lineOf(page, /^Scene preview.*: (.*Done|.*(failed|rror).*)$/, 'Render', LONG);
    out.preview = await videoDuration(page, byName(await lineOf(page, /^Scene preview: .+$/, 'Preview monitor')));
    await shot(page, 'scene-preview');
    return out;
  },

  // A backup made, one engine setting changed and saved, the backup restored
  // after its confirmation: the setting reads as before.
  async settings(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    await control(page, 'Back up now', 'Backups');
    // The setting as a person finds it: its group's name and its field's label.
    const { group, field: key } = job;
    // Runs in the page: the field labelled `k` in the group whose summary is `g`.
    const inGroup = (region, g, k) => {
      const details = [...(eval(region)('Engine settings')?.querySelectorAll('summary') || [])]
        .find((s) => s.textContent.trim() === g)?.parentElement;
      return [...(details?.querySelectorAll('label') || [])].find((l) => l.textContent.trim() === k)?.control || null;
    };
    const FIELD = `(${inGroup.toString()})`;
    const setting = () => page.evaluate((f, r, g, k) => eval(f)(r, g, k)?.value ?? null, FIELD, REGION, group, key);
    await control(page, group, 'Engine settings');
    await shot(page, 'settings');
    await press(page, 'Back up now', 'Backups');
    out.made = await lineOf(page, /^Backup \S+ made/, 'Backups', 120000);
    await press(page, group, 'Engine settings');
    out.before = await setting();
    const field = (await page.waitForFunction((f, r, g, k) => eval(f)(r, g, k), {}, FIELD, REGION, group, key)).asElement();
    await typeOver(page, field, job.value);
    await press(page, 'Save', 'Engine settings');
    await seeText(page, /^Saved$/m, 'Engine settings');
    out.changed = (await engine('/api/settings')).settings;
    await shot(page, 'changed');
    await press(page, 'Restore', 'Backups');
    out.confirm = await seeText(page, /\S/, 'dialog');
    await shot(page, 'confirm-restore');
    await confirmDialog(page, 'Restore');
    out.restored = await lineOf(page, /^(Restored.*|.*(fail|cannot|rror).*)$/i, 'Backups', 120000);
    await page.waitForFunction((f, r, g, k, v) => eval(f)(r, g, k)?.value === v, {}, FIELD, REGION, group, key, out.before);
    out.after = await setting();
    out.stored = (await engine('/api/settings')).settings;
    out.backups = await page.evaluate((region) => [...(eval(region)('Backups')?.querySelectorAll('li') || [])]
      .map((li) => li.innerText.trim().split(/\s/)[0]), REGION);
    await shot(page, 'restored');
    return out;
  },

  // Two projects added to the queue, the batch started and followed to its
  // end, then the entries reordered by keyboard and one removed.
  async queue(page) {
    const out = {};
    await signInAndOpen(page, 'Queue');
    // The entries as the list shows them: each one's lines of text.
    const entries = () => page.evaluate(() => [...(document.querySelector('[aria-label="Queue entries"]')?.children || [])]
      .map((li) => li.innerText.split('\n').map((l) => l.trim()).filter(Boolean)));
    // An entry's name is its first line of words, before its link to the project.
    const nameOf = (line) => line.replace(/\s*open project$/, '');
    const names = async () => (await entries()).map((lines) => nameOf(lines.find((l) => !/^[⋮▶]/.test(l))));
    // The entry that names `name`, once the list shows it.
    const entry = async (name) => (await page.waitForFunction((n, f) => [...(document.querySelector('[aria-label="Queue entries"]')?.children || [])]
      .find((li) => li.innerText.split('\n').some((l) => eval(f)(l.trim()) === n)), {}, name, `(${nameOf.toString()})`)).asElement();
    // The panel shows before its list of projects has been fetched.
    for (const name of job.names) await (await labelled(page, name, 'Add projects')).click();
    await press(page, `Add ${job.names.length} to the queue`, 'Add projects');
    await page.waitForFunction((n) => document.querySelector('[aria-label="Queue entries"]')?.children.length === n, {}, job.names.length);
    out.added = await names();
    await shot(page, 'added');
    await press(page, 'Start');
    await page.waitForSelector(byName('Batch', 'progressbar'));
    out.sawRunning = await lineOf(page, /^Running: /);
    await shot(page, 'running');
    // Every entry says Done or Failed with its last attempt, and Stop is off.
    const ended = (lines) => lines.some((l) => l === 'Done' || l === 'Failed') && lines.some((l) => /last (done|error)/.test(l));
    const began = Date.now();
    const stopOn = () => page.evaluate(() => [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop' && !b.disabled));
    while (!(await entries()).every(ended) || await stopOn()) {
      if (Date.now() - began > LONG) throw new Error(`the batch did not end: ${JSON.stringify(await entries())}`);
      await sleep(200);
    }
    const shown = await entries();
    out.statuses = shown.map((lines) => lines.find((l) => l === 'Done' || l === 'Failed'));
    out.attempts = shown.map((lines) => lines.find((l) => /^\d+ attempts? · /.test(l)));
    await shot(page, 'finished');
    const [first, second] = out.added;
    await (await (await entry(first)).waitForSelector(byName('Events', 'button'))).click();
    out.events = await page.waitForFunction((n) => {
      const li = [...document.querySelector('[aria-label="Queue entries"]').children].find((e) => e.innerText.includes(n));
      return /render_completed|No events yet/.test(li.innerText) ? li.innerText : null;
    }, {}, first).then((h) => h.jsonValue());
    await (await page.waitForSelector(byName(`Move ${first}: arrow up or down`))).focus();
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction((n) => document.querySelector('[aria-label="Queue entries"]')?.children[1]?.innerText.includes(n), {}, first);
    out.reordered = await settled(async () => (await engine('/api/queue')).items.map((i) => i.label),
      (labels) => labels[0] === second);
    out.focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    await (await (await entry(second)).waitForSelector(byName('Remove', 'button'))).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Queue entries"]')?.children.length === 1);
    out.left = await settled(async () => (await engine('/api/queue')).items.map((i) => i.label), (labels) => labels.length === 1);
    await shot(page, 'removed');

    // The daily start switched on at a time, then off.
    await (await labelled(page, 'Daily start time', 'Daily start')).evaluate((e, at) => {
      e.value = at;
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }, job.at);
    await (await labelled(page, 'Start the batch every day at', 'Daily start')).click();
    out.next = await lineOf(page, /^Next run/, 'Daily start');
    out.scheduled = (await engine('/api/queue')).scheduled_at;
    await shot(page, 'scheduled');
    await (await labelled(page, 'Start the batch every day at', 'Daily start')).click();
    await lineOf(page, /^No daily start/, 'Daily start');
    out.unscheduled = (await engine('/api/queue')).scheduled_at;
    return out;
  },

  // A WAV uploaded and played; a take generated with its progress seen;
  // the take mastered and analysed; the track used as a project's bed.
  async music(page) {
    const out = {};
    await signInAndOpen(page, 'Music');
    await shot(page, 'empty');
    await (await labelled(page, 'Upload audio')).uploadFile(job.wav);
    // The uploaded track opens beside the list, which marks it as the open one.
    const { listed, name: title } = await openTrack(page);
    out.listed = listed;
    out.track = (await page.evaluate(() => location.pathname)).split('/').pop();
    out.played = await playedTo(page, byName('Track audio'), 0.3);
    await shot(page, 'uploaded');

    await fill(page, 'Prompt', 'calm piano', title);
    await fill(page, 'Length', 3, title);
    await press(page, 'Generate a take', title);
    // The take's bar, named by its stage and what the stage says.
    const take = () => page.evaluate(() => {
      const bar = [...document.querySelectorAll('[role=progressbar]')]
        .find((e) => /^(queued|preparing|generating|finalizing|done|error|cancelled):/.test(e.getAttribute('aria-label')));
      return bar ? { label: bar.getAttribute('aria-label'), value: bar.getAttribute('aria-valuenow') } : {};
    });
    const stages = [];
    const values = [];
    const began = Date.now();
    for (;;) {
      const now = await take();
      const stage = now.label && now.label.split(':')[0];
      if (stage && stages[stages.length - 1] !== stage) stages.push(stage);
      if (now.value && values[values.length - 1] !== now.value) values.push(now.value);
      if (stage === 'generating' && !out.generatingShot) {
        out.generatingShot = true;
        await shot(page, 'generating');
      }
      if (['done', 'error', 'cancelled'].includes(stage)) break;
      if (Date.now() - began > loadStretched(300000)) throw new Error(`the take did not end: ${stages}`);
      await sleep(100);
    }
    out.stages = stages;
    out.values = values.map(Number);
    out.takeLabel = (await take()).label;
    await seeText(page, /\bready$/m, title);
    out.versions = Number(/\((\d+)\)/.exec(await lineOf(page, /^Versions \([1-9]\d*\)$/, 'Production'))[1]);
    out.takePlayed = await playedTo(page, byName('Track audio'), 0.3);
    await shot(page, 'generated');

    await choose(page, 'Delivery target', 'Under narration (-23 LUFS, -3 dBTP)', 'Production');
    await press(page, 'Master', 'Production');
    out.lufs = await lineOf(page, /^-?\d+\.\d LUFS$/, 'Production', 120000);
    out.meter = await (await page.waitForFunction(() => [...document.querySelectorAll('[role=img]')]
      .map((e) => e.getAttribute('aria-label')).find((l) => /^Loudness -?\d/.test(l || '')))).jsonValue();
    await shot(page, 'mastered');

    await choose(page, 'Project', job.projectName, 'Use as a music bed');
    await press(page, 'Add to project', 'Use as a music bed');
    out.bedNote = await lineOf(page, /^Added to /, 'Use as a music bed');
    await press(page, 'Open the project', 'Use as a music bed');
    // The bed goes by the track's name once the page has the music library.
    out.bedSource = await lineOf(page, lineMatching(`♪ ${title}`), 'Music and audio');
    out.path = await page.evaluate(() => window.location.pathname);
    await shot(page, 'bed');
    return out;
  },

  // A composition made from a catalogue block with its variables filled,
  // rendered and played; its page checked with a known problem in it.
  async compositions(page) {
    const out = { failedLoads: failedLoads(page) };
    await signInAndOpen(page, 'Compositions');
    await press(page, 'New from a block');
    await control(page, job.blockTitle, 'Block catalogue');
    out.blocks = await page.evaluate((region) => eval(region)('Block catalogue').querySelectorAll('li').length, REGION);
    out.posters = await shownPosters(page);
    await shot(page, 'catalogue');
    await press(page, job.blockTitle, 'Block catalogue');
    const form = `New composition from ${job.blockTitle}`;
    await control(page, 'Make composition', form);
    out.fields = await page.evaluate((region, f) => [...eval(region)(f).querySelectorAll('label')]
      .map((l) => l.textContent.trim()).filter((l) => l !== 'Name'), REGION, form);
    await fill(page, 'Name', job.name, form);
    for (const [label, value] of Object.entries(job.variables)) await fill(page, label, value, form);
    await shot(page, 'variables');
    await press(page, 'Make composition', form);
    await page.waitForFunction((n) => [...document.querySelectorAll('h3')].some((h) => h.textContent.trim() === n), {}, job.name);
    out.path = await page.evaluate(() => window.location.pathname);
    out.id = out.path.split('/').pop();

    await press(page, 'Render', 'Render');
    // The Render panel's bar and whether it says Done or that it failed.
    const progress = [];
    const began = Date.now();
    for (;;) {
      const now = await page.evaluate((f, region) => eval(f)(region), RENDER_SHOWN, REGION);
      if (now.value >= 0 && progress[progress.length - 1] !== now.value) progress.push(now.value);
      if (now.done || now.failed) {
        out.status = now.done ? 'Done' : now.failed;
        break;
      }
      if (progress.length === 2 && !out.renderingShot) {
        out.renderingShot = true;
        await shot(page, 'rendering');
      }
      if (Date.now() - began > LONG) throw new Error(`the render did not end: ${progress}`);
      await sleep(200);
    }
    out.progress = progress;
    await press(page, await lineOf(page, /^Log \(\d+ lines?\)$/, 'Render'), 'Render');
    out.log = await seeText(page, /\S/, 'Render');
    // A render that cannot be made says why; the block's copy is still
    // checked below.
    if (out.status === 'Done') await playedComposition(page, out);
    else out.history = Number(/\((\d+)\)/.exec(await lineOf(page, /^History \(\d+\)$/, 'Render'))[1]);

    await press(page, 'Edit a copy of the block');
    const draft = await labelled(page, 'Page HTML');
    await page.waitForFunction((e) => e.value.includes('data-composition-id'), {}, draft);
    // The rule pasted into the page's style sheet.
    await draft.evaluate((e, rule) => {
      e.value = e.value.replace('</style>', `${rule}\n</style>`);
      e.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
    }, job.badRule);
    await press(page, 'Check');
    out.problems = await shownProblems(page);
    await shot(page, 'checked');
    return out;
  },

  // A backup made, a project made after it, the backup restored: the newer
  // project is still in the list and opens.
  async restoreKeeps(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    await press(page, 'Back up now');
    await seeText(page, /Backup \S+ made/, 'Backups', 120000);
    await newProject(page, job.name);
    await goTo(page, 'Settings');
    await press(page, 'Restore', 'Backups');
    out.confirm = await seeText(page, /projects made since/, 'dialog');
    await press(page, 'Restore', 'dialog');
    out.restored = (await seeText(page, /^(Restored|.*(fail|cannot))/im, 'Backups', 120000))
      .split('\n').find((l) => /^(Restored|.*(fail|cannot))/i.test(l));
    await shot(page, 'restored');
    await goTo(page, 'Projects');
    await seeText(page, /\S/, 'Projects');
    out.listed = await seeText(page, new RegExp(job.name), 'Projects', 10000).catch(async () => (await labelled(page, 'Projects')).evaluate((e) => e.innerText));
    await press(page, job.name, 'Projects', 10000);
    await page.waitForFunction((n) => [...document.querySelectorAll('h2')].some((h) => h.textContent.trim() === n), {}, job.name);
    out.opened = await page.evaluate(() => location.pathname);
    return out;
  },

  // A library track used as the bed of a project is deleted everywhere from
  // the music view: the project keeps no bed on it. Then a project whose bed
  // names a track that no longer exists is rendered: its log says so.
  async deleteEverywhere(page) {
    const out = {};
    await signInAndOpen(page, 'Music');
    await (await labelled(page, 'Upload audio')).uploadFile(job.wav);
    const { name } = await openTrack(page);
    await choose(page, 'Project', job.bedded, 'Use as a music bed');
    await press(page, 'Add to project', 'Use as a music bed');
    out.bedAdded = await seeText(page, /Added to/, 'Use as a music bed');
    await press(page, 'Delete', name);
    await press(page, 'Delete', 'dialog');
    await press(page, 'Delete everywhere', name);
    out.confirm = await seeText(page, /removed from these projects/, 'dialog');
    await press(page, 'Delete everywhere', 'dialog');
    await page.waitForFunction(() => location.pathname === '/music');
    const library = await engine('/api/music');
    out.tracks = (Array.isArray(library) ? library : library.tracks || []).map((t) => t.name);
    await goTo(page, 'Projects');
    await press(page, job.bedded, 'Projects');
    out.audio = await seeText(page, /Music and audio/, 'Music and audio');
    await shot(page, 'bed-gone');

    await press(page, job.missing, 'Projects');
    await page.waitForFunction((n) => [...document.querySelectorAll('h2')].some((h) => h.textContent.trim() === n), {}, job.missing);
    await saved(page);
    await press(page, 'Render', 'Render');
    await seeText(page, /Log \(/, 'Render');
    out.status = await seeText(page, /\bDone\b|failed|rror/, 'Render', LONG);
    // The warning shows beside "Done" without opening the log.
    out.warning = await seeText(page, /Finished with a warning/, 'Render').catch(() => '');
    const log = await page.evaluateHandle(() => [...document.querySelectorAll('summary')].find((e) => e.textContent.startsWith('Log (')));
    await log.asElement().click();
    out.log = await seeText(page, /\S/, 'Render');
    await shot(page, 'render-log');
    return out;
  },

  // A new user connects the avatar engine in Settings and sees its voices
  // without a reload; a project that speaks is not rendered until a voice
  // is chosen, since the catalogue has no default; then it renders.
  async voiceNeeded(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    out.voicesBefore = await seeText(page, /Voices/, 'Catalogue');
    await connectAvatarEngine(page, job.avatar);
    out.voicesAfter = await seeText(page, /espeak-en/, 'Catalogue');
    await newProject(page, 'Spoken');
    const id = (await page.evaluate(() => location.pathname)).split('/').pop();
    out.project = id;
    out.voiceField = await shownChoice(page, 'Voice', 'Presenter, captions and output');
    await press(page, 'Add voice-over');
    await fill(page, 'Spoken text', 'Meet Quorvane.');
    await saved(page);
    await press(page, 'Render', 'Render');
    out.refused = await seeText(page, /voice/i, 'Render', 30000).catch((e) => `no word of the voice: ${e.message}`);
    out.statusAfterRefusal = (await engine(`/api/projects/${id}/status`)).status;
    await shot(page, 'voice-needed');
    await choose(page, 'Voice', 'espeak-en', 'Presenter, captions and output');
    await saved(page);
    await press(page, 'Render', 'Render');
    out.status = await seeText(page, /\bDone\b|failed|rror/, 'Render', LONG);
    // What the finished render warns of, as its banner shows it.
    out.warning = await (await page.waitForFunction((region) => [...eval(region)('Render').querySelectorAll('[role=status]')]
      .find((e) => e.innerText.trim().startsWith('Finished with'))?.innerText.trim() || null, {}, REGION)).jsonValue();
    await shot(page, 'rendered');
    return out;
  },

  // The catalogue opened with every poster drawn; a composition made from a
  // block, a copy of the block's page saved and checked.
  async shippedCatalogue(page) {
    const out = { failedLoads: failedLoads(page) };
    await signInAndOpen(page, 'Compositions');
    await press(page, 'New from a block');
    await seeText(page, new RegExp(job.block), 'Block catalogue');
    out.cards = await page.evaluate((region) => eval(region)('Block catalogue').querySelectorAll('li').length, REGION);
    out.posters = await shownPosters(page);
    await shot(page, 'catalogue');
    await press(page, job.block, 'Block catalogue');
    await fill(page, 'Name', job.name);
    await press(page, 'Make composition');
    await page.waitForFunction((n) => [...document.querySelectorAll('h3')].some((h) => h.textContent.trim() === n), {}, job.name);
    await press(page, 'Edit a copy of the block');
    const html = await labelled(page, 'Page HTML');
    await page.waitForFunction((e) => e.value.includes('data-composition-id'), {}, html);
    out.copyLoadsTheLibrary = await html.evaluate((e) => /<script\b[^>]*\bsrc\s*=[^>]*gsap/i.test(e.value));
    await press(page, 'Save', job.name);
    out.saved = await seeText(page, /\bSaved\b|GSAP|rror|refused|invalid/i, job.name);
    await press(page, 'Check', 'Page');
    out.problems = await shownProblems(page);
    await shot(page, 'checked');
    return out;
  },

  async restart(page) {
    await shownView(page, 'Projects');
    await page.evaluate(() => window.__shellEmit('engine-stopped', {
      reason: 'The engine exited with code 3', crashLoop: true, tail: ['first line', 'last line'],
    }));
    const panel = await page.waitForFunction(() => [...document.querySelectorAll('[role=alert]')]
      .find((e) => e.querySelector('h3')?.textContent.trim() === 'The engine stopped'));
    // Its heading, the reason, the crash loop when there is one, the log's
    // last lines and the button.
    const lines = (await panel.evaluate((e) => e.innerText)).split('\n').map((l) => l.trim()).filter(Boolean);
    const crashLoop = lines.includes('It keeps stopping right after it starts.');
    const out = { reason: lines[1], crashLoop, tail: lines.slice(crashLoop ? 3 : 2, -1).join('\n') };
    await press(page, 'Restart engine');
    await page.waitForFunction(() => ![...document.querySelectorAll('h3')].some((h) => h.textContent.trim() === 'The engine stopped'));
    out.calls = await page.evaluate(() => window.__shellCalls);
    return out;
  },

  async deep_link(page) {
    // Every question the page asks before leaving, answered "leave".
    const asked = [];
    page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept().catch(() => {}); });
    const out = { first: await shownHeading(page) };
    // Made elsewhere (a campaign compile, another window) after the list was read.
    const made = await (await fetch(job.base + '/api/projects', {
      method: 'POST',
      headers: { Authorization: `Bearer ${job.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: job.nextName }),
    })).json();
    const url = `QUORVANE://projects/${made.meta ? made.meta.id : made.id}`;
    await page.evaluate((u) => window.__shellEmit('deep-link://new-url', [u]), url);
    await page.waitForFunction((n) => document.querySelector('main h2')?.textContent.trim() === n, {}, job.nextName);
    out.next = await shownHeading(page);
    out.active = await currentProject(page);

    // A project that could not be opened holds no edit: it is left by the
    // navigation and by a later link without a question.
    const link = (id) => page.evaluate((u) => window.__shellEmit('deep-link://new-url', [u]), `quorvane://projects/${id}`);
    const missing = async () => {
      await link('no-such-project');
      return lineOf(page, /not found/i);
    };
    out.missing = await missing();
    await goTo(page, 'Projects');
    await page.waitForFunction(() => location.pathname === '/projects');
    out.askedLeavingByTheViews = asked.splice(0);
    await missing();
    await link(job.first);
    await page.waitForFunction((n) => document.querySelector('main h2')?.textContent.trim() === n, {}, 'First');
    out.askedLeavingByALink = asked.splice(0);

    // An edit of a project deleted elsewhere meanwhile cannot be saved: leaving asks.
    await fetch(`${job.base}/api/projects/${job.first}`, { method: 'DELETE', headers: { Authorization: `Bearer ${job.token}` } });
    await fill(page, 'Tagline', 'Not stored', await openSceneAt(page, 1));
    out.saveFailed = await alertText(page);
    await goTo(page, 'Projects');
    await page.waitForFunction(() => location.pathname === '/projects');
    out.askedLeavingAnEdit = asked.splice(0);
    return out;
  },
};

// Follows the render until `enough` holds for what the Render panel shows
// (or the render ends); Done or the line that says it failed when it ended.
// A render that neither ends nor fails on the page within a stretched
// quarter of an hour answers what the panel says, rather than waiting on.
async function renderToEndOr(page, samples, enough) {
  const began = Date.now();
  for (;;) {
    const state = await page.evaluate((f, region) => eval(f)(region), RENDER_SHOWN, REGION);
    if (state.value >= 0 && samples[samples.length - 1] !== state.value) samples.push(state.value);
    if (state.done) return 'Done';
    if (state.failed) return state.failed;
    if (enough(state)) return '';
    if (Date.now() - began > loadStretched(900000)) {
      const shown = await page.evaluate((region) => eval(region)('Render')?.innerText || '', REGION);
      return `neither done nor failed; the Render panel says: ${shown}`;
    }
    await sleep(100);
  }
}

// What `read` answers once `done` holds for it, or when a stretched
// `limit` has passed, its last answer.
async function settled(read, done, limit = 30000) {
  const began = Date.now();
  for (;;) {
    const value = await read();
    if (done(value) || Date.now() - began > loadStretched(limit)) return value;
    await sleep(100);
  }
}

async function waitForDownload(folder, suffix) {
  const began = Date.now();
  while (Date.now() - began < loadStretched(120000)) {
    const names = await readdir(folder);
    const done = names.find((n) => n.endsWith(suffix));
    if (done && !names.some((n) => n.endsWith('.crdownload'))) return done;
    await sleep(200);
  }
  return null;
}

// ---- the editor's undo across a render, a text box's own undo, names -----
Object.assign(flows, {
  // The Duration of scene `job.at` (the first by default) typed, then the
  // last scene's Tagline; a render; then the Undo button as it stands after
  // the render, and what one press of it leaves on the page and in the
  // engine.
  async undoAcrossRender(page) {
    const out = {};
    const at = job.at || 1;
    await openByName(page, job.name);
    await fill(page, 'Duration', job.duration, await openSceneAt(page, at));
    await saved(page);
    const last = await openSceneAt(page, job.scenes);
    await fill(page, 'Tagline', job.tagline, last);
    await saved(page);
    const undo = () => page.$eval(byName('Undo', 'button'), (b) => ({ enabled: !b.disabled, title: b.title }));
    out.beforeRender = await undo();
    await press(page, 'Render', 'Render');
    out.status = await renderToEnd(page, []);
    // The take is offered once the editor holds what the render stored.
    await control(page, 'Download preview', 'Render', LONG);
    out.afterRender = await undo();
    out.storedAfterRender = (await engine(`/api/projects/${job.project}`)).scenes;
    await shot(page, 'rendered');
    if (out.afterRender.enabled) {
      await page.locator(byName('Undo', 'button')).click();
      const tagline = await labelled(page, 'Tagline', last);
      await shownSaved(page, (e, t) => e.value !== t, tagline, job.tagline);
      out.afterUndo = {
        ...(await undo()),
        tagline: await tagline.evaluate((e) => e.value),
        duration: await (await labelled(page, 'Duration', `Scene ${at} settings`)).evaluate((e) => e.value),
        stored: (await engine(`/api/projects/${job.project}`)).scenes,
      };
      await shot(page, 'undone');
    }
    return out;
  },

  // An edit in the editor, then a name typed into the project list's
  // "Project name" box and Ctrl+Z there: what the box and the editor show.
  async ownUndo(page) {
    const out = {};
    await openByName(page, job.name);
    const settings = await openSceneAt(page, 1);
    await fill(page, 'Tagline', job.tagline, settings);
    await saved(page);
    const box = await labelled(page, 'Project name', 'Projects');
    await box.click();
    await box.type(job.typed);
    await page.keyboard.down('Control');
    await page.keyboard.press('z');
    await page.keyboard.up('Control');
    const value = () => box.evaluate((e) => e.value);
    out.box = await settled(value, (v) => v !== job.typed, 5000);
    // Two frames for an undo of the editor, had the keys reached it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    out.tagline = await (await labelled(page, 'Tagline', settings)).evaluate((e) => e.value);
    out.stored = (await engine(`/api/projects/${job.project}`)).scenes[0].tagline;
    out.editorUndo = await page.$eval(byName('Undo', 'button'), (b) => !b.disabled);
    return out;
  },

  // A rendered project with a media card: the card's row in the scene list,
  // the Undo button's title after an edit of the card, and the name the
  // preview is downloaded under.
  async names(page, client) {
    const out = {};
    await openByName(page, job.name);
    out.row = (await sceneRows(page))[0];
    const settings = await openSceneAt(page, 1);
    await fill(page, 'Fade out', 1, settings);
    await saved(page);
    out.undoTitle = await page.$eval(byName('Undo', 'button'), (b) => b.title);
    const downloads = path.join(job.profile, 'downloads');
    await mkdir(downloads, { recursive: true });
    await client.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await press(page, 'Download preview', 'Render', LONG);
    out.downloaded = await waitForDownload(downloads, '.mp4');
    await shot(page, 'names');
    return out;
  },

  // A save the window is still writing (a large master): the button says so
  // and takes no second click; once the window answers, the page says where
  // the file went and the button is there again.
  async savingShown(page) {
    const out = {};
    await goTo(page, 'Projects');
    await page.locator(byText(job.name)).click();
    const master = await control(page, 'Download master', 'Render', LONG);
    const shown = () => master.evaluate((b) => ({ text: b.textContent.trim(), disabled: b.disabled }));
    await master.click();
    // A button that never changes is what the test reports, not a time-out.
    await page.waitForFunction((b) => b.textContent.trim() !== 'Download master', { timeout: loadStretched(10000) }, master)
      .catch(() => {});
    out.whileSaving = await shown();
    await master.click();
    await sleep(300);
    out.saves = await page.evaluate(() => window.__shellSaves);
    await page.evaluate(() => window.__releaseSaves());
    await page.waitForSelector(byText(`Saved to /home/person/Downloads/${job.name}.master.mkv`));
    out.afterSave = await shown();
    return out;
  },
});

// ---- how long a large project takes to show, and names a person reads ----
Object.assign(flows, {
  // Opens each project of `job.projects` ({ name, blocks }) from the list in
  // turn, `job.runs` rounds over, in one tab: the milliseconds from the
  // click on its name to its timeline drawn as the page marks them
  // ("quorvane-project-open" to "quorvane-project-shown"), their median per
  // project, and for each open whether the marks hold what a person sees:
  // the open mark at the click (not before it, not after the project's first
  // request) and the shown mark no earlier than the frame that draws the
  // strip's scene lane with all of the project's `blocks` scene blocks.
  async timelineShown(page) {
    await fill(page, 'Access token', job.token);
    await press(page, 'Sign in');
    const times = job.projects.map(() => []);
    const marks = [];
    for (let i = 0; i < job.runs; i++) {
      for (const [k, { name, blocks }] of job.projects.entries()) {
        await page.goto(job.base + '/projects', { waitUntil: 'domcontentloaded' });
        await page.waitForSelector(byText(name));
        await page.evaluate((count) => {
          window.__opening = {};
          document.addEventListener('click', (event) => {
            window.__opening.click = event.timeStamp;
            const watch = new MutationObserver(() => {
              const lane = document.querySelector('[role=group][aria-label="Scenes"]');
              if (!lane || lane.querySelectorAll(':scope > div').length < count) return;
              watch.disconnect();
              requestAnimationFrame(() => { window.__opening.drawn = performance.now(); });
            });
            watch.observe(document.body, { childList: true, subtree: true });
          }, { capture: true, once: true });
        }, blocks);
        await page.locator(byText(name)).click();
        await page.waitForFunction(() => performance.getEntriesByName('quorvane-project-shown').length > 0,
          { timeout: loadStretched(30000) });
        const seen = await page.evaluate(() => {
          const id = location.pathname.split('/').pop();
          const requests = performance.getEntriesByType('resource')
            .filter((e) => new URL(e.name).pathname.startsWith(`/api/projects/${id}`)).map((e) => e.startTime);
          return {
            ...window.__opening,
            open: performance.getEntriesByName('quorvane-project-open').pop()?.startTime ?? null,
            shown: performance.getEntriesByName('quorvane-project-shown').pop().startTime,
            firstRequest: requests.length ? Math.min(...requests) : null,
          };
        });
        times[k].push(seen.shown - seen.open);
        marks.push({
          project: name,
          atClick: seen.open !== null && seen.open >= seen.click && seen.firstRequest !== null && seen.open <= seen.firstRequest,
          afterDrawn: seen.drawn !== undefined && seen.shown >= seen.drawn,
          seen,
        });
        await seeText(page, /Total \d+\.\d\d s/, 'Timeline');
      }
    }
    const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];
    return { times, medianMs: times.map(median), marks };
  },

  // The engine settings' group headings as shown; then a music track that a
  // project uses, deleted from the music view: what the refusal says.
  async plainWords(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    await seeText(page, /Engine settings/, 'Engine settings');
    // The heading stands before the engine's settings have arrived; the
    // groups come with them.
    out.groups = await (await page.waitForFunction(() => {
      const groups = [...document.querySelectorAll('summary')]
        .filter((s) => s.closest('section')?.querySelector('h3')?.textContent.trim() === 'Engine settings')
        .map((s) => s.innerText.trim());
      return groups.length ? groups : null;
    })).jsonValue();
    // What the page says once a dependency's install from Settings ends.
    await press(page, 'Install', job.dependency);
    out.installed = await (await page.waitForFunction((region, name) =>
      eval(region)(name)?.querySelector('p[role=status], p[role=alert]')?.textContent.trim() || null,
    { timeout: loadStretched(120000) }, REGION, job.dependency)).jsonValue();
    await goTo(page, 'Music');
    await (await labelled(page, 'Upload audio')).uploadFile(job.wav);
    const { name } = await openTrack(page);
    out.track = name;
    await choose(page, 'Project', job.project, 'Use as a music bed');
    await press(page, 'Add to project', 'Use as a music bed');
    await seeText(page, /Added to/, 'Use as a music bed');
    await press(page, 'Delete', name);
    await press(page, 'Delete', 'dialog');
    out.refusal = await alertText(page, name);
    await shot(page, 'refused');
    return out;
  },

  // With the avatar engine connected and one voice in the catalogue, no
  // default: what the Voice field says, and a spoken project's render.
  async onlyVoice(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    await connectAvatarEngine(page, job.avatar);
    await newProject(page, 'Spoken');
    out.project = (await page.evaluate(() => location.pathname)).split('/').pop();
    await page.waitForFunction((region) => /only voice|choose one/.test(eval(region)('Presenter, captions and output')?.innerText || ''), {}, REGION);
    out.voiceField = await shownChoice(page, 'Voice', 'Presenter, captions and output');
    await press(page, 'Add voice-over');
    await fill(page, 'Spoken text', 'Meet Quorvane.');
    await saved(page);
    await press(page, 'Render', 'Render');
    out.status = await seeText(page, /\bDone\b|failed|rror|Choose a voice/, 'Render', LONG);
    await shot(page, 'rendered');
    return out;
  },

  // A volume set while the project holds an edit the engine refuses (a
  // required field emptied): once the field is filled again and the project
  // saved, the volume is stored too. What the engine stored and shows.
  async levelAfterFix(page) {
    const out = {};
    let refusedSince = 0;
    page.on('response', (r) => {
      if (r.request().method() === 'PUT' && r.status() === 422) refusedSince += 1;
    });
    await signIn(page, job.token);
    await press(page, job.name, 'Projects');
    const settings = await openSceneAt(page, 1);
    await fill(page, 'Product', '', settings);
    await seeText(page, /Not saved: fix the marked fields/);
    refusedSince = 0;
    await fill(page, 'Volume', -9, 'Music and audio');
    // The volume's turn came and met the project it could not save.
    const began = Date.now();
    while (!refusedSince) {
      if (Date.now() - began > loadStretched(30000)) throw new Error('the volume never met the unsaved project');
      await sleep(20);
    }
    await fill(page, 'Product', 'Quorvane', settings);
    await seeText(page, /All changes saved/);
    const stored = async () => (await engine(`/api/projects/${job.project}`)).audio_tracks[0].volume_db;
    out.stored = await settled(stored, (v) => v === -9);
    out.shown = await (await labelled(page, 'Volume', 'Music and audio')).evaluate((e) => e.value);
    out.product = (await engine(`/api/projects/${job.project}`)).scenes[0].product;
    return out;
  },

  // Two volumes set one after the other on a bed of the project `job.name`,
  // the first change held on its way to the engine: a second change sent
  // meanwhile goes ahead of it (as a slow request can be overtaken), the
  // first then follows. What the engine stored, what the field shows at the
  // end and every value the field was given after the second was typed.
  async volumeOrder(page) {
    const out = { sent: [] };
    let finished = 0;
    const held = [];
    let overtaking = null;
    const letHeldGo = () => held.splice(0).forEach((h) => h.continue());
    await page.setRequestInterception(true);
    page.on('requestfinished', (r) => {
      if (r.method() === 'PATCH') finished += 1;
      if (r === overtaking) letHeldGo();
    });
    page.on('request', (request) => {
      if (request.isInterceptResolutionHandled()) return;
      if (request.method() !== 'PATCH' || !request.url().endsWith('/volume')) return request.continue();
      out.sent.push(JSON.parse(request.postData()).volume_db);
      if (out.sent.length === 1) return held.push(request);
      // An overtaking change: the held one goes once this one is answered.
      if (held.length) overtaking = request;
      request.continue();
    });
    const until = async (what, done, limit) => {
      const began = Date.now();
      while (!done()) {
        if (Date.now() - began > loadStretched(limit)) throw new Error(`${what}: sent ${JSON.stringify(out.sent)}`);
        await sleep(20);
      }
    };
    await signIn(page, job.token);
    await press(page, job.name, 'Projects');
    const field = await labelled(page, 'Volume', 'Music and audio');
    await fill(page, 'Volume', -12, 'Music and audio');
    await until('the first volume was not sent', () => held.length, 30000);
    await fill(page, 'Volume', -6, 'Music and audio');
    // Every value the page puts in the field from now on.
    await field.evaluate((e) => {
      const own = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
      window.shownVolumes = [];
      Object.defineProperty(e, 'value', {
        configurable: true,
        get() { return own.get.call(this); },
        set(v) { window.shownVolumes.push(String(v)); own.set.call(this, v); },
      });
    });
    // A page that sends one change at a time sends nothing more until the
    // first is answered: when no second change comes, the held one goes.
    await until('', () => out.sent.length >= 2, 3000).catch(() => {});
    letHeldGo();
    await until('the changes were not all answered', () => out.sent.length >= 2 && finished === out.sent.length, 30000);
    out.stored = (await engine(`/api/projects/${job.project}`)).audio_tracks[0].volume_db;
    // The page shows what the engine answered last once it has it.
    await page.waitForFunction((e, v) => e.value === String(v), {}, field, out.stored).catch(() => {});
    out.shown = await field.evaluate((e) => e.value);
    out.shownAfter = await page.evaluate(() => window.shownVolumes);
    return out;
  },
});

// ---- a composition's render stopped ---------------------------------------
Object.assign(flows, {
  // The composition named `job.name`, rendered once already, rendered again
  // from its page and stopped as soon as the render logs: what the Render
  // panel then says and shows.
  async compositionStopped(page) {
    const out = { failedLoads: failedLoads(page) };
    await signInAndOpen(page, 'Compositions');
    await press(page, job.name);
    await lineOf(page, /^History \(1\)$/, 'Render');
    // The first render's video and poster, looked at before the next render.
    out.before = await videoDuration(page, byName('Latest render'));
    await page.waitForFunction(() => document.querySelector('img[alt="Last frame of the render"]')?.complete);
    await press(page, 'Render', 'Render');
    await seeText(page, /Log \([1-9]\d* lines?\)/, 'Render', LONG);
    await press(page, 'Stop', 'Render');
    await lineOf(page, /^History \(2\)$/, 'Render', LONG);
    // The panel's line about the render, and whether it is drawn as a
    // failure is (in the danger colour).
    out.said = await lineOf(page, /^(Stopped|Done|.*(failed|rror|Cancelled).*)$/, 'Render', LONG);
    out.saidAsAFailure = await page.evaluate((region, said) => {
      const line = [...eval(region)('Render').querySelectorAll('p')].find((p) => p.textContent.trim() === said);
      const danger = getComputedStyle(document.documentElement).getPropertyValue('--danger').trim();
      const probe = document.createElement('span');
      probe.style.color = danger;
      document.body.append(probe);
      const red = getComputedStyle(probe).color;
      probe.remove();
      return !!line && getComputedStyle(line).color === red;
    }, REGION, out.said);
    // The takes under the panel's "History (n)" heading.
    out.takes = await page.evaluate((region) => {
      const heading = [...eval(region)('Render').querySelectorAll('h4')].find((h) => /^History \(/.test(h.textContent.trim()));
      return [...(heading?.nextElementSibling?.children || [])].map((li) => li.innerText.trim());
    }, REGION);
    // The video the panel offers once it has settled, played; and every
    // picture of the panel.
    await page.waitForFunction((region) => eval(region)('Render')?.querySelector('video'), { timeout: loadStretched(30000) }, REGION)
      .catch(() => {});
    out.video = await page.evaluate((region) => [...eval(region)('Render').querySelectorAll('video')]
      .map((v) => v.getAttribute('aria-label')), REGION);
    if (out.video.length) {
      out.duration = await videoDuration(page, byName(out.video[0]));
      out.played = await playedTo(page, byName(out.video[0]), 0.3);
    }
    out.pictures = await page.evaluate((region) => [...eval(region)('Render').querySelectorAll('img')]
      .map((img) => ({ alt: img.alt, width: img.complete ? img.naturalWidth : -1 })), REGION);
    await shot(page, 'stopped');
    return out;
  },
});

const { browser, page } = await launchPage(job);
let result;
const errors = [];
const consoleErrors = [];
try {
  // Waits that name no limit of their own take a minute, stretched by the
  // load as it is when they begin.
  const stretchDefault = () => page.setDefaultTimeout(loadStretched(60000));
  stretchDefault();
  setInterval(stretchDefault, 1000).unref();
  page.on('pageerror', (e) => errors.push(String(e.message || e)));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  // Which address answered an error (its ticket left out).
  page.on('response', (r) => { if (r.status() >= 400) consoleErrors.push(`${r.status()} ${r.url().replace(/[?&]ticket=[^&]*/, '')}`); });
  if (job.shell) await page.evaluateOnNewDocument(fakeShell, job.shell);
  // With "windowPolicy" the interface runs under the desktop window's rules:
  // what they refuse is told with the console's errors.
  if (job.windowPolicy) await servedAsTheWindow(page, job.base, job.windowPolicy, consoleErrors, [REGION, RENDER_SHOWN]);
  const client = await browser.target().createCDPSession();
  await page.goto(job.base + (job.path || '/'), { waitUntil: 'domcontentloaded' });
  result = await flows[job.flow](page, client);
  result.pageErrors = errors;
  result.consoleErrors = consoleErrors;
} catch (error) {
  result = { failure: String(error.stack || error), pageErrors: errors, consoleErrors };
  await shot(page, 'failure').catch(() => {});
} finally {
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(result) + '\n');
