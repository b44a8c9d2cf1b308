/*
 * Produces the JavaScript that joins the page to the native side: a setup script that defines the
 * bridge, and a short call that delivers one event into it. Requests from the page pass through
 * send, which posts the token, kind, name and arguments as JSON to the "kesa" message handler and
 * settles a promise from the ok, value and error of the reply. Events go the other way through
 * __KESA_DELIVER__, which the setup script has to have defined first, and reach the listeners
 * stored under the same event name.
 */
#include "platform/page_bridge_script.hpp"

#include "util/json.hpp"

namespace kesa::platform {

namespace {

// Acts once, and only in the top window. An answer with count 3 is fetched as parts 0, 1 and 2,
// strictly in turn, and put together when the index reaches 3. A listener is stored only after
// "event|listen" has been answered, so it misses events delivered before that. Delivery walks a
// copy of the listeners, so a handler may unsubscribe while it runs, and rethrows a handler's
// exception from a timer so that the others still get the event. window.confirm returns a promise
// here, not a boolean, so page code has to await it.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__KESA__) return;
  const TOKEN = __TOKEN__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kesa;
  const send = (kind, name, args) => {
    if (!handler) return Promise.reject("the desktop shell is not available");
    const message = JSON.stringify({ token: TOKEN, kind, name, args: args === undefined ? {} : args });
    const failed = (error) => { throw String(error && error.message !== undefined ? error.message : error); };
    return handler.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (!answer.ok) throw answer.error;
      if (answer.parts === undefined) return answer.value;
      // A large answer comes in pieces taken one after another: a list's pieces are arrays of
      // its items, read as they come so that each piece's text is dropped before the next;
      // any other answer's are pieces of its text.
      const pieces = [];
      const take = (index) => index === answer.count
        ? (answer.items ? pieces : JSON.parse(pieces.join("")))
        : handler.postMessage(JSON.stringify({ token: TOKEN, kind: "part", name: answer.parts, args: { index } }))
          .then((piece) => {
            if (!answer.items) pieces.push(piece);
            else for (const item of JSON.parse(piece)) pieces.push(item);
            return take(index + 1);
          });
      return take(0).catch(failed);
    }, failed);
  };
  const listeners = new Map();
  let nextId = 1;
  const op = (name, args) => send("op", name, args);
  const bridge = {
    invoke: (command, args) => send("invoke", command, args),
    op,
    listen: (event, handler) => op("event|listen", { event }).then(() => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return () => {
        listeners.delete(id);
        return op("event|unlisten", { event, id }).then(() => undefined);
      };
    }),
    emit: (event, payload) => op("event|emit", { event, payload: payload === undefined ? null : payload }),
    dialog: {
      open: (options) => op("dialog|open", options || {}),
      save: (options) => op("dialog|save", options || {}),
      message: (message, options) => op("dialog|message", Object.assign({ kind: "info" }, options || {}, { message: String(message) })),
      confirm: (message) => op("dialog|message", { kind: "confirm", message: String(message) }),
    },
    openUrl: (url) => op("opener|open_url", { url: String(url) }).then(() => undefined),
    app: {
      name: () => op("app|name"),
      version: () => op("app|version"),
      identifier: () => op("app|identifier"),
    },
  };
  Object.freeze(bridge.dialog);
  Object.freeze(bridge.app);
  Object.defineProperty(window, "__KESA__", { value: Object.freeze(bridge), enumerable: false });
  Object.defineProperty(window, "__KESA_DELIVER__", {
    enumerable: false,
    value: (event, payloadText) => {
      let payload;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try { entry.handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  });
  window.alert = (message) => { bridge.dialog.message(message === undefined ? "" : message); };
  window.confirm = (message) => bridge.dialog.confirm(message === undefined ? "" : message);
  // External links go to the system's handler instead of replacing the page.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    const url = new URL(link.href, location.href);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    bridge.openUrl(url.href).catch(() => {});
  }, true);
})();
)JS";

}  // namespace

std::string page_bridge_script(std::string_view token) {
    std::string script(kScript);
    // The JSON text of a string is also a JavaScript literal, quotes included, so the script must
    // not put its own quotes around the placeholder: token abc gives const TOKEN = "abc".
    std::string literal = to_json_text(Json(std::string(token)));
    // 9 is the length of the placeholder, and only its first occurrence is replaced. The name must
    // stay the same in kScript: if it is not found, replace throws std::out_of_range.
    script.replace(script.find("__TOKEN__"), 9, literal);
    return script;
}

// The payload is JSON already and is encoded once more as a string: {"n":1} is passed as
// "{\"n\":1}", and the page parses it back. A payload that does not parse is dropped there without
// an error. The leading test makes the call do nothing on a page where the bridge is not set up,
// so the event is lost and not queued.
std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    return "window.__KESA_DELIVER__ && window.__KESA_DELIVER__(" +
           to_json_text(Json(std::string(event))) + ", " +
           to_json_text(Json(std::string(payload_json))) + ");";
}

}  // namespace kesa::platform
