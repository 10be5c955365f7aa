import { describe, expect, it } from "vitest";
import { formatCount, formatOffset, formatSize, formatUptime, label, outcomeWord } from "../src/format";

describe("number formatting", () => {
  it.each<[unknown, string]>([
    [0, "0"],
    [17, "17"],
    [-1, "Unknown"],
    [undefined, "Unknown"],
    [null, "Unknown"],
    ["12", "Unknown"],
    [Number.NaN, "Unknown"],
  ])("count %j reads %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it.each<[unknown, string]>([
    [0, "0 KB"],
    [511, "0 KB"],
    [512, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1572864, "2 MB"],
    [8388607, "8 MB"],
    [5 * 1073741824, "5120 MB"],
    [-1, "Unknown"],
    [undefined, "Unknown"],
  ])("size %j reads %s", (n, text) => {
    expect(formatSize(n)).toBe(text);
  });

  it.each<[unknown, string]>([
    [0, ""],
    [undefined, ""],
    [-1, ""],
    [1, "1 seconds"],
    [119, "119 seconds"],
    [120, "2 minutes"],
    [7199, "119 minutes"],
    [7200, "2 hours"],
    [172799, "47 hours"],
    [172800, "2 days"],
    [1000000, "11 days"],
  ])("uptime %j reads %j", (n, text) => {
    expect(formatUptime(n)).toBe(text);
  });

  it.each<[number, string]>([
    [0, "0 s ahead of this PC"],
    [-45, "45 s behind this PC"],
    [119, "119 s ahead of this PC"],
    [-120, "2 min behind this PC"],
    [-5400, "90 min behind this PC"],
    [7199, "119 min ahead of this PC"],
    [7200, "2 h ahead of this PC"],
    [-86400, "24 h behind this PC"],
  ])("clock offset %d reads %s", (n, text) => {
    expect(formatOffset(n)).toBe(text);
  });
});

describe("label tables", () => {
  it.each<["webMode" | "tlsProfile" | "layout", string | undefined, string]>([
    ["webMode", "https", "HTTPS only"],
    ["webMode", "http+https", "HTTP and HTTPS"],
    ["webMode", "http", "HTTP only"],
    ["webMode", "off", "Off (local only)"],
    ["webMode", "unknown", "Unknown"],
    ["webMode", "ftp", "ftp"],
    ["webMode", undefined, ""],
    ["tlsProfile", "standard", "WAGO standard"],
    ["tlsProfile", "strong", "WAGO strong"],
    ["tlsProfile", "unknown", "Unknown"],
    ["tlsProfile", "toString", "toString"],
    ["layout", "unmodified", "WAGO original"],
    ["layout", "modified", "Modified"],
    ["layout", "unknown", "Not recognised"],
  ])("%s %j reads %j", (table, value, text) => {
    expect(label(table, value)).toBe(text);
  });

  it.each([
    ["success", "Done"],
    ["unchanged", "Nothing changed"],
    ["changed", "Changed, but check it"],
    ["restored", "Put back as it was"],
    ["restore_failed", "Needs attention"],
    ["exploded", "Result"],
    ["constructor", "Result"],
  ])("outcome %s is worded %s", (outcome, word) => {
    expect(outcomeWord(outcome)).toBe(word);
  });
});
