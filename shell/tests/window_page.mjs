// The interface as the desktop window serves it, in the test browser: every
// page of the interface arrives with the window's Content-Security-Policy
// (the text the window program sends, handed in by the test), and whatever
// the window would refuse is noted.
//
// In the window the interface comes from the window's own origin and the
// engine is another one, which the policy names only where the page may use
// it (connect-src for calls and streams, media-src for video and sound).
// Here the engine hosts the interface, so the engine is the page's own
// origin and the browser would let an image or a frame of it through: those
// are noted as the window would refuse them.

// The loads the window's policy allows from its own origin only (images,
// scripts, style sheets, fonts), and frames: from the engine the window
// refuses them. Calls, event streams and media may reach the engine, and a
// download is no load of the page.
const OWN_ORIGIN_ONLY = new Set(['image', 'script', 'stylesheet', 'font', 'manifest', 'texttrack']);

// Serves every page of `base` to `page` with `policy` as its
// Content-Security-Policy header; what the window would refuse is added to
// `refused` as the page runs. `helpers` are the function texts the driver's
// waits evaluate in the page: a page under the policy may evaluate no text,
// not even for a wait that polls, so each is installed as code beforehand
// and the page's `eval` answers it by its text (any other text is evaluated,
// and refused, as before).
export async function servedAsTheWindow(page, base, policy, refused, helpers = []) {
  const known = helpers.map((text) => `[${JSON.stringify(text)}, ${text}]`).join(', ');
  await page.evaluateOnNewDocument(`(() => {
    const known = new Map([${known}]);
    const evaluate = window.eval;
    window.eval = function (text) { return known.has(text) ? known.get(text) : evaluate(text); };
  })();`);
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (request.isInterceptResolutionHandled()) return;
    const url = new URL(request.url());
    const ours = url.origin === new URL(base).origin;
    const api = ours && (url.pathname.startsWith('/api/') || url.pathname === '/health');
    const type = request.resourceType();
    const frame = type === 'document' && request.frame() !== page.mainFrame();
    if (api && (OWN_ORIGIN_ONLY.has(type) || frame)) refused.push(`the window refuses the ${frame ? 'frame' : type} ${url.pathname}`);
    if (ours && !api && request.isNavigationRequest()) {
      answerWithPolicy(request, policy).catch((error) => {
        refused.push(`the page ${url.pathname} could not be served: ${error}`);
        request.abort().catch(() => {});
      });
      return;
    }
    request.continue();
  });
}

// The document fetched beside the browser and answered with the policy.
async function answerWithPolicy(request, policy) {
  const answer = await fetch(request.url(), { headers: request.headers() });
  const headers = {};
  answer.headers.forEach((value, name) => {
    if (!['content-encoding', 'content-length', 'transfer-encoding', 'connection'].includes(name)) headers[name] = value;
  });
  headers['content-security-policy'] = policy;
  await request.respond({ status: answer.status, headers, body: Buffer.from(await answer.arrayBuffer()) });
}
