// Headless Chromium for the interface's browser tests and benchmark: the
// browser in the job's profile folder and one page at a desktop size.
import { loadPuppeteer } from '../../engine/marketing/browser/browser_session.mjs';

export async function launchPage(job) {
  const puppeteer = await loadPuppeteer();
  const browser = await puppeteer.launch({
    headless: true,
    pipe: true,
    executablePath: job.chromium,
    userDataDir: job.profile,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  return { browser, page };
}
