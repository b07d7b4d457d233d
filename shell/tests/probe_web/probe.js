// Each box turns green when its check holds and red when it does not.
const mark = (i, pass) => { document.getElementById(`b${i}`).style.background = pass ? "rgb(0,200,0)" : "rgb(200,0,0)"; };
const shell = window.quorvaneShell;
const refused = (p) => p.then(() => false, () => true);
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.effectiveDirective} ${e.blockedURI}`));

// When the engine stops the page hears why and restarts it.
shell.listen("engine-stopped", async (exit) => {
  mark(9, exit && typeof exit.reason === "string" && exit.reason.length > 0);
  try {
    const status = await shell.invoke("restart_engine", {});
    mark(10, status && (status.status === "running" || status.status === "starting"));
  } catch (e) {
    mark(10, false);
  }
});

(async () => {
  mark(2, await refused(shell.invoke("plugin:dialog|confirm", { message: "x" })));
  mark(3, await refused(shell.invoke("plugin:shell|open", { path: "https://example.invalid/" })));
  mark(4, typeof (await shell.invoke("get_engine_token", {})) === "string");
  let got = null;
  await shell.listen("probe-event", (payload) => { got = payload; });
  await shell.invoke("plugin:event|emit", { event: "probe-event", payload: { n: 7 } });
  await new Promise((r) => setTimeout(r, 200));
  mark(5, got && got.n === 7);
  // An engine image is outside img-src; localhost:8767 is outside connect-src;
  // both engine hosts are inside it.
  const img = document.createElement("img");
  img.src = "http://127.0.0.1:8765/health";
  document.body.append(img);
  await fetch("http://localhost:8767/").catch(() => {});
  await fetch("http://127.0.0.1:8765/health").catch(() => {});
  await fetch("http://localhost:8765/health").catch(() => {});
  await new Promise((r) => setTimeout(r, 300));
  mark(6, violations.some((v) => v.startsWith("img-src") && v.includes("127.0.0.1:8765")));
  mark(7, violations.some((v) => v.startsWith("connect-src") && v.includes("localhost:8767")));
  mark(8, !violations.some((v) => v.startsWith("connect-src") && v.includes(":8765")));
  document.title = "probe-done";
})();
