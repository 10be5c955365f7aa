/*
 * Holds the script that links the page to the native shell: window.kelva.call posts a JSON message
 * with id, name and args to the "kelva" message handler and returns a promise kept under that id.
 */
#include "app/gtk/gtk_shell.h"

namespace kelva::app::gtk {

// The native side settles that promise by calling window.__kelvaAnswer with a result or an error,
// and calls window.__kelvaEvent to reach listeners added with kelva.on. The early return keeps a
// second run from redefining anything, and properties defined with only a value cannot be
// reassigned by page code.
const char kBridgeScript[] = R"JS((() => {
  if (window.kelva) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.kelva.postMessage(JSON.stringify(m));
  Object.defineProperty(window, "__kelvaAnswer", {
    value: (id, answer) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (answer && typeof answer.error === "string") p.reject(new Error(answer.error));
      else p.resolve(answer ? answer.result : undefined);
    },
  });
  Object.defineProperty(window, "__kelvaEvent", {
    value: (channel, payload) => {
      for (const fn of (listeners.get(channel) || []).slice()) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "kelva", {
    value: Object.freeze({
      shell: "desktop",
      call(name, args) {
        return new Promise((resolve, reject) => {
          const id = next++;
          pending.set(id, { resolve, reject });
          try {
            post({ id, name: String(name), args: Array.isArray(args) ? args : [] });
          } catch (e) {
            pending.delete(id);
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        });
      },
      on(channel, fn) {
        const list = listeners.get(channel) || [];
        list.push(fn);
        listeners.set(channel, list);
        return () => {
          const i = list.indexOf(fn);
          if (i >= 0) list.splice(i, 1);
        };
      },
    }),
  });
})();)JS";

}  // namespace kelva::app::gtk
