// Shared page-wide state that any view can raise: toasts and the one modal
// confirmation.
import { signal } from "./html.js";

export const toasts = signal([]);
let nextToast = 1;

// kind: "info" | "error"; errors stay until dismissed.
export function toast(message, kind = "info") {
  const id = nextToast++;
  toasts.value = [...toasts.value, { id, message: String(message), kind }];
  if (kind !== "error") setTimeout(() => dismiss(id), 5000);
  return id;
}
export function dismiss(id) {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}
export const toastError = (error) => toast(error && error.message ? error.message : String(error), "error");
// Where the desktop window saved a download (api.download's answer); a
// browser says so itself.
export const toastSaved = (saved) => {
  if (saved && saved.path) toast(`Saved to ${saved.path}`);
};

export const pendingConfirm = signal(null);

// Resolves true when the user confirms. `details` lists what the action
// touches; `danger` marks the confirming button.
export function confirm({ title, message, details = [], confirmLabel = "Confirm", danger = false }) {
  return new Promise((resolve) => {
    pendingConfirm.value = { title, message, details, confirmLabel, danger, resolve };
  });
}
