// Builds the page into exactly index.html, app.js, app.css and the brand
// typeface, with fixed names: the program carries these files and serves them
// by name. The script is a classic deferred script (no module loading), which
// both the desktop window's own URI scheme and the loopback server serve alike.
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// Debian's fonts-inter stands in for the brand typeface.
export const BRAND_FONT = process.env.KELVA_BRAND_FONT ?? "/usr/share/fonts/opentype/inter/Inter-Bold.otf";
export const BRAND_FONT_NAME = "brand.otf";

function carriedFiles(): Plugin {
  return {
    name: "kelva-carried-files",
    apply: "build",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: BRAND_FONT_NAME, source: readFileSync(BRAND_FONT) });
    },
    transformIndexHtml: {
      order: "post",
      handler(htmlText: string) {
        return htmlText.replace(/<script type="module" crossorigin src="([^"]+)"><\/script>/, '<script defer src="$1"></script>')
          .replace(/<link rel="stylesheet" crossorigin href=/, '<link rel="stylesheet" href=');
      },
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [carriedFiles()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "",
    target: "es2020",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        format: "iife",
        entryFileNames: "app.js",
        assetFileNames: (info) => (info.names?.some((n) => n.endsWith(".css")) ? "app.css" : "[name][extname]"),
      },
    },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
  },
});
