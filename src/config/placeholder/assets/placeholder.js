// Stand-in page, embedded when the real page has not been built.
const root = document.getElementById("root");
root.style.cssText = "font-family: sans-serif; padding: 48px; color: #1b1f1d";
const heading = document.createElement("h1");
heading.textContent = "Kesa";
const status = document.createElement("p");
status.id = "status";
root.append(heading, status);
const bridge = window.__KESA__;
if (!bridge) {
  status.textContent = "Outside the desktop shell.";
} else {
  bridge
    .invoke("get_local_timezone", {})
    .then((zone) => (status.textContent = "Time zone: " + zone))
    .catch((error) => (status.textContent = String(error)));
}
