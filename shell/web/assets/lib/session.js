// Who is signed in. The token lives for the tab's life (api.js); in the
// desktop window the family's shared sign-in is read and written through
// the shell.
import * as api from "./api.js";
import { signal } from "./html.js";
import { shell, tryInvoke } from "./shell.js";

// state: "starting" (waiting for the engine), "signed-out", "signed-in".
export const session = signal({ state: "starting", email: "", message: "" });

// A token that never signed in is refused, not expired: the engine's 401
// text speaks of an expired session for every refusal.
export const REFUSED_TOKEN = "This access token was refused. Check it and sign in again.";

async function sharedToken() {
  if (!shell) return "";
  const text = await tryInvoke("read_shared_auth", {}, null);
  if (!text) return "";
  try {
    const value = JSON.parse(text);
    return typeof value.accessToken === "string" ? value.accessToken : "";
  } catch (e) {
    return "";
  }
}

function emailOf(me) {
  return (me && (me.email || (me.user && me.user.email))) || "";
}

// Signs in with `token`. `fresh` is a token typed into the form: a refusal
// then says the token was refused. Throws an Error with the text to show.
export async function signIn(token, { fresh = false, remember = false } = {}) {
  api.setToken(token);
  let me;
  try {
    me = await api.get("/api/auth/me", { quiet: true });
  } catch (error) {
    api.setToken("");
    if (fresh && error.status === 401) throw new Error(REFUSED_TOKEN);
    throw error;
  }
  if (remember && shell) await tryInvoke("write_shared_auth", { content: JSON.stringify({ accessToken: token }) });
  session.value = { state: "signed-in", email: emailOf(me), message: "" };
}

export async function signOut() {
  api.setToken("");
  if (shell) await tryInvoke("clear_shared_auth", {});
  session.value = { state: "signed-out", email: "", message: "" };
}

// After the engine answers: the tab's token, else the shared sign-in, else
// the form. A stored token that is refused now has expired.
export async function resume() {
  const candidates = [api.currentToken(), await sharedToken()].filter(Boolean);
  let message = "";
  for (const token of candidates) {
    try {
      await signIn(token);
      return;
    } catch (error) {
      message = error.message;
    }
  }
  session.value = { state: "signed-out", email: "", message };
}

// A signed-in request refused with 401: back to the form with the engine's
// reason.
api.onUnauthorized((error) => {
  if (session.value.state !== "signed-in") return;
  api.setToken("");
  session.value = { state: "signed-out", email: "", message: error.message };
});
