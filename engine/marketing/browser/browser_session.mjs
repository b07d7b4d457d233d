// The one way the engine's Node drivers start Chromium: read the plan from
// standard input, launch the browser over the pipe in the profile folder the
// engine made, open one page and route every request of it. Every driver
// (the plan driver, the demo capture) builds on this module, so launch
// options and routing read the same everywhere.
import childProcess from 'node:child_process';
import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// One JSON object per line on standard output; the engine reads nothing else
// from it.
export function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

export function errorMessage(kind, error) {
  return {
    status: 'error',
    kind: (error && error.name) || kind,
    message: String((error && error.message) || error || '').trim(),
  };
}

let onInputEnd = () => process.exit(1);

// What happens when the engine closes standard input after the plan: a
// driver that launched its own browser ends it there.
export function setInputEnd(handler) {
  onInputEnd = handler;
}

// The plan is the first line of standard input. The engine keeps its end of
// the pipe open while it waits, so the end of input means the engine is gone
// or has given up: whatever runs then is stopped.
export function readPlan() {
  return new Promise((resolve, reject) => {
    let buffer = '';
    let planRead = false;
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (chunk) => {
      if (planRead) return;
      buffer += chunk;
      const newline = buffer.indexOf('\n');
      if (newline < 0) return;
      planRead = true;
      try {
        resolve(JSON.parse(buffer.slice(0, newline)));
      } catch (error) {
        reject(error);
      }
    });
    process.stdin.on('end', () => {
      if (!planRead) reject(new Error('the plan never arrived on standard input'));
      else onInputEnd();
    });
  });
}

// puppeteer-core from the folder QUORVANE_BROWSER_MODULES names (the tools
// folder of a development run, the provisioned bundle's otherwise).
export async function loadPuppeteer() {
  const folder = (process.env.QUORVANE_BROWSER_MODULES || '').trim();
  if (!folder) throw new Error('puppeteer-core is not available: QUORVANE_BROWSER_MODULES is not set');
  let entry;
  try {
    entry = createRequire(path.join(folder, 'noop.js')).resolve('puppeteer-core');
  } catch (error) {
    throw new Error(`puppeteer-core is not available in ${folder}: ${error.message.split('\n')[0]}`);
  }
  const module = await import(pathToFileURL(entry).href);
  return module.default || module;
}

const CONTENT_TYPES = {
  '.js': 'application/javascript; charset=utf-8',
  '.mjs': 'application/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.html': 'text/html; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

async function answerLocally(request, file) {
  const body = await readFile(file);
  await request.respond({
    status: 200,
    contentType: CONTENT_TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream',
    // Pages load the animation library with crossorigin and an integrity
    // check, which needs this header even for our own copy.
    headers: { 'Access-Control-Allow-Origin': '*' },
    body,
  });
}

// Every request of the page: a local answer (the file), an allowed prefix
// (continue), anything else aborted, so a page never reaches the network.
export async function routeRequests(page, plan) {
  const allowed = plan.allow || [];
  const local = plan.local || {};
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = request.url();
    let handled;
    if (Object.prototype.hasOwnProperty.call(local, url)) handled = answerLocally(request, local[url]);
    else if (allowed.some((prefix) => url.startsWith(prefix))) handled = request.continue();
    else handled = request.abort();
    handled.catch(() => request.abort().catch(() => {}));
  });
}

const STDERR_LINES_KEPT = 6;

// Starts the browser with `options`, its scratch (TMPDIR) in the short folder
// the engine made for it: Chromium puts its singleton socket there, and a
// socket path holds at most 107 bytes, so a deep temporary folder of the
// user's would kill the browser at start. A browser that dies at start
// leaves puppeteer with only "Target closed"; the error then carries the
// last lines the browser wrote, which say why. puppeteer keeps those lines
// to itself, so the one process the launch spawns is watched here.
export async function launchBrowser(puppeteer, options, plan) {
  if (plan.scratch) options.env = { ...process.env, TMPDIR: plan.scratch };
  const spawn = childProcess.spawn;
  let closed = null;
  let lines = [];
  childProcess.spawn = function spawnBrowser(...args) {
    childProcess.spawn = spawn;
    const child = spawn.apply(this, args);
    // 'close' comes once the browser has ended and all it wrote is read.
    closed = new Promise((resolve) => child.once('close', () => resolve(true)));
    let partial = '';
    const keep = (more) => {
      lines = lines.concat(more.filter((line) => line.trim())).slice(-STDERR_LINES_KEPT);
    };
    child.stderr?.on('data', (chunk) => {
      const parts = (partial + chunk.toString('utf8')).split('\n');
      partial = parts.pop();
      keep(parts);
    });
    child.stderr?.on('end', () => keep([partial]));
    return child;
  };
  try {
    return await puppeteer.launch(options);
  } catch (error) {
    if (!closed) throw error;
    let timer;
    const ended = await Promise.race([
      closed,
      new Promise((resolve) => { timer = setTimeout(() => resolve(false), 3000); }),
    ]);
    clearTimeout(timer);
    if (!ended) throw error;
    const why = lines.join('\n').trim();
    throw new Error(`the browser ended as it started${why ? `: ${why}` : ` (${error.message})`}`);
  } finally {
    childProcess.spawn = spawn;
  }
}

// Launches Chromium headless over the pipe with puppeteer's default flags
// (no background networking and the like), opens one page with the plan's
// viewport and time-out, routes it, and reports the browser's process id
// first so the engine can end its group whatever happens next.
export async function openSession(plan) {
  const puppeteer = await loadPuppeteer();
  const options = {
    headless: true,
    pipe: true,
    userDataDir: plan.profile,
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  };
  if (plan.executable) options.executablePath = plan.executable;
  const browser = await launchBrowser(puppeteer, options, plan);
  const child = browser.process();
  if (child) emit({ browser_pid: child.pid });
  const close = async () => {
    try {
      await browser.close();
    } catch {
      if (child) child.kill('SIGKILL');
    }
  };
  onInputEnd = () => {
    if (child) child.kill('SIGKILL');
    process.exit(1);
  };
  try {
    const page = await browser.newPage();
    const viewport = plan.viewport || { width: 1920, height: 1080 };
    await page.setViewport({ width: viewport.width, height: viewport.height });
    if (plan.timeout_ms) {
      page.setDefaultTimeout(plan.timeout_ms);
      page.setDefaultNavigationTimeout(plan.timeout_ms);
    }
    await routeRequests(page, plan);
    return { browser, page, close };
  } catch (error) {
    await close();
    throw error;
  }
}
