// Times the web interface in headless Chromium with the page's own
// performance marks: the projects view's first paint after a load (beside the
// start page's first contentful paint, its splash), and the time from the
// click on a project's name to its timeline drawn. Prints one JSON object.
import { launchPage } from '../shell/tests/page_browser.mjs';

const job = JSON.parse(process.argv[2]);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const out = { firstPaint: [], splash: [], projectShown: [] };
const { browser, page } = await launchPage(job);
try {
  await page.evaluateOnNewDocument((token) => sessionStorage.setItem('quorvane-token', token), job.token);
  for (let i = 0; i < job.runs; i++) {
    await page.goto(job.base + '/projects', { waitUntil: 'domcontentloaded' });
    await page.waitForFunction(() => performance.getEntriesByName('quorvane-projects-shown').length > 0, { timeout: 60000 });
    out.firstPaint.push(await page.evaluate(() => performance.getEntriesByName('quorvane-projects-shown')[0].startTime));
    out.splash.push(await page.evaluate(() => (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || 0));

    await page.click(`#projects li[data-id="${job.project}"] a`);
    await page.waitForFunction(() => performance.getEntriesByName('quorvane-project-shown').length > 0, { timeout: 60000 });
    out.projectShown.push(await page.evaluate(() => {
      const open = performance.getEntriesByName('quorvane-project-open').pop();
      const shown = performance.getEntriesByName('quorvane-project-shown').pop();
      return shown.startTime - open.startTime;
    }));
    out.projectGet = out.projectGet || [];
    out.projectGet.push(await page.evaluate((id) => {
      const entries = performance.getEntriesByType('resource').filter((e) => e.name.endsWith(`/api/projects/${id}`));
      return entries.length ? entries[entries.length - 1].duration : 0;
    }, job.project));
    // The rest of the scene list follows the timeline.
    await page.waitForFunction((n) => document.querySelectorAll('#scenes > li').length >= n, { timeout: 60000 }, job.scenes);
    out.scenes = await page.$$eval('#scenes > li', (l) => l.length);
  }
  out.firstPaintMs = median(out.firstPaint);
  out.splashMs = median(out.splash);
  out.projectShownMs = median(out.projectShown);
  out.projectGetMs = median(out.projectGet);
} catch (error) {
  out.failure = String(error.stack || error);
} finally {
  await browser.close().catch(() => {});
}
process.stdout.write(JSON.stringify(out) + '\n');
