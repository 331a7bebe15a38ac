import { defineConfig } from 'vitest/config';

// End-to-end tests drive the built page in Chromium; one file at a time, each with its own browser.
export default defineConfig({
  // Its own cache, so that it never races the unit tests when both run at once.
  cacheDir: 'node_modules/.vite-e2e',
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    // Bounds for a browser on a loaded machine; the page's own time is the test's (a paused clock).
    testTimeout: 180_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: false,
  },
});
