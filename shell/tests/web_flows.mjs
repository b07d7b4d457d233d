// Drives the web interface, as the engine hosts it, through one flow in
// headless Chromium and prints what the page showed as one JSON object.
// The job (a JSON object, the first argument) names the engine's base URL,
// the flow, the token and what the flow needs; with "shell" set the page gets
// a stand-in `window.quorvaneShell` that answers the commands the interface
// sends and records them, and the driver can raise shell events in the page.
import { loadPuppeteer } from '../../engine/marketing/browser/browser_session.mjs';

const job = JSON.parse(process.argv[2]);
const LONG = 600000;

function fakeShell(config) {
  const calls = [];
  const listeners = {};
  window.__shellCalls = calls;
  window.__shellEmit = (event, payload) => (listeners[event] || []).forEach((f) => f(payload));
  const answers = {
    check_server: () => true,
    read_shared_auth: () => JSON.stringify({ accessToken: config.sharedToken }),
    'plugin:deep-link|get_current': () => config.firstUrl ? [config.firstUrl] : null,
    restart_engine: () => null,
    get_data_location: () => '/data/here',
    discover_nimbrel_engine: () => false,
    get_engine_status: () => ({}),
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

// An engine answer read by the driver itself, beside the page.
const engine = async (path) => (await fetch(job.base + path, { headers: { Authorization: `Bearer ${job.token}` } })).json();
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const look = (page) => page.evaluate(() => ({
  class: document.documentElement.className,
  background: getComputedStyle(document.body).backgroundColor,
  stored: localStorage.getItem('quorvane-theme'),
}));

async function signIn(page, token) {
  await page.waitForSelector('#token');
  await page.$eval('#token', (e) => { e.value = ''; });
  await page.type('#token', token);
  await page.click('#sign-in');
}

async function openProject(page, id) {
  const item = `#projects li[data-id="${id}"]`;
  await page.waitForSelector(item);
  await page.click(item);
  await page.waitForFunction((i) => document.querySelector(`#projects li.active[data-id="${i}"]`) && document.querySelector('#timeline table'), {}, id);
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

const flows = {
  async theme(page) {
    const out = { first: await look(page) };
    await signIn(page, job.token);
    await page.waitForSelector('#open-settings');
    await page.click('#open-settings');
    await page.waitForSelector('#theme');
    out.shellPanels = await page.$$eval('#data-location, #assistant', (e) => e.length);
    await page.select('#theme', 'light');
    out.light = await look(page);
    await page.reload();
    out.reloaded = await look(page);
    return out;
  },

  async sign_in(page) {
    const out = {};
    await signIn(page, job.badToken);
    await page.waitForFunction(() => document.querySelector('#sign-in-error').textContent !== '');
    out.badError = await text(page, '#sign-in-error');
    await signIn(page, job.token);
    await page.waitForFunction(() => document.querySelector('#email') && document.querySelector('#email').textContent !== '');
    out.email = await text(page, '#email');
    await page.click('#sign-out');
    await page.waitForSelector('#token');
    out.signedOut = await page.evaluate(() => !document.querySelector('#email') && document.querySelector('#token').value === '');
    return out;
  },

  async create(page) {
    await signIn(page, job.token);
    await page.waitForSelector('#new-name');
    await page.type('#new-name', job.name);
    await page.click('#new-project');
    await page.waitForSelector('#project-name');
    await page.waitForSelector('#projects li.active');
    return {
      heading: await text(page, '#project-name'),
      active: await page.$eval('#projects li.active', (e) => ({ id: e.dataset.id, name: e.textContent })),
      timeline: await page.waitForSelector('#timeline table').then(() => text(page, '#total')),
    };
  },

  async timeline(page) {
    await signIn(page, job.token);
    await openProject(page, job.project);
    return page.evaluate(() => ({
      rows: [...document.querySelectorAll('#timeline tr[data-id]')].map((r) => ({
        id: r.dataset.id, start: r.querySelector('.start').textContent, duration: r.querySelector('.duration').textContent,
      })),
      boundaries: [...document.querySelectorAll('#boundaries li')].map((e) => e.textContent),
      total: document.querySelector('#total').textContent,
    }));
  },

  // Render from the page, reload it while the render runs and open the
  // project again, follow it to the end; then the history's play, label and
  // delete, one scene's preview and another project's render stopped.
  async render(page) {
    const out = {};
    await signIn(page, job.token);
    await openProject(page, job.project);
    await page.click('#render-start');
    await page.waitForSelector('#console > div', { timeout: LONG });
    out.statusBeforeReload = await engine(`/api/projects/${job.project}/status`);
    await page.reload();
    await signIn(page, job.token);
    await openProject(page, job.project);
    await page.waitForFunction(() => {
      const s = document.querySelector('#render-status');
      return s && (s.textContent === 'Done' || s.classList.contains('error'));
    }, { timeout: LONG });
    out.status = await text(page, '#render-status');
    out.statusAfter = await engine(`/api/projects/${job.project}/status`);
    out.ids = await page.$$eval('#console > div', (lines) => lines.map((l) => l.dataset.id));
    out.nodes = await page.$$eval('#nodes .node', (cards) => cards.map((c) => ({ node: c.dataset.node, done: c.classList.contains('done') })));
    out.output = await videoDuration(page, '#output');
    await page.waitForSelector('#takes li', { timeout: 30000 });
    out.takes = await page.$$eval('#takes li', (items) => items.map((i) => i.dataset.id));

    await page.click('#takes li .take-play');
    out.played = await videoDuration(page, '#take-video');
    page.once('dialog', (dialog) => dialog.accept(job.label));
    await page.click('#takes li .take-label-edit');
    await page.waitForFunction((l) => document.querySelector('#takes li .take-label')?.textContent === l, {}, job.label);
    out.labelled = await text(page, '#takes li .take-label');
    out.labelledTakes = await engine(`/api/projects/${job.project}/renders`);
    await page.click('#takes li .take-delete');
    await page.waitForFunction(() => document.querySelector('#takes') && !document.querySelector('#takes li'));

    await page.click(`#scenes li[data-id="${job.scene}"] button`);
    await page.waitForFunction(() => {
      const s = document.querySelector('#render-status');
      return s && (s.textContent === 'Done' || s.classList.contains('error'));
    }, { timeout: LONG });
    out.previewStatus = await text(page, '#render-status');
    out.preview = await videoDuration(page, '#output');

    // Another project's render stopped from the page as soon as it logs.
    await openProject(page, job.stopProject);
    await page.click('#render-start');
    await page.waitForSelector('#console > div', { timeout: LONG });
    await page.click('#render-stop');
    await page.waitForSelector('#render-status.error');
    out.stopped = await text(page, '#render-status');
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
    await page.evaluate((u) => window.__shellEmit('deep-link://new-url', [u]), job.nextUrl);
    await page.waitForFunction((n) => document.querySelector('#project-name')?.textContent === n, {}, job.nextName);
    out.next = await text(page, '#project-name');
    out.active = await page.$eval('#projects li.active', (e) => e.dataset.id);
    return out;
  },
};

const puppeteer = await loadPuppeteer();
const browser = await puppeteer.launch({
  headless: true,
  pipe: true,
  executablePath: job.chromium,
  userDataDir: job.profile,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
let result;
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e.message || e)));
  if (job.shell) await page.evaluateOnNewDocument(fakeShell, job.shell);
  await page.goto(job.base + '/', { waitUntil: 'domcontentloaded' });
  result = await flows[job.flow](page);
  result.pageErrors = errors;
} catch (error) {
  result = { failure: String(error.stack || error) };
} finally {
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(result) + '\n');
