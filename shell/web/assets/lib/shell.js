// The desktop shell's commands and events, when the page runs in its
// window; in a browser there is no shell and every call says so.
export const shell = window.quorvaneShell || null;

export function invoke(name, args = {}) {
  if (!shell) return Promise.reject(new Error("This needs the Quorvane desktop program."));
  return shell.invoke(name, args);
}

export function listen(event, handler) {
  if (shell) shell.listen(event, handler);
}

// The shell's answer as it is, or `fallback` when the command fails.
export async function tryInvoke(name, args = {}, fallback = null) {
  try {
    return await invoke(name, args);
  } catch (e) {
    return fallback;
  }
}

// The shell's discovery answer in words: running and usable, running with
// another protocol, or its reason for not being usable.
export function assistantText(found) {
  if (!found || typeof found !== "object") return "Assistant engine not found";
  if (found.available && found.compatible)
    return found.version ? `Assistant engine running (version ${found.version})` : "Assistant engine running";
  return found.reason || "Assistant engine not available";
}
