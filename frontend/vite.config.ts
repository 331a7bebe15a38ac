import { defineConfig } from 'vite';

// The file names that the native asset table and the page shell expect.
const SCRIPT_BUNDLE = 'assets/index-Cx7EdOvn.js';
const STYLE_SHEET = 'assets/index-MvJPSg1L.css';

const sessionTokenPrefix = process.env.TAVREN_SESSION_TOKEN_PREFIX ?? 'tvds';
if (!/^[A-Za-z0-9]{4}$/.test(sessionTokenPrefix)) {
  throw new Error(`TAVREN_SESSION_TOKEN_PREFIX must be four letters or digits, not "${sessionTokenPrefix}"`);
}

export default defineConfig({
  base: '/',
  publicDir: 'public',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define: { __TAVREN_SESSION_TOKEN_PREFIX__: JSON.stringify(sessionTokenPrefix) },
  build: {
    // The engine of the desktop's web view.
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: process.env.TAVREN_FRONTEND_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT_BUNDLE,
        inlineDynamicImports: true,
        assetFileNames: (asset) => {
          const names = [...(asset.names ?? [])];
          if (names.length > 0 && names.every((name) => name.endsWith('.css'))) return STYLE_SHEET;
          throw new Error(`unexpected asset in the bundle: ${names.join(', ')}`);
        },
      },
    },
  },
});
