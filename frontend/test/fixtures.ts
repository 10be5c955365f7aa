// Records as the program sends them, shared by the tests.
import type { HealthStatus } from "../src/types";

// A controller whose runtime runs as it should.
export const HEALTHY: HealthStatus = {
  host: "10.213.1.11",
  process: { state: "running", pid: 412, command: "/usr/bin/cropctlbasic", upSecs: 9000, source: "proc" },
  program: { path: "/usr/bin/cropctlbasic", size: 1048575, modified: "2026-12-01", version: "15.0.1" },
  autostart: { state: "present", path: "/etc/init.d/runtime", sudo: "present" },
  counts: {
    digital: 16,
    analogOut: 4,
    analogIn: 8,
    configured: 5,
    usable: 3,
    logged: 1200,
    lastEvent: "2026-12-15 10:04:11",
    danglingImmersion: 0,
    danglingVentilation: 2,
    danglingRunCondition: 0,
  },
  databases: [
    { name: "Configuration", path: "/var/www/KELVA/test.db", size: 204800, modified: "2026-12-15 09:00", check: "ok" },
    { name: "Logging", path: "/var/www/KELVA/log.db", size: 3145728, modified: "2026-12-15 10:04", check: "ok" },
  ],
  clock: { controllerUtc: "2026-12-15 10:05:00", skewSecs: -5400, known: true, tz: "CET-1CEST,M3.5.0,M10.5.0/3", zoneCount: 44 },
  freeBytes: 40000000,
  sqlite: "ok",
  sqliteReadonly: true,
};
