// The bridge object over the test host's HTTP interface: commands as POST /invoke/<name>,
// native events from the server-sent events at GET /events.
export const HTTP_BRIDGE = `(() => {
  let source = null;
  let opened = null;
  const listeners = new Map();
  let nextId = 1;
  const connect = () => {
    if (!opened) {
      source = new EventSource("/events");
      opened = new Promise((resolve) => source.addEventListener("open", () => resolve(), { once: true }));
    }
    return opened;
  };
  window.__shim = { listening: () => Array.from(listeners.values()).map((l) => l.event) };
  window.__KESA__ = {
    invoke: async (command, args) => {
      const sent = JSON.stringify(args === undefined ? {} : args);
      // A call made while the page goes away still reaches the core, as the program's own
      // bridge hands it over at once: a plain request would be dropped with the page.
      const response = await fetch("/invoke/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: sent,
        keepalive: document.visibilityState === "hidden" && sent.length < 60000,
      });
      const text = await response.text();
      let body = null;
      try { body = text ? JSON.parse(text) : null; } catch { body = text; }
      if (response.ok) return body;
      throw typeof body === "string" ? body : "HTTP " + response.status;
    },
    listen: async (event, handler) => {
      await connect();
      const id = nextId++;
      const onMessage = (m) => handler(JSON.parse(m.data));
      source.addEventListener(event, onMessage);
      listeners.set(id, { event, onMessage });
      return async () => {
        source.removeEventListener(event, onMessage);
        listeners.delete(id);
      };
    },
    dialog: { open: async () => null, save: async () => null },
    openUrl: async () => {},
  };
})();`;
