// Shared pieces of the browser tests: Debian's Chromium driven by playwright-core with a fresh
// profile, and a static server that serves the built page the way the program does (fixed
// content types, every unknown path answered with the page).
import { chromium } from "playwright-core";
import { after, before } from "node:test";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const DIST = process.env.KESA_PAGE_DIST || join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const TIMEOUT = 20_000;

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "kesa-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KESA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
    viewport: { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(TIMEOUT);
  // Loading the whole page is the slowest single step: beside the other suites on a busy
  // machine it has taken over 20 s.
  context.setDefaultNavigationTimeout(3 * TIMEOUT);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The origin a helper program prints as "listening on http://127.0.0.1:PORT".
export function listeningOrigin(child, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ` + out)), 30_000);
    child.on("error", (e) => reject(e));
    child.on("exit", (code) => reject(new Error(`${what} exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".wav": "audio/x-wav",
};

export function startStaticServer(dir = DIST) {
  const server = createServer((req, res) => {
    let path = decodeURIComponent((req.url || "/").split("?")[0].split("#")[0]);
    path = normalize(path).replace(/^(\.\.[/\\])+/, "");
    let file = join(dir, path);
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
    } catch {
      file = join(dir, "index.html");
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Counts the interface sounds the page starts, by file name.
export const SOUND_COUNTER = `(() => {
  window.__sounds = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    window.__sounds.push(String(this.src).split("/").pop());
    return play.call(this).catch(() => {});
  };
})();`;

// One browser and one static server for a test file, started before its tests and stopped after.
export function useBrowserAndServer() {
  const suite = {};
  before(async () => {
    suite.server = await startStaticServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}
