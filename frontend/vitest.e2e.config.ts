import { defineConfig } from 'vitest/config';

// End-to-end tests drive the built page in Chromium; one file at a time, each with its own browser.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
