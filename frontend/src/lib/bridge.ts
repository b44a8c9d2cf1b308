// The page bridge: the object the desktop shell injects at document start as
// `window.__KESA__`. It is the page's only way to the native side. Its absence means the page
// runs in a plain browser (preview mode).
//
// Contract (the shell's injected script implements it; the browser tests' shim implements it
// over HTTP):
//   invoke(command, args)  -> Promise of the command's JSON answer (null for none); rejects
//                             with the native error text, a plain string.
//   listen(event, handler) -> Promise of an unsubscribe function (returning a Promise); the
//                             shell calls handler(payload) for every emission of the event
//                             from any source; unsubscribing drops the bridge's registration
//                             first and then tells the shell to stop delivering.
//   dialog.open(options)   -> Promise of the chosen path (string), or null when cancelled.
//                             options: frozen {multiple: false, filters: [{name, extensions}]}.
//   dialog.save(options)   -> Promise of the chosen path (string), or null when cancelled.
//                             options: frozen {defaultPath, filters: [{name, extensions}]}.
//   openUrl(url)           -> Promise<void>; hands the URL to the system's default handler;
//                             the shell refuses schemes other than mailto, tel, http, https.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple: false;
  filters: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath: string;
  filters: DialogFilter[];
}

export interface KesaBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>>;
  dialog: {
    open(options: Readonly<OpenDialogOptions>): Promise<unknown>;
    save(options: Readonly<SaveDialogOptions>): Promise<unknown>;
  };
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __KESA__?: KesaBridge;
  }
}

export function getBridge(): KesaBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const b = window.__KESA__;
  return b && typeof b === "object" ? b : undefined;
}

// Calls through the bridge; with no bridge the promise rejects like a failed command.
export function requireBridge(): KesaBridge {
  const b = getBridge();
  if (!b) throw "Kesa desktop bridge is not available";
  return b;
}

// What the page offers the program for its end (the shell's quit, a window that goes), installed
// once by offerPageEnd:
//   window.__KESA_SAVE_ALL__() -> Promise<boolean>: sends every unsaved edit at once; resolves
//                                 once each has its answer and nothing unsaved could still land,
//                                 true when any save was on its way.
//   window.__KESA_UNSAVED__()  -> UnsavedWork, at once: what is not stored yet, as the
//                                 `save_note` arguments that would store it, each with the
//                                 version its edit grew from; the program keeps them when the
//                                 library cannot take them before it ends, and stores them at its
//                                 next start. `refused` counts the edits the store refused for good
//                                 (not given: they would be refused again).
// A page that is hidden may be gone the next moment (a closed window, a quitting program), and one
// being unloaded will run no timer again: either sends every unsaved edit at once.
export interface UnsavedWork {
  saves: Record<string, unknown>[];
  refused: number;
}

export interface PageEnd {
  saveAll(): Promise<boolean>;
  unsaved(): UnsavedWork;
}

export function offerPageEnd(end: PageEnd) {
  if (typeof window === "undefined") return;
  const now = () => void end.saveAll();
  window.addEventListener("pagehide", now);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") now();
  });
  const offer = (name: string, value: unknown) => Object.defineProperty(window, name, { value, enumerable: false, configurable: true });
  offer("__KESA_SAVE_ALL__", () => end.saveAll());
  offer("__KESA_UNSAVED__", () => end.unsaved());
}
