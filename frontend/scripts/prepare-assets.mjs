// Lays out the page's fixed-path assets in a folder that Vite copies as its public folder: the
// Latin and Cyrillic subsets of the two typefaces from their npm packages, and the five
// interface sounds synthesised here from their tones, so the build needs no binary in the tree.
// Run directly it fills build-assets/ for the dev server.
import { mkdirSync, copyFileSync, writeFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";
import { SOUNDS, renderWav } from "./sounds.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(import.meta.url);

const FONTS = [
  ["onest", "@fontsource-variable/onest"],
  ["unbounded", "@fontsource-variable/unbounded"],
];

export function prepareAssets(out) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "fonts"), { recursive: true });
  mkdirSync(join(out, "sounds"), { recursive: true });
  for (const [name, pkg] of FONTS) {
    const pkgDir = dirname(require.resolve(`${pkg}/package.json`));
    for (const subset of ["latin", "cyrillic"]) {
      copyFileSync(
        join(pkgDir, "files", `${name}-${subset}-wght-normal.woff2`),
        join(out, "fonts", `${name}-${subset}.woff2`),
      );
    }
  }
  for (const sound of SOUNDS) {
    writeFileSync(join(out, "sounds", sound.file), renderWav(sound));
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  prepareAssets(join(root, "build-assets"));
}
