// Boot script of an extension guest frame: receives the extension's code
// from the host page as text, turns it into a blob URL and runs it (the
// content security policy admits blob: scripts, never inline ones).
(function () {
  "use strict";
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.type !== "zolvet-extension-code" || typeof data.code !== "string") return;
    var url = URL.createObjectURL(new Blob([data.code], { type: "text/javascript" }));
    var script = document.createElement("script");
    script.src = url;
    script.onload = function () { URL.revokeObjectURL(url); };
    document.head.appendChild(script);
  });
  if (window.parent !== window) window.parent.postMessage({ type: "zolvet-extension-ready" }, "*");
})();
