// The light or dark theme, chosen in settings and kept in this browser (the
// start page applies it before the first paint).
export function currentTheme() {
  try {
    return window.localStorage.getItem("quorvane-theme") === "light" ? "light" : "dark";
  } catch (e) {
    return "dark";
  }
}
export function setTheme(theme) {
  try {
    window.localStorage.setItem("quorvane-theme", theme);
  } catch (e) {
    /* storage off: this load only */
  }
  const light = theme === "light";
  document.documentElement.classList.toggle("light", light);
  document.documentElement.classList.toggle("dark", !light);
}
