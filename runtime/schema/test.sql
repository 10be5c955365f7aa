-- Configuration database of a KELVA controller (/var/www/KELVA/test.db).
--
-- This file is the one source of the configuration tables: the web
-- application, the simulated controllers and the tests create a fresh
-- test.db from it (sqlite3 test.db < test.sql). The control runtime never
-- creates test.db; it only creates RuntimeSetting when it is missing.
--
-- Conventions: every table has an integer primary key Id; in each table that
-- others point to, row 1 is the placeholder "Empty" and a reference with
-- nothing to point to holds 1. Flags are integers 0/1. Frequencies are in
-- minutes, durations and start offsets of post-LAF immersion and fast
-- drainage in seconds, run periods and variation starts/intervals in days,
-- pressures in bar, clock times as hour and minute in local time.
--
-- The runtime's statement that creates RuntimeSetting is generated from the
-- block between "-- begin RuntimeSetting" and "-- end RuntimeSetting".
--
-- Journal mode stays the default rollback journal (DELETE); never WAL.

PRAGMA journal_mode = DELETE;

BEGIN;

-- I/O address tables, rebuilt by the runtime's bus scan from Id 2 on.
-- ModuleNo: 1-based position of the terminal on the bus; ChannelNo: 1-based
-- channel within the terminal; BitOffset: bit position in the process image
-- (input image for AIAddress, output image otherwise); BitWidth: bits per
-- channel. The runtime alone writes and reads these four columns.
CREATE TABLE IF NOT EXISTS DOAddress (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Type TEXT NOT NULL DEFAULT '',
  ModuleNo INTEGER NOT NULL DEFAULT 0,
  ChannelNo INTEGER NOT NULL DEFAULT 0,
  BitOffset INTEGER NOT NULL DEFAULT 0,
  BitWidth INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS AOAddress (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Type TEXT NOT NULL DEFAULT '',
  ModuleNo INTEGER NOT NULL DEFAULT 0,
  ChannelNo INTEGER NOT NULL DEFAULT 0,
  BitOffset INTEGER NOT NULL DEFAULT 0,
  BitWidth INTEGER NOT NULL DEFAULT 0
);

-- Value: the latest raw 16-bit reading, written by the runtime every cycle.
-- Type: the module designation, "750-466" or "750-474".
CREATE TABLE IF NOT EXISTS AIAddress (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Type TEXT NOT NULL DEFAULT '',
  ModuleNo INTEGER NOT NULL DEFAULT 0,
  ChannelNo INTEGER NOT NULL DEFAULT 0,
  BitOffset INTEGER NOT NULL DEFAULT 0,
  BitWidth INTEGER NOT NULL DEFAULT 0,
  Value INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS RunCondition (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  RunPeriod INTEGER NOT NULL DEFAULT 0,
  ImmersionFrequency INTEGER NOT NULL DEFAULT 0,
  ImmersionDuration INTEGER NOT NULL DEFAULT 0,
  ImmersionPressure REAL NOT NULL DEFAULT 0,
  VentilationFrequency INTEGER NOT NULL DEFAULT 0,
  VentilationDuration INTEGER NOT NULL DEFAULT 0,
  VentilationPressure REAL NOT NULL DEFAULT 0,
  ImmersionFrequencyVariationActive INTEGER NOT NULL DEFAULT 0,
  ImmersionFrequencyVariationStart INTEGER NOT NULL DEFAULT 0,
  ImmersionFrequencyVariationValue INTEGER NOT NULL DEFAULT 0,
  ImmersionFrequencyVariationInterval INTEGER NOT NULL DEFAULT 0,
  VentilationFrequencyVariationActive INTEGER NOT NULL DEFAULT 0,
  VentilationFrequencyVariationStart INTEGER NOT NULL DEFAULT 0,
  VentilationFrequencyVariationValue INTEGER NOT NULL DEFAULT 0,
  VentilationFrequencyVariationInterval INTEGER NOT NULL DEFAULT 0,
  ImmersionDurationVariationActive INTEGER NOT NULL DEFAULT 0,
  ImmersionDurationVariationStart INTEGER NOT NULL DEFAULT 0,
  ImmersionDurationVariationValue INTEGER NOT NULL DEFAULT 0,
  ImmersionDurationVariationInterval INTEGER NOT NULL DEFAULT 0,
  VentilationDurationVariationActive INTEGER NOT NULL DEFAULT 0,
  VentilationDurationVariationStart INTEGER NOT NULL DEFAULT 0,
  VentilationDurationVariationValue INTEGER NOT NULL DEFAULT 0,
  VentilationDurationVariationInterval INTEGER NOT NULL DEFAULT 0,
  FastDrainageActive INTEGER NOT NULL DEFAULT 0,
  FastDrainageStart INTEGER NOT NULL DEFAULT 0,
  FastDrainageDuration INTEGER NOT NULL DEFAULT 0,
  FastDrainagePressure REAL NOT NULL DEFAULT 0,
  PostLAFImmersionActive INTEGER NOT NULL DEFAULT 0,
  ExtraInformation TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS ControlPoint (
  Id INTEGER PRIMARY KEY,
  Active INTEGER NOT NULL DEFAULT 0,
  Name TEXT NOT NULL DEFAULT '',
  DOAddressImmersionId INTEGER NOT NULL DEFAULT 1,
  DOAddressVentilationId INTEGER NOT NULL DEFAULT 1,
  RunCondition1Id INTEGER NOT NULL DEFAULT 1,
  RunCondition2Id INTEGER NOT NULL DEFAULT 1,
  RunCondition3Id INTEGER NOT NULL DEFAULT 1,
  RunCondition4Id INTEGER NOT NULL DEFAULT 1,
  RunCondition5Id INTEGER NOT NULL DEFAULT 1,
  ManualImmersion INTEGER NOT NULL DEFAULT 0,
  ManualVentilation INTEGER NOT NULL DEFAULT 0,
  ExtraInformation TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS LightCondition (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Active1 INTEGER NOT NULL DEFAULT 0,
  Active2 INTEGER NOT NULL DEFAULT 0,
  Active3 INTEGER NOT NULL DEFAULT 0,
  OnHour1 INTEGER NOT NULL DEFAULT 0,
  OnHour2 INTEGER NOT NULL DEFAULT 0,
  OnHour3 INTEGER NOT NULL DEFAULT 0,
  OnMinute1 INTEGER NOT NULL DEFAULT 0,
  OnMinute2 INTEGER NOT NULL DEFAULT 0,
  OnMinute3 INTEGER NOT NULL DEFAULT 0,
  OffHour1 INTEGER NOT NULL DEFAULT 0,
  OffHour2 INTEGER NOT NULL DEFAULT 0,
  OffHour3 INTEGER NOT NULL DEFAULT 0,
  OffMinute1 INTEGER NOT NULL DEFAULT 0,
  OffMinute2 INTEGER NOT NULL DEFAULT 0,
  OffMinute3 INTEGER NOT NULL DEFAULT 0,
  ExtraInformation TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS LightPoint (
  Id INTEGER PRIMARY KEY,
  Active INTEGER NOT NULL DEFAULT 0,
  Name TEXT NOT NULL DEFAULT '',
  LightConditionId INTEGER NOT NULL DEFAULT 1,
  DOAddressId INTEGER NOT NULL DEFAULT 1,
  ExtraInformation TEXT NOT NULL DEFAULT ''
);

-- MinValue, MaxValue: bar at output 0 and at full scale.
CREATE TABLE IF NOT EXISTS PressureController (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Active INTEGER NOT NULL DEFAULT 0,
  AOAddressId INTEGER NOT NULL DEFAULT 1,
  MinValue REAL NOT NULL DEFAULT 0,
  MaxValue REAL NOT NULL DEFAULT 0
);

-- One row, Id 1. TimeZone is used by the web pages only.
CREATE TABLE IF NOT EXISTS GlobalParameters (
  Id INTEGER PRIMARY KEY,
  PostLAFImmersionStart INTEGER NOT NULL DEFAULT 0,
  PostLAFImmersionDuration INTEGER NOT NULL DEFAULT 0,
  PostLAFImmersionPressure REAL NOT NULL DEFAULT 0,
  MaximumSimultaneousValves INTEGER NOT NULL DEFAULT 1,
  TimeZone TEXT NOT NULL DEFAULT '+00:00'
);

CREATE TABLE IF NOT EXISTS TSensor (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  AIAddressId INTEGER NOT NULL DEFAULT 1,
  MinValue REAL NOT NULL DEFAULT 0,
  MaxValue REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS RVSensor (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  AIAddressId INTEGER NOT NULL DEFAULT 1,
  MinValue REAL NOT NULL DEFAULT 0,
  MaxValue REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS Room (
  Id INTEGER PRIMARY KEY,
  Name TEXT NOT NULL DEFAULT '',
  Active INTEGER NOT NULL DEFAULT 0,
  Length REAL NOT NULL DEFAULT 0,
  Width REAL NOT NULL DEFAULT 0,
  TSensorId INTEGER NOT NULL DEFAULT 1,
  RVSensorId INTEGER NOT NULL DEFAULT 1
);

-- Orientation: 1 horizontal, 0 vertical.
CREATE TABLE IF NOT EXISTS Rack (
  Id INTEGER PRIMARY KEY,
  RoomId INTEGER NOT NULL DEFAULT 1,
  Name TEXT NOT NULL DEFAULT '',
  PositionX REAL NOT NULL DEFAULT 0,
  PositionY REAL NOT NULL DEFAULT 0,
  Orientation INTEGER NOT NULL DEFAULT 1,
  Active INTEGER NOT NULL DEFAULT 0,
  Type TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS Shelf (
  Id INTEGER PRIMARY KEY,
  RackId INTEGER NOT NULL DEFAULT 1,
  Name TEXT NOT NULL DEFAULT '',
  Active INTEGER NOT NULL DEFAULT 0,
  LightPointId INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS "Row" (
  Id INTEGER PRIMARY KEY,
  ShelfId INTEGER NOT NULL DEFAULT 1,
  Name TEXT NOT NULL DEFAULT '',
  Active INTEGER NOT NULL DEFAULT 0,
  ControlPointId INTEGER NOT NULL DEFAULT 1
);

-- Runtime settings: audit.retention_days (10..30, default 14) and
-- kbus.status_interval_s (0..3600 seconds, default 0 = off).
-- begin RuntimeSetting
CREATE TABLE IF NOT EXISTS RuntimeSetting (
  Key TEXT PRIMARY KEY NOT NULL,
  Value TEXT
);
-- end RuntimeSetting

-- Placeholder rows "Empty" (Id 1), all flags off, all references to 1.
INSERT OR IGNORE INTO DOAddress (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO AOAddress (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO AIAddress (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO RunCondition (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO ControlPoint (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO LightCondition (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO LightPoint (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO PressureController (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO GlobalParameters (Id) VALUES (1);
INSERT OR IGNORE INTO TSensor (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO RVSensor (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO Room (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO Rack (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO Shelf (Id, Name) VALUES (1, 'Empty');
INSERT OR IGNORE INTO "Row" (Id, Name) VALUES (1, 'Empty');

COMMIT;
