// Headless Chromium for the interface's browser tests and benchmark: the
// browser in the job's profile folder and one page at a desktop size.
import os from 'node:os';
import { loadPuppeteer } from '../../engine/marketing/browser/browser_session.mjs';

// The most a busy machine stretches a limit.
const MOST_STRETCH = 10;
// The longest limit a page test names for one wait (a whole render).
export const LONGEST_WAIT = 600000;

// `ms` stretched by how busy the machine is now, as the engine's tests
// stretch their limits: the one-minute load over the cores this process may
// use, from 1 to 10 times. A page wait's limit is what it needs with a core
// to spare, so a busy machine slows it without failing it.
export function loadStretched(ms) {
  const stretch = Math.min(MOST_STRETCH, Math.max(1, os.loadavg()[0] / os.availableParallelism()));
  return Math.round(ms * stretch);
}

export async function launchPage(job) {
  const puppeteer = await loadPuppeteer();
  const browser = await puppeteer.launch({
    headless: true,
    pipe: true,
    executablePath: job.chromium,
    userDataDir: job.profile,
    // A page wait is one call to the browser that answers when the wait
    // ends, so the browser's own limit on a call (three minutes unless told)
    // would cut short any wait the load stretched past it.
    protocolTimeout: LONGEST_WAIT * MOST_STRETCH,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  // Waits that name no limit of their own take puppeteer's 30 s, stretched.
  page.setDefaultTimeout(loadStretched(30000));
  return { browser, page };
}
