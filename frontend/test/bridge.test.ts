import { describe, expect, it } from "vitest";
import { connect, EventStreamParser, tokenFromHash } from "../src/bridge";

const TOKEN = "ab".repeat(32);

describe("event stream parser", () => {
  it("joins events split across chunks and skips comments", () => {
    const p = new EventStreamParser();
    expect(p.push(": keep-alive\n\nevent: discovery:dev")).toEqual([]);
    expect(p.push('ice\ndata: {"host":"10.0.0.1",')).toEqual([]);
    expect(p.push('"status":"kelva"}\n\nevent: discovery:status\r\ndata: {"scanning":false}\r\n\r\n')).toEqual([
      { event: "discovery:device", data: '{"host":"10.0.0.1","status":"kelva"}' },
      { event: "discovery:status", data: '{"scanning":false}' },
    ]);
  });

  it("joins several data lines with line feeds", () => {
    const p = new EventStreamParser();
    expect(p.push("event: x\ndata: a\ndata: b\n\n")).toEqual([{ event: "x", data: "a\nb" }]);
  });
});

describe("bridge detection", () => {
  it.each([
    ["#token=" + TOKEN, TOKEN],
    ["#other=1&token=" + TOKEN, TOKEN],
    ["", ""],
    ["#token=", ""],
    ["#token=<script>", ""],
  ])("token from %s", (hash, token) => {
    expect(tokenFromHash(hash)).toBe(token);
  });

  it("finds no bridge outside both shells", () => {
    expect(connect({ location: { hash: "" }, fetch: (() => {}) as never })).toBeNull();
  });

  it("passes desktop calls through with their argument list and turns rejections into errors", async () => {
    const seen: unknown[] = [];
    const b = connect({
      kelva: {
        call: (name: string, args: unknown[]) => {
          seen.push([name, args]);
          return name === "Probe" ? Promise.resolve({ host: "h", status: "kelva" }) : Promise.reject("no such operation");
        },
        on: () => undefined,
      },
      location: { hash: "" },
      fetch: (() => {}) as never,
    })!;
    await expect(b.call("Probe", "h")).resolves.toEqual({ host: "h", status: "kelva" });
    await expect(b.call("Nope")).rejects.toThrow("no such operation");
    expect(seen).toEqual([
      ["Probe", ["h"]],
      ["Nope", []],
    ]);
  });
});

describe("browser shell bridge", () => {
  function fakeFetch(answers: Record<string, () => Response>) {
    const requests: { url: string; init: RequestInit }[] = [];
    const fn = async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      const make = answers[url];
      if (!make) throw new TypeError("network down");
      return make();
    };
    return { fn: fn as unknown as typeof fetch, requests };
  }

  it("posts the call with the token and maps result and error", async () => {
    let answer: unknown = { result: "" };
    const f = fakeFetch({ "/api/call": () => new Response(JSON.stringify(answer), { status: 200 }) });
    const b = connect({ location: { hash: "#token=" + TOKEN }, fetch: f.fn })!;
    await expect(b.call("StartUpdate", "10.0.0.1")).resolves.toBe("");
    expect(f.requests[0].init.method).toBe("POST");
    expect((f.requests[0].init.headers as Record<string, string>).Authorization).toBe("Bearer " + TOKEN);
    expect(JSON.parse(f.requests[0].init.body as string)).toEqual({ name: "StartUpdate", args: ["10.0.0.1"] });
    answer = { error: "unknown operation" };
    await expect(b.call("Nope")).rejects.toThrow("unknown operation");
  });

  it("reports a refused or unreadable answer as a failure", async () => {
    const f = fakeFetch({ "/api/call": () => new Response("<html>", { status: 401 }) });
    const b = connect({ location: { hash: "#token=" + TOKEN }, fetch: f.fn })!;
    await expect(b.call("Probe", "h")).rejects.toThrow(/HTTP 401/);
  });

  it("delivers stream events to the listeners of their channel", async () => {
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        const enc = new TextEncoder();
        c.enqueue(enc.encode('event: update:progress\ndata: {"step":"connect","state":"running"}\n\n'));
        c.enqueue(enc.encode('event: other\ndata: {}\n\nevent: update:progress\ndata: not json\n\n'));
        c.close();
      },
    });
    const f = fakeFetch({ "/api/events": () => new Response(body, { status: 200 }) });
    const b = connect({ location: { hash: "#token=" + TOKEN }, fetch: f.fn })!;
    const got: unknown[] = [];
    b.on("update:progress", (p) => got.push(p));
    await b.ready();
    await new Promise((r) => setTimeout(r, 20));
    expect(got).toEqual([{ step: "connect", state: "running" }]);
    expect((f.requests[0].init.headers as Record<string, string>).Authorization).toBe("Bearer " + TOKEN);
  });
});
