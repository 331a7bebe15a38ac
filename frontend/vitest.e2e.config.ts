import { defineConfig } from 'vitest/config';

// End-to-end tests drive the built page in Chromium; one file at a time, each with its own browser.
export default defineConfig({
  // Its own cache, so that it never races the unit tests when both run at once.
  cacheDir: 'node_modules/.vite-e2e',
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
