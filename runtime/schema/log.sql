-- Logging database of a KELVA controller (/var/www/KELVA/log.db).
--
-- This file is the one source of the logging tables. The runtime's own
-- creation statements are generated from the two CREATE statements below at
-- build time (runtime/schema/gen_schema.cmake), so keep each statement
-- between its "-- begin NAME" and "-- end NAME" markers. The runtime creates
-- both tables when missing; the web pages only read this file (and delete
-- events through a separate read-write connection).
--
-- Journal mode stays the default rollback journal (DELETE); never WAL.
--
-- Page size 512, SQLite's smallest (its default is 4096): every page a
-- transaction touches is written twice to the controller's flash, once into
-- the journal and once into the file, and the runtime's write of each second
-- touches a page in each of the event log's indexes, so the bytes written
-- follow the page size. It takes effect only on a new, empty file, so it
-- comes first; the runtime runs it before creating its tables.
-- begin LogPageSize
PRAGMA page_size = 512;
-- end LogPageSize

PRAGMA journal_mode = DELETE;

-- One row per valve opening, valve closing and block start.
-- Timestamp: controller local time as SQLite's datetime() prints it,
-- 'YYYY-MM-DD HH:MM:SS'. Type: 0 immersion, 1 ventilation. Block: 1..5.
-- Value: 1 open, 0 closed.
-- begin ControlPointLogging
CREATE TABLE IF NOT EXISTS ControlPointLogging (
  Id INTEGER PRIMARY KEY,
  Timestamp TEXT NOT NULL,
  Name TEXT NOT NULL,
  Type INTEGER NOT NULL,
  Block INTEGER NOT NULL,
  Value INTEGER NOT NULL,
  PostLAFBusy INTEGER NOT NULL,
  FastDrainageBusy INTEGER NOT NULL
);
-- end ControlPointLogging

-- The pages' trend and export views select by Timestamp; so does pruning.
-- begin ControlPointLoggingIndex
CREATE INDEX IF NOT EXISTS ControlPointLoggingTimestamp ON ControlPointLogging (Timestamp);
-- end ControlPointLoggingIndex

-- The event log. Id increases: each row gets the highest Id + 1. (No
-- AUTOINCREMENT: its sqlite_sequence page would be one more page written to
-- flash every second; Ids only repeat after the newest rows were deleted,
-- and they still increase with every row that is kept.)
-- Utc/Ms: wall clock (epoch seconds, milliseconds 0..999); MonoMs: monotonic
-- ms; RunId: wall-clock second the run started; Tick: control cycle number.
-- Severity 0 debug .. 5 critical. Texts are kept within their limits by the
-- runtime: Category 15, Code 31, SubjectType 3, SubjectName 79, Output 7,
-- Reason 23, Details 199 (a JSON object).
-- begin AuditEvent
CREATE TABLE IF NOT EXISTS AuditEvent (
  Id INTEGER PRIMARY KEY,
  Utc INTEGER NOT NULL,
  Ms INTEGER NOT NULL,
  MonoMs INTEGER NOT NULL,
  RunId INTEGER NOT NULL,
  Tick INTEGER NOT NULL,
  Severity INTEGER NOT NULL,
  Category TEXT NOT NULL,
  Code TEXT NOT NULL,
  SubjectType TEXT NOT NULL,
  SubjectId INTEGER,
  SubjectName TEXT,
  Block INTEGER,
  Output TEXT,
  Value REAL,
  Reason TEXT,
  Details TEXT
);
-- end AuditEvent

-- Indexes for the event log page's filters (time range, category, minimum
-- severity, code, run and tick, subject) and for pruning by Utc.
-- begin AuditEventIndexes
CREATE INDEX IF NOT EXISTS AuditEventUtc ON AuditEvent (Utc);
CREATE INDEX IF NOT EXISTS AuditEventCategory ON AuditEvent (Category, Utc);
CREATE INDEX IF NOT EXISTS AuditEventSeverity ON AuditEvent (Severity, Utc);
CREATE INDEX IF NOT EXISTS AuditEventCode ON AuditEvent (Code, Utc);
CREATE INDEX IF NOT EXISTS AuditEventRunTick ON AuditEvent (RunId, Tick);
CREATE INDEX IF NOT EXISTS AuditEventSubject ON AuditEvent (SubjectType, SubjectId);
-- end AuditEventIndexes
