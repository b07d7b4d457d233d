// Drives the web interface, as the engine hosts it, through one flow in
// headless Chromium and prints what the page showed as one JSON object.
// The job (a JSON object, the first argument) names the engine's base URL,
// the flow, the token and what the flow needs; with "shell" set the page gets
// a stand-in `window.quorvaneShell` that answers the commands the interface
// sends (in the shapes the real shell answers) and records them, and the
// driver can raise shell events in the page. With "shots" set, flows write a
// screenshot of each step into that folder.
import { mkdir, readdir } from 'node:fs/promises';
import path from 'node:path';
import { launchPage, loadStretched } from './page_browser.mjs';

const job = JSON.parse(process.argv[2]);
const LONG = 600000;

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
  };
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

async function signIn(page, token) {
  await page.waitForSelector('#token');
  await page.$eval('#token', (e) => { e.value = ''; });
  await page.type('#token', token);
  await page.click('#sign-in');
}

// Signs in and opens the view `name` from the navigation.
async function openView(page, name) {
  await signIn(page, job.token);
  await page.waitForSelector(`#nav-${name}`);
  await page.click(`#nav-${name}`);
  await page.waitForSelector(`.view.${name}`);
}

async function openProject(page, id) {
  const item = `#projects li[data-id="${id}"] a`;
  await page.waitForSelector(item);
  await page.click(item);
  await page.waitForFunction((i) => document.querySelector(`.editor[data-id="${i}"] #project-name`)
    && document.querySelector('#timeline #total'), {}, id);
}

// Waits until every edit is stored ("All changes saved").
async function saved(page) {
  try {
    await page.waitForFunction(() => document.querySelector('#save-state')?.dataset.status === 'saved', { timeout: loadStretched(30000) });
  } catch (error) {
    const state = await page.evaluate(() => (document.querySelector('#save-state') || document.querySelector('#conflict'))?.textContent);
    throw new Error(`the project was not saved: ${state}`);
  }
}

async function setValue(page, selector, value) {
  await page.waitForSelector(selector);
  await page.$eval(selector, (e) => { e.value = ''; });
  await page.type(selector, String(value));
}

// Opens the editor of the scene card `index` (0-based) when it is closed.
async function openScene(page, index) {
  const card = `#scenes > li:nth-child(${index + 1})`;
  await page.waitForSelector(card);
  const open = await page.$eval(card, (e) => e.classList.contains('open'));
  if (!open) await page.click(`${card} .scene-toggle`);
  await page.waitForSelector(`${card} .scene-fields`);
  return card;
}

async function addScene(page, type) {
  const before = await page.$$eval('#scenes > li', (l) => l.length).catch(() => 0);
  await page.select('#new-scene-type', type);
  await page.click('#add-scene');
  await page.waitForFunction((n) => document.querySelectorAll('#scenes > li').length === n + 1, {}, before);
  return `#scenes > li:nth-child(${before + 1})`;
}

// The duration of the video element `selector` once its metadata arrived.
async function videoDuration(page, selector) {
  await page.waitForSelector(selector);
  return page.$eval(selector, (v) => new Promise((resolve, reject) => {
    if (v.readyState >= 1) return resolve(v.duration);
    v.addEventListener('loadedmetadata', () => resolve(v.duration));
    v.addEventListener('error', () => reject(new Error(`video failed: ${v.error && v.error.message}`)));
  }));
}

// Plays the video `selector` muted and answers its time once it passed `at`.
async function playedTo(page, selector, at) {
  await page.waitForSelector(selector);
  await page.$eval(selector, (v) => { v.muted = true; return v.play(); });
  await page.waitForFunction((s, t) => document.querySelector(s).currentTime > t, { timeout: loadStretched(60000) }, selector, at);
  return page.$eval(selector, (v) => v.currentTime);
}

// Follows the render on the page until it ends; the progress values seen.
async function renderToEnd(page, samples) {
  for (;;) {
    const state = await page.evaluate(() => ({
      status: document.querySelector('#render-status')?.textContent || '',
      failed: !!document.querySelector('#render-status.error'),
      value: Number(document.querySelector('#render-progress [role=progressbar]')?.getAttribute('aria-valuenow') ?? -1),
    }));
    if (state.value >= 0 && samples[samples.length - 1] !== state.value) samples.push(state.value);
    if (state.status === 'Done' || state.failed) return state.status;
    await sleep(200);
  }
}

async function confirmDialog(page) {
  await page.waitForSelector('#confirm-ok');
  await page.click('#confirm-ok');
  await page.waitForFunction(() => !document.querySelector('#confirm'));
}

// What a person finds on the page: controls by their accessible name
// (label, aria-label) and text by what it says.
const byName = (name, role) => `::-p-aria(${role ? `[name="${name}"][role="${role}"]` : name})`;
const byText = (words) => `::-p-text(${words})`;

// Signs in and opens the project named `name` from the list.
async function openByName(page, name) {
  await signIn(page, job.token);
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
async function control(page, label, within = null, timeout = loadStretched(60000)) {
  const handle = await page.waitForFunction((l, w, region) => {
    const root = eval(region)(w);
    if (!root) return null;
    return [...root.querySelectorAll('button, a, summary, [role=button]')]
      .find((e) => (e.textContent.trim() === l || [...e.querySelectorAll('*')].some((c) => c.textContent.trim() === l))
        && e.getClientRects().length && !e.disabled) || null;
  }, { timeout }, label, within, REGION);
  return handle.asElement();
}
const press = async (page, label, within = null, timeout = loadStretched(60000)) => (await control(page, label, within, timeout)).click();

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

async function fill(page, label, value, within = null) {
  const input = await labelled(page, label, within);
  await input.evaluate((e) => { e.value = ''; });
  await input.type(String(value));
}

// Chooses the option whose visible text is `option` in the list labelled `label`.
async function choose(page, label, option, within = null) {
  const list = await labelled(page, label, within);
  const value = await list.evaluate((e, o) => [...e.options].find((x) => x.textContent.trim() === o)?.value, option);
  if (value === undefined) throw new Error(`"${label}" offers no "${option}"`);
  await list.select(value);
}

// The text the list labelled `label` shows for its choice.
const shownChoice = async (page, label, within = null) =>
  (await labelled(page, label, within)).evaluate((e) => e.options[e.selectedIndex]?.textContent.trim() ?? '');

// Waits until the visible text of `within` matches `pattern`; that text.
async function seeText(page, pattern, within = null, timeout = loadStretched(60000)) {
  const handle = await page.waitForFunction((p, f, w, region) => {
    const root = eval(region)(w);
    const shown = root ? (root.innerText ?? root.body.innerText) : '';
    return new RegExp(p, f).test(shown) ? shown : null;
  }, { timeout }, pattern.source, pattern.flags, within, REGION);
  return handle.jsonValue();
}

// Signs in by the form's label and opens the view named `view` in the navigation.
async function signInAndOpen(page, view) {
  await fill(page, 'Access token', job.token);
  await press(page, 'Sign in');
  await goTo(page, view);
}
async function goTo(page, view) {
  await press(page, view, 'Views');
  await page.waitForFunction((v) => document.querySelector('a[aria-current=page]')?.textContent.trim() === v, {}, view);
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
  const row = await (await labelled(page, 'Address of pellowin')).evaluateHandle((e) => e.closest('li'));
  await (await row.evaluateHandle((li) => [...li.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save'))).asElement().click();
  await page.waitForFunction((li) => li.querySelector('.connection-state')?.textContent.trim() === 'reachable', {}, row);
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
      const row = await bin.waitForSelector(`::-p-xpath(.//li[.//text()[.='${name}']])`);
      await page.waitForFunction((li, media) => {
        const facts = li.innerText;
        return /\d (B|KB|MB)/.test(facts) && (!media || /\d s/.test(facts));
      }, { timeout: loadStretched(30000) }, row, !/\.png$/.test(name));
      out.rows[name] = await row.evaluate((li) => li.innerText.split('\n').map((l) => l.trim()).filter(Boolean));
    }
    out.picture = await (await page.waitForSelector(`img[alt="${job.image}"]`)).evaluate((img) => new Promise((resolve) => {
      if (img.complete) return resolve(img.naturalWidth);
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
    }));
    const frame = await page.waitForSelector(`video[aria-label="${job.video}"]`);
    await page.waitForFunction((v) => v.readyState >= 2, { timeout: loadStretched(30000) }, frame);
    out.frame = await frame.evaluate((v) => v.videoWidth);
    await shot(page, 'bin');

    await (await page.waitForSelector(byName('Scene type'))).select('media_card');
    await page.locator(byName('Add scene', 'button')).click();
    const settings = `Scene ${job.sceneCount + 1} settings`;
    await inside(page, settings, 'Media');
    const source = await bin.waitForSelector(`::-p-xpath(.//li[.//text()[.='${job.video}']])`);
    // The drag's own data goes from the bin's row to the field as Chromium
    // carries it between a real drag start and drop.
    await page.setDragInterception(true);
    await source.scrollIntoView();
    const field = await inside(page, settings, 'Media');
    await source.dragAndDrop(field);
    await page.waitForFunction((g, v) => document.querySelector(`[aria-label="${g}"] select[name=path]`)?.value === v, { timeout: loadStretched(30000) }, settings, job.video);
    await shownSaved(page, () => true);
    out.chosen = await field.evaluate((e) => e.value);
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
      const line = await page.$eval('#timeline .playhead', (e) => e.getBoundingClientRect().left + e.offsetWidth / 2);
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
    await retype(page, await duration(), job.typed);
    await shownSaved(page, (v) => document.querySelector('[aria-label="Scene 1 settings"] input[type=number]')?.value === v, String(job.typed));
    const before = (await sceneRows(page)).length;
    await page.locator(byName('Duplicate scene 2')).click();
    await shownSaved(page, (n) => document.querySelector('[aria-label="Scene list"]').children.length === n, before + 1);
    const state = async () => ({
      rows: (await sceneRows(page)).length,
      duration: await (await duration()).evaluate((e) => e.value),
      stored: (await engine(`/api/projects/${job.project}`)).scenes.map((sc) => sc.duration ?? null),
    });
    // Either the scene list or the Duration changes, whichever Ctrl+Z undoes.
    const undone = (n, v) => document.querySelector('[aria-label="Scene list"]').children.length !== n
      || document.querySelector('[aria-label="Scene 1 settings"] input[type=number]')?.value !== v;
    await page.keyboard.down('Control');
    await page.keyboard.press('z');
    await page.keyboard.up('Control');
    await shownSaved(page, undone, before + 1, String(job.typed));
    out.afterUndo = await state();
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Z');
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await shownSaved(page, (n) => document.querySelector('[aria-label="Scene list"]').children.length === n, before + 1);
    out.afterRedo = await state();
    await page.locator(byName('Undo', 'button')).click();
    await shownSaved(page, (n) => document.querySelector('[aria-label="Scene list"]').children.length === n, before);
    await page.locator(byName('Undo', 'button')).click();
    await shownSaved(page, (v) => document.querySelector('[aria-label="Scene 1 settings"] input[type=number]')?.value !== v, String(job.typed));
    out.afterButtons = await state();
    await shot(page, 'undone');
    return out;
  },

  async theme(page) {
    const out = { first: await look(page) };
    await signIn(page, job.token);
    await page.waitForSelector('#nav-settings');
    await page.click('#nav-settings');
    await page.waitForSelector('select[name=theme]');
    out.shellPanels = await page.$$eval('#data-location, #assistant', (e) => e.length);
    await page.select('select[name=theme]', 'light');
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
    await page.waitForFunction(() => document.querySelector('#sign-in-error').textContent !== '');
    out.badError = await text(page, '#sign-in-error');
    await signIn(page, job.token);
    // The sign-in form is still on the page until the engine has answered.
    await page.waitForFunction(() => (document.querySelector('#email')?.textContent ?? '') !== '');
    out.email = await text(page, '#email');
    await page.reload();
    await page.waitForSelector('#email');
    out.emailAfterReload = await text(page, '#email');
    out.local = await page.evaluate(() => Object.keys(localStorage).map((k) => localStorage.getItem(k)));
    await page.click('#sign-out');
    await page.waitForSelector('#token');
    out.signedOut = await page.evaluate(() => !document.querySelector('#email') && document.querySelector('#token').value === '');
    out.session = await page.evaluate(() => Object.keys(sessionStorage).map((k) => sessionStorage.getItem(k)));
    return out;
  },

  async create(page) {
    await signIn(page, job.token);
    await setValue(page, '#new-name', job.name);
    await page.click('#new-project');
    await page.waitForSelector('#project-name');
    await page.waitForSelector('#projects li.active');
    await page.waitForSelector('#timeline #total');
    return {
      heading: await text(page, '#project-name'),
      path: await page.evaluate(() => location.pathname),
      active: await page.$eval('#projects li.active', (e) => e.dataset.id),
      timeline: await text(page, '#total'),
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
    await signIn(page, job.token);
    await openProject(page, job.project);
    const upload = await page.waitForSelector('#asset-upload input[type=file]');
    await upload.uploadFile(job.screenshot);
    await lateListShown;
    // Two frames for the late answer to reach the list.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(200);
    return { names: await page.$$eval('#assets li[data-name]', (items) => items.map((e) => e.dataset.name)) };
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
    return {
      // Scene blocks first, then the transitions drawn over them.
      scenes: pieces.slice(0, job.scenes).map((p) => [p.text, seconds(p.left - zero.x)]),
      boundaries: pieces.slice(job.scenes).map((p) => `${p.text} ${seconds(p.width).toFixed(2)} s`),
      total: await total.evaluate((e) => e.textContent),
    };
  },

  // Deep links into the page's own paths, and back and forward.
  async navigation(page) {
    await signIn(page, job.token);
    await page.waitForSelector('#projects');
    await page.goto(`${job.base}/projects/${job.project}`);
    await page.waitForSelector(`.editor[data-id="${job.project}"] #project-name`);
    const out = { deep: await text(page, '#project-name') };
    await page.click('#nav-queue');
    await page.waitForSelector('.view.queue');
    await page.click('#nav-settings');
    await page.waitForSelector('.view.settings');
    await page.goBack();
    await page.waitForSelector('.view.queue');
    out.back1 = await page.evaluate(() => location.pathname);
    await page.goBack();
    await page.waitForSelector(`.editor[data-id="${job.project}"]`);
    out.back2 = await page.evaluate(() => location.pathname);
    await page.goForward();
    await page.waitForSelector('.view.queue');
    out.forward = await page.evaluate(() => location.pathname);
    out.activeNav = await page.$eval('.nav a.active', (a) => a.id);
    return out;
  },

  // A media card saved without its media: the engine's message at the field.
  async field_error(page) {
    await signIn(page, job.token);
    await openProject(page, job.project);
    const card = await addScene(page, 'media_card');
    await page.waitForFunction(() => document.querySelector('#save-state')?.dataset.status === 'invalid', { timeout: loadStretched(30000) });
    // Not marked before the user has been in the new scene and left it.
    const fresh = {
      marked: await page.$$eval(`${card} .field-error`, (l) => l.length),
      status: await text(page, '#save-state'),
    };
    await page.focus(`${card} select[name=path]`);
    await page.click('#project-name');
    await page.waitForSelector(`${card} [data-field=path] .field-error`);
    await shot(page, 'field-error');
    return {
      fresh,
      fieldError: await text(page, `${card} [data-field=path] .field-error`),
      status: await text(page, '#save-state'),
    };
  },

  // The driver's side changes the project while the page has it open; the
  // page's next edit is then held back until the user chooses.
  async conflict(page) {
    await signIn(page, job.token);
    await openProject(page, job.project);
    await fetch(job.base + `/api/projects/${job.project}`, {
      method: 'PUT',
      headers: { Authorization: `Bearer ${job.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: job.elsewhereName, scenes: job.elsewhereScenes }),
    });
    const card = await openScene(page, 0);
    await setValue(page, `${card} [data-field=tagline] input`, job.tagline);
    await page.waitForSelector('#conflict');
    await shot(page, 'conflict');
    const out = { banner: await text(page, '#conflict'), afterConflict: await engine(`/api/projects/${job.project}`) };
    await page.click('#conflict-overwrite');
    await saved(page);
    out.afterOverwrite = await engine(`/api/projects/${job.project}`);
    return out;
  },

  // A naturalised line: the render explains the review gate, the rewrite is
  // accepted, then undone.
  async copy_review(page) {
    await signIn(page, job.token);
    await openProject(page, job.project);
    await page.waitForSelector('#copy-review .revision');
    const out = { before: await text(page, '#copy-summary') };
    await page.click('#render-start');
    await page.waitForSelector('#copy-gate');
    out.gate = await text(page, '#copy-gate');
    await shot(page, 'copy-gate');
    await page.click('#copy-review .revision-accept');
    await page.waitForFunction(() => document.querySelector('#copy-review .revision')?.dataset.status === 'accepted');
    out.after = await text(page, '#copy-summary');
    out.reviewed = await engine(`/api/projects/${job.project}/copy/revisions`);
    await page.click('#copy-review .revision-undo');
    await page.waitForFunction((t) => document.querySelector('#copy-review .applied')?.textContent.includes(t), {}, job.original);
    out.undone = await engine(`/api/projects/${job.project}`);
    await shot(page, 'copy-review');
    return out;
  },

  async assistant(page) {
    await page.waitForSelector('#nav-settings');
    await page.click('#nav-settings');
    await page.waitForFunction(() => !/Looking/.test(document.querySelector('#assistant')?.textContent || 'Looking'));
    return { assistant: await text(page, '#assistant') };
  },

  // Another project's render stopped from the page as soon as it logs.
  async stop(page) {
    await signIn(page, job.token);
    await openProject(page, job.project);
    await page.click('#render-start');
    await page.waitForSelector('#console > div', { timeout: LONG });
    await page.click('#render-stop');
    await page.waitForSelector('#render-status.error');
    return { stopped: await text(page, '#render-status') };
  },

  // A new user's whole road: sign in, a new project, uploads, three scenes,
  // a crossfade, a music bed, a voice-over, captions, a render followed
  // across a reload, the preview played and the master downloaded; then one
  // caption changed and rendered again, the history and a scene preview.
  async road(page, client) {
    const out = {};
    await signIn(page, job.token);
    await page.waitForSelector('#new-name');
    await shot(page, 'signed-in');
    // The family's avatar engine is running; the new user points the engine at it.
    await connectAvatarEngine(page, job.avatar);
    await goTo(page, 'Projects');
    await setValue(page, '#new-name', 'Launch video');
    await page.click('#new-project');
    await page.waitForSelector('#project-name');
    out.project = await page.$eval('.editor', (e) => e.dataset.id);

    // The editor paints its scenes first and the panels below a frame later.
    const upload = await page.waitForSelector('#asset-upload input[type=file]');
    await upload.uploadFile(job.screenshot, job.wav);
    for (const file of [job.screenshot, job.wav])
      await page.waitForSelector(`#assets li[data-name="${path.basename(file)}"]`, { timeout: loadStretched(60000) });
    await shot(page, 'uploaded');

    let card = await addScene(page, 'title_card');
    await setValue(page, `${card} [data-field=tagline] input`, 'Launch');
    await setValue(page, `${card} [data-field=duration] input`, 2);
    card = await addScene(page, 'screen');
    await page.select(`${card} select[name=screenshot]`, path.basename(job.screenshot));
    await setValue(page, `${card} [data-field=caption] input`, 'Edit fast');
    await setValue(page, `${card} [data-field=duration] input`, 2);
    card = await addScene(page, 'outro');
    await setValue(page, `${card} [data-field=url] input`, 'quorvane.example');
    await setValue(page, `${card} [data-field=tagline] input`, 'Try it');
    await setValue(page, `${card} [data-field=duration] input`, 2);
    await page.select(`${card} select[name=transition_in]`, 'crossfade');
    await setValue(page, `${card} [data-field=transition_seconds] input`, 0.3);
    await saved(page);
    await shot(page, 'scenes');

    await page.select('select[name=bed-source]', `asset:${path.basename(job.wav)}`);
    await page.click('#add-track');
    await page.waitForSelector('.track input[name=volume_db]');
    await setValue(page, '.track input[name=volume_db]', -12);
    await page.waitForFunction(() => /-12 dB/.test(document.querySelector('.block.audio')?.textContent || ''), { timeout: loadStretched(30000) });

    await page.click('#add-voiceover');
    await page.waitForSelector('#clip-editor textarea[name=text]');
    await page.type('#clip-editor textarea[name=text]', 'Meet Quorvane.');
    await setValue(page, '#clip-editor input[name=start]', 0.5);
    await page.click('input[name=captions]');
    await page.select('select[name=output_resolution]', '1280x720');
    // The catalogue has no default voice: the new user chooses one.
    out.voiceField = await shownChoice(page, 'Voice', 'Presenter, captions and output');
    await choose(page, 'Voice', job.voice, 'Presenter, captions and output');
    await saved(page);
    out.timelineTotal = await text(page, '#total');
    await shot(page, 'timeline');
    out.saved = await engine(`/api/projects/${out.project}`);

    // First render, with a reload while it runs.
    const progress = [];
    await page.click('#render-start');
    await page.waitForSelector('#render-progress');
    await renderToEndOr(page, progress, () => document.querySelectorAll('#console > div').length >= 2);
    out.statusBeforeReload = await engine(`/api/projects/${out.project}/status`);
    await shot(page, 'rendering');
    await page.reload();
    await page.waitForSelector('#render-status', { timeout: loadStretched(60000) });
    const progressAfter = [];
    out.status = await renderToEnd(page, progressAfter);
    out.progress = progress;
    out.progressAfter = progressAfter;
    out.statusAfter = await engine(`/api/projects/${out.project}/status`);
    out.ids = await page.$$eval('#console > div', (lines) => lines.map((l) => l.dataset.id));
    out.consoleText = await page.$eval('#console', (c) => c.textContent);
    await shot(page, 'rendered');

    out.outputDuration = await videoDuration(page, '#output');
    const output = await page.$('#output');
    out.played = await playedTo(page, '#output', 0.5);
    const downloads = path.join(job.profile, 'downloads');
    await mkdir(downloads, { recursive: true });
    await client.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.waitForSelector('#download-master:not([disabled])', { timeout: loadStretched(60000) });
    // Once the take is listed the engine has finalised the render: the video
    // being watched is still the one shown, not replaced.
    out.outputKept = await output.evaluate((v) => v.isConnected);
    await page.click('#download-master');
    out.downloaded = await waitForDownload(downloads, '.mkv');
    await shot(page, 'played');

    // One caption changed and rendered again: the other scenes are reused.
    card = await openScene(page, 1);
    await setValue(page, `${card} [data-field=caption] input`, 'Edit faster');
    await saved(page);
    await page.click('#render-start');
    await page.waitForFunction(() => document.querySelector('#render-status')?.textContent !== 'Done', { timeout: loadStretched(30000) });
    out.status2 = await renderToEnd(page, []);
    out.nodes2 = await page.$$eval('#nodes .node', (cards) => cards.map((c) => ({ node: c.dataset.node, state: [...c.classList].find((k) => k !== 'node') })));
    out.sceneIds = await page.$$eval('#scenes > li', (l) => l.map((e) => ({ id: e.dataset.id, type: e.dataset.type })));
    await shot(page, 'rerendered');

    // The history: both takes, one played, labelled and deleted.
    await page.waitForFunction(() => document.querySelectorAll('#takes > li').length === 2, { timeout: loadStretched(30000) });
    out.takes = await page.$$eval('#takes > li', (items) => items.map((i) => i.dataset.id));
    out.takeThumbs = await page.$$eval('#takes > li img.thumb', (imgs) => imgs.length);
    await page.click('#takes > li:first-child .take-play');
    out.takePlayed = await videoDuration(page, '#take-video');
    await page.click('#takes > li:first-child .take-label-edit');
    await setValue(page, '#takes > li:first-child .take-label-input', job.label);
    await page.click('#takes > li:first-child .take-label-save');
    await page.waitForFunction((l) => document.querySelector('#takes > li:first-child .take-label')?.textContent === l, {}, job.label);
    out.labelledTakes = await engine(`/api/projects/${out.project}/renders`);
    await page.click('#takes > li:last-child .take-delete');
    await confirmDialog(page);
    await page.waitForFunction(() => document.querySelectorAll('#takes > li').length === 1);
    await shot(page, 'history');

    // One scene previewed on its own.
    await page.click('#scenes > li:first-child .scene-preview');
    await page.waitForFunction(() => {
      const s = document.querySelector('#preview-status');
      return s && (/Done$/.test(s.textContent) || s.classList.contains('error'));
    }, { timeout: LONG });
    out.previewStatus = await text(page, '#preview-status');
    out.preview = await videoDuration(page, '#preview-video');
    await shot(page, 'scene-preview');
    return out;
  },

  // A backup made, one engine setting changed and saved, the backup restored
  // after its confirmation: the setting reads as before.
  async settings(page) {
    const out = {};
    await openView(page, 'settings');
    await page.waitForSelector('#backup-create:not([disabled])');
    await page.waitForSelector('#engine-settings details');
    await shot(page, 'settings');
    await page.click('#backup-create');
    await page.waitForSelector('#backup-list li[data-scope=config]', { timeout: loadStretched(120000) });
    out.made = await text(page, '#backup-result');
    const field = `[data-field="${job.key}"] input`;
    await page.click(`#engine-settings details[data-group="${job.key.split('.')[0]}"] summary`);
    out.before = await page.$eval(field, (e) => e.value);
    await setValue(page, field, job.value);
    await page.click('#settings-save');
    await page.waitForFunction(() => document.querySelector('#settings-state')?.textContent === 'Saved');
    out.changed = (await engine('/api/settings')).settings;
    await shot(page, 'changed');
    await page.click('#backup-list li[data-scope=config] .backup-restore');
    await page.waitForSelector('#confirm');
    out.confirm = await text(page, '#confirm');
    await shot(page, 'confirm-restore');
    await confirmDialog(page);
    await page.waitForFunction(() => /^Restored/.test(document.querySelector('#backup-result')?.textContent || '')
      || document.querySelector('#backup-error'), { timeout: loadStretched(120000) });
    out.restored = await text(page, '#backup-error, #backup-result');
    await page.waitForFunction((f, v) => document.querySelector(f)?.value === v, {}, field, out.before);
    out.after = await page.$eval(field, (e) => e.value);
    out.stored = (await engine('/api/settings')).settings;
    out.backups = await page.$$eval('#backup-list li', (l) => l.map((e) => e.dataset.name));
    await shot(page, 'restored');
    return out;
  },

  // Two projects added to the queue, the batch started and followed to its
  // end, then the entries reordered by keyboard and one removed.
  async queue(page) {
    const out = {};
    await openView(page, 'queue');
    // The panel shows before its list of projects has been fetched.
    for (const id of job.projects) {
      const box = `#queue-add input[data-id="${id}"]`;
      await page.waitForSelector(box);
      await page.click(box);
    }
    await page.click('#queue-add-selected');
    await page.waitForFunction((n) => document.querySelectorAll('#queue-list > li').length === n, {}, job.projects.length);
    out.added = await page.$$eval('#queue-list > li', (l) => l.map((e) => e.dataset.id));
    await shot(page, 'added');
    await page.click('#queue-start');
    await page.waitForSelector('#queue-progress');
    out.sawRunning = await text(page, '#queue-running');
    await shot(page, 'running');
    await page.waitForFunction(() => {
      const items = [...document.querySelectorAll('#queue-list > li')];
      return items.length && items.every((e) => e.dataset.status === 'done' || e.dataset.status === 'error')
        && !document.querySelector('#queue-stop:not([disabled])');
    }, { timeout: LONG });
    await page.waitForFunction(() => [...document.querySelectorAll('#queue-list .attempts')].every((a) => /last done/.test(a.textContent)), { timeout: loadStretched(30000) });
    out.statuses = await page.$$eval('#queue-list > li', (l) => l.map((e) => e.dataset.status));
    out.attempts = await page.$$eval('#queue-list .attempts', (l) => l.map((e) => e.textContent.trim()));
    out.log = await page.$eval('#queue-log', (e) => e.textContent).catch(() => '');
    await shot(page, 'finished');
    await page.click('#queue-list > li:first-child .entry-events');
    await page.waitForSelector('#queue-list > li:first-child .events li');
    out.events = await page.$$eval('#queue-list > li:first-child .events li strong', (l) => l.map((e) => e.textContent));
    await page.focus('#queue-list > li:first-child .grip');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction((first) => document.querySelector('#queue-list > li:nth-child(2)')?.dataset.id === first, {}, out.added[0]);
    await sleep(500);
    out.reordered = (await engine('/api/queue')).items.map((i) => i.id);
    out.focused = await page.evaluate(() => document.activeElement?.closest('li')?.dataset.id);
    await page.click('#queue-list > li:first-child .entry-remove');
    await page.waitForFunction(() => document.querySelectorAll('#queue-list > li').length === 1);
    out.left = (await engine('/api/queue')).items.map((i) => i.id);
    await shot(page, 'removed');

    // The daily start switched on at a time, then off.
    await page.$eval('input[name=schedule-at]', (e, at) => {
      e.value = at;
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }, job.at);
    await page.click('input[name=schedule-on]');
    await page.waitForFunction(() => /^Next run/.test(document.querySelector('#schedule-next')?.textContent || ''));
    out.next = await text(page, '#schedule-next');
    out.scheduled = (await engine('/api/queue')).scheduled_at;
    await shot(page, 'scheduled');
    await page.click('input[name=schedule-on]');
    await page.waitForFunction(() => /^No daily start/.test(document.querySelector('#schedule-next')?.textContent || ''));
    out.unscheduled = (await engine('/api/queue')).scheduled_at;
    return out;
  },

  // A WAV uploaded and played; a take generated with its progress seen;
  // the take mastered and analysed; the track used as a project's bed.
  async music(page) {
    const out = {};
    await openView(page, 'music');
    await page.waitForSelector('#music-upload input[type=file]');
    await shot(page, 'empty');
    const upload = await page.$('#music-upload input[type=file]');
    await upload.uploadFile(job.wav);
    await page.waitForSelector('#tracks li.active');
    out.track = await page.$eval('#tracks li.active', (e) => e.dataset.id);
    out.listed = await text(page, '#tracks li.active');
    out.played = await playedTo(page, '#track-audio', 0.3);
    await shot(page, 'uploaded');

    await setValue(page, '#track textarea[name=prompt]', 'calm piano');
    await setValue(page, '#track input[name=duration]', 3);
    await page.click('#track-generate');
    const stages = [];
    const values = [];
    for (let i = 0; i < 3000; i++) {
      const now = await page.evaluate(() => ({
        stage: document.querySelector('#take')?.dataset.stage,
        value: document.querySelector('#take-progress [role=progressbar]')?.getAttribute('aria-valuenow'),
      }));
      if (now.stage && stages[stages.length - 1] !== now.stage) stages.push(now.stage);
      if (now.value && values[values.length - 1] !== now.value) values.push(now.value);
      if (now.stage === 'generating' && !out.generatingShot) {
        out.generatingShot = true;
        await shot(page, 'generating');
      }
      if (['done', 'error', 'cancelled'].includes(now.stage)) break;
      await sleep(100);
    }
    out.stages = stages;
    out.values = values.map(Number);
    out.takeLabel = await text(page, '#take-progress .progress-label');
    await page.waitForFunction(() => document.querySelector('#track-status')?.textContent === 'ready');
    await page.waitForFunction(() => document.querySelectorAll('#versions li').length >= 1);
    out.versions = await page.$$eval('#versions li', (l) => l.length);
    out.takePlayed = await playedTo(page, '#track-audio', 0.3);
    await shot(page, 'generated');

    await page.select('select[name=master-target]', 'narration');
    await page.click('#master');
    await page.waitForFunction(() => /LUFS/.test(document.querySelector('#fig-lufs')?.textContent || '')
      && !/–/.test(document.querySelector('#fig-lufs').textContent), { timeout: loadStretched(120000) });
    out.lufs = await text(page, '#fig-lufs');
    out.meter = await page.$eval('#meter', (e) => e.getAttribute('aria-label'));
    await shot(page, 'mastered');

    await page.select('select[name=bed-project]', job.project);
    await page.click('#use-as-bed-add');
    await page.waitForSelector('#bed-project-link');
    out.bedNote = await text(page, '#bed-added');
    await page.click('#bed-project-link');
    await page.waitForSelector('#audio-tracks .track');
    out.path = await page.evaluate(() => window.location.pathname);
    out.bedSource = await text(page, '#audio-tracks .track');
    await shot(page, 'bed');
    return out;
  },

  // A composition made from a catalogue block with its variables filled,
  // rendered and played; its page checked with a known problem in it.
  async compositions(page) {
    const out = {};
    await openView(page, 'compositions');
    await page.click('#compositions-new');
    const card = `#blocks li[data-name="${job.block}"] .block-card`;
    await page.waitForSelector(card);
    out.blocks = await page.$$eval('#blocks li', (l) => l.length);
    await page.waitForSelector('#blocks .poster iframe');
    await sleep(1500);
    await shot(page, 'catalogue');
    await page.click(card);
    await page.waitForSelector('#make-composition');
    out.fields = await page.$$eval('#make-composition .variables [data-field]', (l) => l.map((e) => e.dataset.field));
    await setValue(page, '#make-composition input[name=composition-name]', job.name);
    for (const [id, value] of Object.entries(job.variables)) await setValue(page, `#make-composition [data-field="var-${id}"] input[type=text]`, value);
    await shot(page, 'variables');
    await page.click('#make-composition-save');
    await page.waitForSelector('#composition-title');
    out.id = await page.$eval('.composition-editor', (e) => e.dataset.id);
    out.path = await page.evaluate(() => window.location.pathname);

    await page.click('#composition-render-start');
    await page.waitForSelector('#composition-render-status');
    const progress = [];
    for (;;) {
      const now = await page.evaluate(() => ({
        status: document.querySelector('#composition-render-status')?.textContent || '',
        failed: !!document.querySelector('#composition-render-status.error'),
        value: document.querySelector('#composition-render-progress [role=progressbar]')?.getAttribute('aria-valuenow'),
      }));
      if (now.value && progress[progress.length - 1] !== Number(now.value)) progress.push(Number(now.value));
      if (now.status === 'Done' || now.failed) {
        out.status = now.status;
        break;
      }
      if (progress.length === 2 && !out.renderingShot) {
        out.renderingShot = true;
        await shot(page, 'rendering');
      }
      await sleep(200);
    }
    out.progress = progress;
    out.log = await page.$eval('#composition-render .console', (e) => e.textContent);
    if (out.status !== 'Done') return out;
    out.duration = await videoDuration(page, '#composition-video');
    out.played = await playedTo(page, '#composition-video', 0.5);
    await page.waitForSelector('#composition-poster');
    out.poster = await page.$eval('#composition-poster', (img) => new Promise((resolve) => {
      if (img.complete) return resolve(img.naturalWidth);
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
    }));
    await page.waitForSelector('#composition-history li');
    out.history = await page.$$eval('#composition-history li', (l) => l.map((e) => e.dataset.id));
    await shot(page, 'rendered');

    await page.click('#draft-from-block');
    await page.waitForFunction(() => (document.querySelector('#draft-html')?.value || '').includes('data-composition-id'));
    await page.$eval('#draft-html', (e, rule) => {
      e.value = e.value.replace('</style>', `${rule}\n</style>`);
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }, job.badRule);
    await page.click('#page-check');
    await page.waitForSelector('#check-results', { timeout: LONG });
    out.problems = await page.$$eval('#check-results .problem-group', (groups) => groups.map((g) => ({
      kind: g.dataset.kind,
      problems: [...g.querySelectorAll('.problem')].map((p) => p.textContent),
      repair: g.querySelector('.repair')?.textContent || '',
    })));
    await page.$eval('#check-results', (e) => e.scrollIntoView());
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
    await seeText(page, /Use as a music bed/, 'Use as a music bed');
    const track = (await page.waitForFunction((region) => eval(region)('Use as a music bed')
      ?.closest('.track-panel')?.querySelector('h3')?.textContent.trim(), {}, REGION)).jsonValue();
    const name = await track;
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
    await shot(page, 'rendered');
    return out;
  },

  // The catalogue opened with every poster brought into view and drawn; a
  // composition made from a block, a copy of the block's page saved and
  // checked.
  async shippedCatalogue(page) {
    const out = { failedLoads: [] };
    page.on('requestfailed', (r) => out.failedLoads.push(`${r.failure()?.errorText} ${r.url()}`));
    await signInAndOpen(page, 'Compositions');
    await press(page, 'New from a block');
    await seeText(page, new RegExp(job.block), 'Block catalogue');
    // Each card shows its poster once the block's page has arrived.
    await page.waitForFunction((region) => {
      const cards = [...(eval(region)('Block catalogue')?.querySelectorAll('li') || [])];
      return cards.length > 0 && cards.every((li) => li.querySelector('iframe'));
    }, {}, REGION);
    const posters = await page.$$('iframe[title^="Poster of"]');
    out.posters = posters.length;
    out.drawn = 0;
    for (const poster of posters) {
      await poster.scrollIntoView();
      const frame = await poster.contentFrame();
      await frame.waitForFunction(() => location.href === 'about:srcdoc' && document.readyState === 'complete');
      if (await frame.evaluate(() => typeof window.gsap === 'object' && Object.keys(window.__timelines || {}).length > 0)) out.drawn += 1;
    }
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
    out.problems = await seeText(page, /No problems found|Repair:/, 'Page', LONG);
    await shot(page, 'checked');
    return out;
  },

  async restart(page) {
    await page.waitForSelector('#projects');
    await page.evaluate(() => window.__shellEmit('engine-stopped', {
      reason: 'The engine exited with code 3', crashLoop: true, tail: ['first line', 'last line'],
    }));
    await page.waitForSelector('#engine-stopped');
    const out = {
      reason: await text(page, '#stop-reason'),
      crashLoop: await page.$('#crash-loop') !== null,
      tail: await text(page, '#engine-stopped .tail'),
    };
    await page.click('#restart-engine');
    await page.waitForFunction(() => !document.querySelector('#engine-stopped'));
    out.calls = await page.evaluate(() => window.__shellCalls);
    return out;
  },

  async deep_link(page) {
    await page.waitForSelector('#project-name');
    const out = { first: await text(page, '#project-name') };
    // Made elsewhere (a campaign compile, another window) after the list was read.
    const made = await (await fetch(job.base + '/api/projects', {
      method: 'POST',
      headers: { Authorization: `Bearer ${job.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: job.nextName }),
    })).json();
    const url = `QUORVANE://projects/${made.meta ? made.meta.id : made.id}`;
    await page.evaluate((u) => window.__shellEmit('deep-link://new-url', [u]), url);
    await page.waitForFunction((n) => document.querySelector('#project-name')?.textContent === n, {}, job.nextName);
    out.next = await text(page, '#project-name');
    await page.waitForSelector('#projects li.active');
    out.active = await page.$eval('#projects li.active', (e) => e.dataset.id);
    return out;
  },
};

// Follows the render until `enough` holds in the page (or the render ends).
async function renderToEndOr(page, samples, enough) {
  for (;;) {
    const value = await page.evaluate(() => Number(document.querySelector('#render-progress [role=progressbar]')?.getAttribute('aria-valuenow') ?? -1));
    if (value >= 0 && samples[samples.length - 1] !== value) samples.push(value);
    if (await page.evaluate(enough)) return;
    if (await page.evaluate(() => /^Done$/.test(document.querySelector('#render-status')?.textContent || ''))) return;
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

// ---- how long a large project takes to show, and names a person reads ----
Object.assign(flows, {
  // Opens the project named `job.name` from the list `job.runs` times; the
  // milliseconds from the click on its name to its timeline drawn (the
  // strip's scene lane holding `job.blocks` blocks, at the next frame), each
  // time, their median, and the 150 ms goal stretched by the machine's load.
  async timelineShown(page) {
    await fill(page, 'Access token', job.token);
    await press(page, 'Sign in');
    const times = [];
    for (let i = 0; i < job.runs; i++) {
      await page.goto(job.base + '/projects', { waitUntil: 'domcontentloaded' });
      await page.waitForSelector(byText(job.name));
      await page.evaluate((blocks) => {
        window.__timelineDrawn = null;
        document.addEventListener('click', (event) => {
          const began = event.timeStamp;
          const drawn = () => {
            const lane = document.querySelector('[role=group][aria-label="Scenes"]');
            return lane && lane.querySelectorAll(':scope > div').length >= blocks;
          };
          const watch = new MutationObserver(() => {
            if (!drawn()) return;
            watch.disconnect();
            requestAnimationFrame(() => { window.__timelineDrawn = performance.now() - began; });
          });
          watch.observe(document.body, { childList: true, subtree: true });
        }, { capture: true, once: true });
      }, job.blocks);
      await page.locator(byText(job.name)).click();
      const handle = await page.waitForFunction(() => window.__timelineDrawn, { timeout: loadStretched(30000) });
      times.push(await handle.jsonValue());
      await seeText(page, /Total \d+\.\d\d s/, 'Timeline');
    }
    const sorted = times.slice().sort((a, b) => a - b);
    return { times, medianMs: sorted[Math.floor(sorted.length / 2)], limitMs: loadStretched(job.goalMs) };
  },

  // The engine settings' group headings as shown; then a music track that a
  // project uses, deleted from the music view: what the refusal says.
  async plainWords(page) {
    const out = {};
    await signInAndOpen(page, 'Settings');
    await seeText(page, /Engine settings/, 'Engine settings');
    out.groups = await page.$$eval('summary', (all) => all.filter((s) => s.closest('section')?.querySelector('h3')?.textContent.trim() === 'Engine settings')
      .map((s) => s.innerText.trim()));
    await goTo(page, 'Music');
    await (await labelled(page, 'Upload audio')).uploadFile(job.wav);
    await seeText(page, /Use as a music bed/, 'Use as a music bed');
    const name = await (await page.waitForFunction((region) => eval(region)('Use as a music bed')
      ?.closest('.track-panel')?.querySelector('h3')?.textContent.trim(), {}, REGION)).jsonValue();
    out.track = name;
    await choose(page, 'Project', job.project, 'Use as a music bed');
    await press(page, 'Add to project', 'Use as a music bed');
    await seeText(page, /Added to/, 'Use as a music bed');
    await press(page, 'Delete', name);
    await press(page, 'Delete', 'dialog');
    await page.waitForSelector('#track [role=alert]');
    out.refusal = await page.$eval('#track [role=alert] p', (e) => e.innerText.trim());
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

  // Two volumes set one after the other on a bed of the project `job.name`,
  // the first change held on its way to the engine: a second change sent
  // meanwhile goes ahead of it (as a slow request can be overtaken), the
  // first then follows. What the engine stored and the page shows.
  async volumeOrder(page) {
    const out = { sent: [] };
    const held = [];
    let finished = 0;
    await page.setRequestInterception(true);
    let overtaking = null;
    page.on('requestfinished', (r) => {
      if (r.method() === 'PATCH') finished += 1;
      if (r === overtaking) held.splice(0).forEach((h) => h.continue());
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
    await fill(page, 'Access token', job.token);
    await press(page, 'Sign in');
    await press(page, job.name, 'Projects');
    await seeText(page, /Volume/, 'Music and audio');
    await fill(page, 'Volume', -12, 'Music and audio');
    const began = Date.now();
    while (!held.length && Date.now() - began < loadStretched(30000)) await sleep(20);
    await fill(page, 'Volume', -6, 'Music and audio');
    // A page that sends one change at a time sends nothing more until the
    // first is answered: after a while the held change goes by itself.
    const waited = Date.now();
    while (out.sent.length < 2 && Date.now() - waited < loadStretched(3000)) await sleep(20);
    held.splice(0).forEach((r) => r.continue());
    while ((out.sent.length < 2 || finished < out.sent.length) && Date.now() - waited < loadStretched(30000)) await sleep(20);
    await seeText(page, /All changes saved/);
    out.shown = await (await labelled(page, 'Volume', 'Music and audio')).evaluate((e) => e.value);
    const stored = await engine(`/api/projects/${job.project}`);
    out.stored = stored.audio_tracks[0].volume_db;
    return out;
  },
});

const { browser, page } = await launchPage(job);
let result;
const errors = [];
const consoleErrors = [];
try {
  page.setDefaultTimeout(60000);
  page.on('pageerror', (e) => errors.push(String(e.message || e)));
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  // Which address answered an error (its ticket left out).
  page.on('response', (r) => { if (r.status() >= 400) consoleErrors.push(`${r.status()} ${r.url().replace(/[?&]ticket=[^&]*/, '')}`); });
  if (job.shell) await page.evaluateOnNewDocument(fakeShell, job.shell);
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
