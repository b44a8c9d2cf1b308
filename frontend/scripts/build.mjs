// The page build: type check, then Vite with the generated assets as its public folder.
// Accepts Vite's --outDir DIR (and --emptyOutDir, always on). The generated assets live in a
// private temporary folder, so builds into different output folders can run at the same time.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { build } from "vite";
import { prepareAssets } from "./prepare-assets.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(import.meta.url);

const args = process.argv.slice(2);
let outDir = join(root, "dist");
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--outDir" && args[i + 1]) outDir = resolve(args[++i]);
  else if (args[i].startsWith("--outDir=")) outDir = resolve(args[i].slice("--outDir=".length));
  else if (args[i] !== "--emptyOutDir") {
    console.error(`unknown build option ${args[i]}`);
    process.exit(2);
  }
}

const tsc = spawnSync(process.execPath, [require.resolve("typescript/bin/tsc"), "--noEmit", "-p", join(root, "tsconfig.json")], {
  stdio: "inherit",
});
if (tsc.status !== 0) process.exit(tsc.status ?? 1);

const assets = mkdtempSync(join(tmpdir(), "kesa-page-assets-"));
try {
  prepareAssets(assets);
  await build({
    root,
    configFile: join(root, "vite.config.ts"),
    publicDir: assets,
    logLevel: "warn",
    build: { outDir, emptyOutDir: true },
  });
} finally {
  rmSync(assets, { recursive: true, force: true });
}
