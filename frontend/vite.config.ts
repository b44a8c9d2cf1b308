import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One page, one script and one style sheet: no code splitting, no inlined assets, and the
// generated fonts and sounds come from build-assets/ at their fixed paths.
export default defineConfig({
  plugins: [react()],
  publicDir: "build-assets",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
