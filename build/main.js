// The developer page: shows the program's version, calls any command with
// JSON arguments and lists the events the core emits. It talks to the core
// only through the bridge the desktop shell injects into the main window:
//   window.__ZOLVET__.invoke(cmd, args) -> Promise (rejects with the error value)
//   window.__ZOLVET__.listen(event, handler({event, payload})) -> unlisten
"use strict";

function bridge() {
  const bridge = window.__ZOLVET__;
  if (!bridge || typeof bridge.invoke !== "function") {
    throw new Error("the command bridge is not available in this window");
  }
  return bridge;
}

function show(value, isError) {
  const out = document.getElementById("answer");
  out.textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
  out.classList.toggle("error", Boolean(isError));
}

async function call(cmd, args) {
  try {
    const value = await bridge().invoke(cmd, args);
    show(value === undefined ? null : value, false);
    return value;
  } catch (err) {
    show(err instanceof Error ? err.message : err, true);
    throw err;
  }
}

function addEvent({ event, payload }) {
  const item = document.createElement("li");
  item.textContent = event + " " + JSON.stringify(payload);
  document.getElementById("events").appendChild(item);
}

const listening = new Set();

function listenToNamedEvents() {
  const names = document.getElementById("event-names").value.split(/\s+/).filter(Boolean);
  for (const name of names) {
    if (listening.has(name)) continue;
    bridge().listen(name, addEvent);
    listening.add(name);
  }
}

window.addEventListener("DOMContentLoaded", () => {
  document.getElementById("listen").addEventListener("submit", (event) => {
    event.preventDefault();
    try {
      listenToNamedEvents();
    } catch (err) {
      show(err.message, true);
    }
  });
  document.getElementById("call").addEventListener("submit", (event) => {
    event.preventDefault();
    const cmd = document.getElementById("cmd").value.trim();
    let args;
    try {
      args = JSON.parse(document.getElementById("args").value || "{}");
    } catch (err) {
      show("arguments are not JSON: " + err.message, true);
      return;
    }
    call(cmd, args).catch(() => {});
  });
  document.getElementById("clear-events").addEventListener("click", () => {
    document.getElementById("events").textContent = "";
  });
  try {
    listenToNamedEvents();
    bridge().invoke("plugin:app|version", {}).then(
      (version) => { document.getElementById("version").textContent = version; },
      (err) => { document.getElementById("version").textContent = String(err); });
  } catch (err) {
    document.getElementById("version").textContent = err.message;
  }
});
