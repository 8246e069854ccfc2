import { defineConfig } from "vitest/config";

// Browser tests: the built dist/ served on loopback under the production policy, driven by
// Debian's chromium through playwright-core. One worker: a single browser is shared per file.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.ts"],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
    // The suite runs these beside the host tests and CI's other tenants: a poll waits for what it
    // asserts, so a generous bound costs nothing when the page is quick and saves a run when the
    // machine is busy.
    expect: { poll: { timeout: 10000 } },
  },
});
