// Lays out the page's fixed-path assets in build-assets/ (Vite's public folder) before a build:
// the Latin and Cyrillic subsets of the two typefaces from their npm packages, and the five
// interface sounds synthesised here from their tones, so the build needs no binary in the tree.
import { mkdirSync, copyFileSync, writeFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import { SOUNDS, renderWav } from "./sounds.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "build-assets");
const require = createRequire(import.meta.url);

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "fonts"), { recursive: true });
mkdirSync(join(out, "sounds"), { recursive: true });

const FONTS = [
  ["onest", "@fontsource-variable/onest"],
  ["unbounded", "@fontsource-variable/unbounded"],
];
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
