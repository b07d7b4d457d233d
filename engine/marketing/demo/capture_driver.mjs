// Plays a demo capture plan in Chromium and reports what happened. The
// engine has resolved every step (defaults, paced waits, full addresses) and
// prints every line; this script only drives the browser and measures: one
// JSON object per line on standard output ({"browser_pid"}, {"auth"},
// {"begin"}, then {"status"} with the raw times and positions).
// Login values never travel in the plan: it names the variables, read here.
import { rmSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { emit, launchBrowser, loadPuppeteer, readPlan, setInputEnd } from '../browser/browser_session.mjs';

// Of the local files, a capture opens only the capture document the engine
// wrote for it (`captureDocument`, an absolute path): a project, one someone
// else sent among them, must never put the user's own files into a video.
function refusedLocalFile(url, captureDocument) {
  let parsed;
  try {
    parsed = new URL(url);
    while (parsed.protocol === 'view-source:') parsed = new URL(parsed.href.slice('view-source:'.length));
  } catch {
    return false;
  }
  if (parsed.protocol !== 'file:') return false;
  try {
    return !(captureDocument && parsed.hostname === '' && decodeURIComponent(parsed.pathname) === captureDocument);
  } catch {
    return true;
  }
}

// Every request of the page (its own documents, frames, pictures, a page
// sending itself elsewhere) that would read a local file other than the
// capture document is refused, and reported on the way.
async function refuseLocalFiles(page, captureDocument) {
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.isInterceptResolutionHandled()) return;
    const url = request.url();
    let handled;
    if (refusedLocalFile(url, captureDocument)) {
      emit({ refused: url });
      handled = request.abort('accessdenied');
    } else {
      handled = request.continue();
    }
    handled.catch(() => {});
  });
}

const CENTRE = (viewport) => ({ x: Math.floor(viewport.width / 2), y: Math.floor(viewport.height / 2) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));

// Runs in every document: the last pointer position, and in video mode the
// visible pointer with its click ring, since a headless recording shows none.
function installTracker(options) {
  if (window.__qvTracker) return;
  const tracker = { x: options.centre.x, y: options.centre.y };
  window.__qvTracker = tracker;
  let dot = null;
  let ring = null;
  const place = (x, y) => {
    if (!dot) return;
    dot.style.transform = `translate(${x - 28}px, ${y - 28}px)`;
    ring.style.transform = `translate(${x - 28}px, ${y - 28}px)`;
  };
  if (options.pointer) {
    const root = document.documentElement || document.body;
    dot = document.createElement('div');
    dot.setAttribute('data-quorvane-pointer', 'dot');
    dot.style.cssText = [
      'position:fixed', 'left:0', 'top:0', 'width:56px', 'height:56px', 'border-radius:50%',
      'z-index:2147483647', 'pointer-events:none', 'background:rgba(255,255,255,0.97)',
      'box-shadow:0 0 0 3px rgba(0,0,0,0.55),0 0 0 8px rgba(255,255,255,0.25),0 4px 16px rgba(0,0,0,0.65)',
      'transition:transform 0.05s linear', 'will-change:transform',
    ].join(';');
    ring = document.createElement('div');
    ring.setAttribute('data-quorvane-pointer', 'ring');
    ring.style.cssText = [
      'position:fixed', 'left:0', 'top:0', 'width:56px', 'height:56px', 'border-radius:50%', 'box-sizing:border-box',
      'z-index:2147483646', 'pointer-events:none', 'border:3px solid rgba(255,255,255,0.9)', 'opacity:0',
      'transition:transform 0.05s linear',
    ].join(';');
    const inner = document.createElement('div');
    ring.appendChild(inner);
    root.appendChild(ring);
    root.appendChild(dot);
    const start = options.start || options.centre;
    place(start.x, start.y);
  }
  const moved = (event) => {
    tracker.x = event.clientX;
    tracker.y = event.clientY;
    place(event.clientX, event.clientY);
  };
  document.addEventListener('pointermove', moved, true);
  document.addEventListener('mousemove', moved, true);
  document.addEventListener(
    'pointerdown',
    () => {
      if (!dot) return;
      const at = `translate(${tracker.x - 28}px, ${tracker.y - 28}px)`;
      dot.animate(
        [{ transform: `${at} scale(1)` }, { transform: `${at} scale(0.55)` }, { transform: `${at} scale(1.1)` },
          { transform: `${at} scale(1)` }],
        { duration: 320, easing: 'ease-out' },
      );
      ring.animate(
        [{ transform: `${at} scale(1)`, opacity: 0.9 }, { transform: `${at} scale(2.8)`, opacity: 0 }],
        { duration: 480, easing: 'ease-out' },
      );
    },
    true,
  );
}

function drawHighlight(box, durationMs) {
  const ring = document.createElement('div');
  ring.setAttribute('data-quorvane-highlight', '');
  ring.style.cssText = [
    'position:fixed', `left:${box.x - 8}px`, `top:${box.y - 8}px`, `width:${box.width + 16}px`,
    `height:${box.height + 16}px`, 'box-sizing:border-box', 'z-index:2147483645', 'pointer-events:none',
    'border-radius:10px', 'border:3px solid rgba(255,196,0,0.95)', 'box-shadow:0 0 0 4px rgba(255,196,0,0.25)',
    'opacity:0',
  ].join(';');
  (document.documentElement || document.body).appendChild(ring);
  const animation = ring.animate(
    [{ opacity: 0, offset: 0 }, { opacity: 1, offset: 0.15 }, { opacity: 1, offset: 0.75 }, { opacity: 0, offset: 1 }],
    { duration: durationMs, easing: 'ease-in-out' },
  );
  animation.onfinish = () => ring.remove();
}

class Capture {
  constructor(plan, page, origin) {
    this.plan = plan;
    this.page = page;
    this.origin = origin;
    this.centre = CENTRE(plan.viewport);
    this.cursor = [];
    this.screenshots = [];
    this.markers = [];
    this.lastPosition = null;
  }

  now() {
    return (performance.now() - this.origin) / 1000;
  }

  async injectTracker() {
    await this.page.evaluate(installTracker, {
      centre: this.centre,
      pointer: Boolean(this.plan.video),
      start: this.lastPosition,
    });
  }

  async position() {
    try {
      const at = await this.page.evaluate(() =>
        window.__qvTracker ? { x: Math.floor(window.__qvTracker.x), y: Math.floor(window.__qvTracker.y) } : null,
      );
      if (at && Number.isFinite(at.x) && Number.isFinite(at.y)) {
        this.lastPosition = at;
        return at;
      }
    } catch {
      // A page between documents has no tracker yet.
    }
    return { ...this.centre };
  }

  async record() {
    const at = await this.position();
    this.cursor.push({ t: this.now(), x: at.x, y: at.y });
  }

  push(at, action) {
    const event = { t: this.now(), x: at.x, y: at.y };
    if (action) event.action = action;
    this.cursor.push(event);
    this.lastPosition = { x: at.x, y: at.y };
  }

  async centreOf(selector) {
    const trimmed = typeof selector === 'string' ? selector.trim() : '';
    if (!trimmed) return null;
    try {
      const element = await this.page.waitForSelector(trimmed, { timeout: 3000 });
      const box = element && (await element.boundingBox());
      if (!box) return null;
      return { x: Math.floor(box.x + box.width / 2), y: Math.floor(box.y + box.height / 2) };
    } catch {
      return null;
    }
  }

  async first(selector) {
    const element = await this.page.$(selector);
    if (!element) throw new Error(`No element found for selector: ${selector}`);
    return element;
  }

  async navigate(url) {
    if (refusedLocalFile(url, this.plan.capture_document)) {
      throw new Error(
        `refused to open the local file ${url}: a capture opens web addresses and its scene's capture document only`,
      );
    }
    await this.page.goto(url, { waitUntil: 'networkidle0' });
  }

  async login(auth) {
    const email = process.env[auth.email_env] || '';
    const password = process.env[auth.password_env] || '';
    emit({ auth: 'navigate' });
    await this.navigate(auth.url);
    await this.injectTracker();
    if (auth.sign_in_tab) {
      emit({ auth: 'sign_in_tab' });
      await this.page.click(auth.sign_in_tab);
      await sleep(auth.sign_in_wait_ms);
    }
    emit({ auth: 'fill_email' });
    await this.page.locator(auth.email_selector).fill(email);
    emit({ auth: 'fill_password' });
    await this.page.locator(auth.password_selector).fill(password);
    emit({ auth: 'submit' });
    await this.page.click(auth.submit_selector);
    await sleep(auth.wait_after_ms);
    await this.page.waitForNetworkIdle({ idleTime: 500 });
    let stillVisible = false;
    try {
      stillVisible = Boolean(await this.page.waitForSelector(auth.email_selector, { visible: true, timeout: 750 }));
    } catch {
      // Gone or hidden: the login went through.
    }
    if (stillVisible) throw new Error('login form is still visible after submit');
    await this.injectTracker();
  }

  async step(s) {
    const page = this.page;
    switch (s.action) {
      case 'navigate':
        await this.navigate(s.url);
        await sleep(s.wait_ms);
        await this.injectTracker();
        await this.record();
        break;
      case 'mark':
        this.markers.push({ id: s.id, t: this.now() });
        await this.record();
        break;
      case 'screenshot': {
        const t = this.now();
        await page.screenshot({ path: path.join(this.plan.screenshots_dir, s.file) });
        await this.record();
        this.screenshots.push({ id: s.id, file: s.file, t });
        break;
      }
      case 'move': {
        const target = (s.selector ? (await this.centreOf(s.selector)) || this.centre : s.coord) || this.centre;
        await this.record();
        await page.mouse.move(target.x, target.y);
        await this.record();
        break;
      }
      case 'click': {
        if (s.selector) {
          const at = await this.centreOf(s.selector);
          if (at) await this.clickAt(at);
          // No box to aim at: the element itself takes the click.
          else await page.$eval(s.selector, (element) => element.click());
        } else if (s.coord) {
          await this.clickAt(s.coord);
        }
        await sleep(s.wait_ms);
        break;
      }
      case 'type':
        await page.keyboard.type(s.text, { delay: s.delay_ms });
        await this.record();
        await sleep(s.wait_ms);
        break;
      case 'wait':
        await sleep(s.wait_ms);
        await this.record();
        break;
      case 'wait_for':
        await page.waitForSelector(s.selector, { timeout: s.timeout_ms });
        await sleep(s.wait_ms);
        break;
      case 'scroll': {
        if (s.selector) {
          const element = await page.$(s.selector);
          if (element) await element.scrollIntoView();
        }
        await page.mouse.move(s.x, s.y);
        await page.mouse.wheel({ deltaY: s.dy });
        this.push({ x: s.x, y: s.y });
        await sleep(s.wait_ms);
        break;
      }
      case 'hover': {
        if (s.selector) {
          const element = await this.first(s.selector);
          await element.hover();
          const box = await element.boundingBox();
          if (box) this.push({ x: Math.floor(box.x + box.width / 2), y: Math.floor(box.y + box.height / 2) });
        }
        await sleep(s.wait_ms);
        break;
      }
      case 'key':
        await page.keyboard.press(s.key);
        await sleep(s.wait_ms);
        break;
      case 'clear':
        await page.$eval(s.selector, (element) => {
          element.value = '';
          element.dispatchEvent(new Event('input', { bubbles: true }));
          element.dispatchEvent(new Event('change', { bubbles: true }));
        });
        break;
      case 'drag': {
        const start = (s.from_selector && (await this.centreOf(s.from_selector))) || s.from_coord;
        const end = (s.to_selector && (await this.centreOf(s.to_selector))) || s.to_coord;
        await page.mouse.move(start.x, start.y);
        this.push(start);
        await page.mouse.down();
        await page.mouse.move(end.x, end.y, { steps: s.steps });
        await page.mouse.up();
        this.push(end, 'drag');
        await sleep(s.wait_ms);
        break;
      }
      case 'select_option':
        await page.select(s.selector, String(s.value ?? ''));
        await this.record();
        await sleep(s.wait_ms);
        break;
      case 'focus':
        await page.focus(s.selector);
        await this.record();
        break;
      case 'annotate': {
        try {
          const element = await page.waitForSelector(s.selector, { timeout: 3000 });
          const box = element && (await element.boundingBox());
          if (box) await page.evaluate(drawHighlight, box, s.duration_ms);
        } catch {
          // No element to ring: the pause still plays.
        }
        await sleep(s.wait_ms);
        break;
      }
      default:
        break;
    }
    if (s.mark) this.markers.push({ id: s.mark, t: this.now() });
  }

  async clickAt(at) {
    await this.page.mouse.move(at.x, at.y);
    this.push(at);
    await this.page.mouse.click(at.x, at.y);
    this.push(at, 'click');
  }
}

// The recording starts before the time origin is taken, so frame time T of
// "session.webm" is track time T; the first frame's own time sets the
// origin when it arrives within `waitMs` (the engine stretches it on a busy
// machine, where the first frame comes late).
async function startRecording(page, file, waitMs) {
  await mkdir(path.dirname(file), { recursive: true });
  const client = page.mainFrame().client;
  const firstFrame = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), waitMs);
    client.once('Page.screencastFrame', (event) => {
      clearTimeout(timer);
      resolve(event.metadata && event.metadata.timestamp);
    });
  });
  const started = performance.now();
  const recorder = await page.screencast({ path: file });
  const stamp = await firstFrame;
  let origin = started;
  if (typeof stamp === 'number') {
    // Frame stamps are wall-clock seconds; map them onto the monotonic clock.
    const mapped = stamp * 1000 - performance.timeOrigin;
    if (mapped >= started - 1000 && mapped <= performance.now()) origin = mapped;
  }
  return { recorder, origin };
}

// Ends the browser launched in its own process group and waits (at most 5 s)
// until no process of that group is left to write into the profile.
async function endBrowserGroup(child) {
  if (!child || !child.pid) return;
  const kill = (signal) => {
    try {
      process.kill(-child.pid, signal);
      return true;
    } catch {
      return false;
    }
  };
  if (!kill('SIGKILL')) child.kill('SIGKILL');
  const until = Date.now() + 5000;
  while (kill(0) && Date.now() < until) await sleep(50);
}

function removeProfile(folder) {
  if (!folder) return;
  try {
    rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  } catch {
    // A profile that cannot go now stays in the temporary folder.
  }
}

async function main() {
  let plan;
  try {
    plan = await readPlan();
  } catch (error) {
    emit({ status: 'error', phase: 'plan', message: String(error.message || error) });
    process.exit(0);
  }
  let browser;
  let child;
  let recorder;
  // The end of input mid-capture means the render was stopped, most often
  // killed with its process group, which this driver is not part of: it ends
  // the browser and removes the profile, since nothing else is left to.
  setInputEnd(async () => {
    await endBrowserGroup(child);
    removeProfile(plan.profile);
    removeProfile(plan.scratch);
    process.exit(1);
  });
  let phase = 'launch';
  let stepIndex = null;
  try {
    const puppeteer = await loadPuppeteer();
    const options = {
      headless: plan.headless !== false,
      pipe: true,
      userDataDir: plan.profile,
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
      args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
    };
    if (plan.executable) options.executablePath = plan.executable;
    browser = await launchBrowser(puppeteer, options, plan);
    child = browser.process();
    if (child) emit({ browser_pid: child.pid });
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await refuseLocalFiles(page, plan.capture_document);
    await page.setViewport({
      width: plan.viewport.width,
      height: plan.viewport.height,
      deviceScaleFactor: plan.scale || 1,
    });
    if (plan.local_storage) {
      await page.evaluateOnNewDocument((entries) => {
        try {
          for (const [key, value] of Object.entries(entries)) {
            window.localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
          }
        } catch {
          // Pages without storage (about:blank, some file pages) keep going.
        }
      }, plan.local_storage);
    }
    let origin = performance.now();
    if (plan.video) ({ recorder, origin } = await startRecording(page, plan.video, plan.first_frame_ms ?? 1000));
    const capture = new Capture(plan, page, origin);
    await capture.injectTracker();
    if (plan.auth) {
      phase = 'auth';
      await capture.login(plan.auth);
    } else if (plan.first) {
      phase = 'first';
      await capture.navigate(plan.first.url);
      await sleep(plan.first.wait_ms);
      await capture.injectTracker();
    }
    const navSettle = capture.now();
    phase = 'step';
    for (const step of plan.steps) {
      stepIndex = step.index;
      emit({ begin: step.index });
      await capture.step(step);
    }
    stepIndex = null;
    phase = 'close';
    let video = null;
    if (recorder) {
      await recorder.stop();
      recorder = null;
      video = plan.video;
    }
    await context.close();
    emit({
      status: 'ok',
      nav_settle: navSettle,
      cursor: capture.cursor,
      screenshots: capture.screenshots,
      markers: capture.markers,
      video,
    });
  } catch (error) {
    emit({ status: 'error', phase, step: stepIndex, message: String((error && error.message) || error).trim() });
  } finally {
    if (recorder) await recorder.stop().catch(() => {});
    if (browser) {
      try {
        await browser.close();
      } catch {
        if (child) child.kill('SIGKILL');
      }
    }
  }
  process.exit(0);
}

main();
