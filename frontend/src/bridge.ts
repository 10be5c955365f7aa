// The one adapter between the page and the program. The desktop window injects
// `window.kelva`; the browser shell serves the page on loopback and takes calls
// at /api/call and sends events on /api/events, both guarded by the token in
// the page address's fragment. Outside both there is no bridge at all.

export type Listener = (payload: unknown) => void;

export interface Bridge {
  // Calls a bound operation; resolves with its result, rejects with an Error
  // whose message is the program's text.
  call<T = unknown>(name: string, ...args: unknown[]): Promise<T>;
  // Adds a listener for one event channel.
  on(channel: string, fn: Listener): void;
  // Resolves once events sent from now on reach the listeners.
  ready(): Promise<void>;
}

interface InjectedBridge {
  call(name: string, args: unknown[]): Promise<unknown>;
  on(channel: string, fn: Listener): unknown;
}

type Win = {
  kelva?: InjectedBridge;
  location: { hash: string };
  fetch: typeof fetch;
};

export function tokenFromHash(hash: string): string {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const token = params.get("token") ?? "";
  return /^[0-9A-Za-z_-]{16,256}$/.test(token) ? token : "";
}

export function connect(win: Win = window as unknown as Win): Bridge | null {
  const injected = win.kelva;
  if (injected && typeof injected.call === "function" && typeof injected.on === "function") {
    return desktopBridge(injected);
  }
  const token = tokenFromHash(win.location.hash);
  if (token) return new WebBridge(token, win.fetch.bind(win));
  return null;
}

function desktopBridge(k: InjectedBridge): Bridge {
  return {
    call<T>(name: string, ...args: unknown[]): Promise<T> {
      return Promise.resolve(k.call(name, args)).then(
        (r) => r as T,
        (e: unknown) => Promise.reject(asError(e)),
      );
    },
    on(channel, fn) {
      k.on(channel, fn);
    },
    ready() {
      return Promise.resolve();
    },
  };
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  return new Error(typeof e === "string" ? e : String(e));
}

// One server-sent event as read from the stream.
export interface StreamEvent {
  event: string;
  data: string;
}

// Splits a text/event-stream body into events. Feed it chunks as they arrive;
// it returns the events completed by this chunk and keeps the rest.
export class EventStreamParser {
  private buffer = "";

  push(chunk: string): StreamEvent[] {
    this.buffer += chunk.replace(/\r\n?/g, "\n");
    const out: StreamEvent[] = [];
    let end: number;
    while ((end = this.buffer.indexOf("\n\n")) >= 0) {
      const block = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 2);
      let event = "message";
      const data: string[] = [];
      for (const line of block.split("\n")) {
        if (line === "" || line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") event = value;
        else if (field === "data") data.push(value);
      }
      if (data.length > 0) out.push({ event, data: data.join("\n") });
    }
    return out;
  }
}

const RECONNECT_MS = 1000;
// How long the page waits for the event stream to open before it goes on
// without it (a shell that holds back the response headers must not stop the
// page from starting).
const OPEN_WAIT_MS = 3000;

class WebBridge implements Bridge {
  private listeners = new Map<string, Listener[]>();
  private opened: Promise<void> | null = null;

  constructor(
    private token: string,
    private fetchFn: typeof fetch,
  ) {}

  async call<T>(name: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await this.fetchFn("/api/call", {
        method: "POST",
        headers: { Authorization: "Bearer " + this.token, "Content-Type": "application/json" },
        body: JSON.stringify({ name, args }),
      });
    } catch (e) {
      throw new Error("KELVA Updater did not answer: " + asError(e).message);
    }
    let body: { result?: unknown; error?: unknown };
    try {
      body = await res.json();
    } catch {
      throw new Error("KELVA Updater sent an unreadable answer (HTTP " + res.status + ").");
    }
    if (body && typeof body.error === "string") throw new Error(body.error);
    if (!res.ok) throw new Error("KELVA Updater refused the call (HTTP " + res.status + ").");
    return (body ? body.result : undefined) as T;
  }

  on(channel: string, fn: Listener): void {
    const list = this.listeners.get(channel) ?? [];
    list.push(fn);
    this.listeners.set(channel, list);
    if (!this.opened) this.opened = this.open();
  }

  ready(): Promise<void> {
    if (!this.opened) this.opened = this.open();
    return this.opened;
  }

  // Opens the event stream; resolves when the program has accepted it. The
  // stream is reopened after it drops; events sent meanwhile are lost.
  private open(): Promise<void> {
    return new Promise<void>((resolve) => {
      let first = true;
      setTimeout(() => {
        if (first) {
          first = false;
          resolve();
        }
      }, OPEN_WAIT_MS);
      const attempt = async (): Promise<void> => {
        try {
          const res = await this.fetchFn("/api/events", {
            headers: { Authorization: "Bearer " + this.token, Accept: "text/event-stream" },
            cache: "no-store",
          });
          if (!res.ok || !res.body) throw new Error("HTTP " + res.status);
          if (first) {
            first = false;
            resolve();
          }
          await this.read(res.body);
        } catch {
          // fall through to the retry below
        }
        if (first) {
          // Never opened: let the page go on without events rather than hang.
          first = false;
          resolve();
        }
        setTimeout(() => void attempt(), RECONNECT_MS);
      };
      void attempt();
    });
  }

  private async read(body: ReadableStream<Uint8Array>): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const parser = new EventStreamParser();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      for (const ev of parser.push(decoder.decode(value, { stream: true }))) this.dispatch(ev);
    }
  }

  private dispatch(ev: StreamEvent): void {
    const list = this.listeners.get(ev.event);
    if (!list) return;
    let payload: unknown;
    try {
      payload = JSON.parse(ev.data);
    } catch {
      return;
    }
    for (const fn of list) {
      try {
        fn(payload);
      } catch (e) {
        console.error("event handler for " + ev.event + " failed", e);
      }
    }
  }

  // Answers a dialog that the browser shell asked the page to show.
  answer(id: number, answer: string): Promise<void> {
    return this.fetchFn("/api/answer", {
      method: "POST",
      headers: { Authorization: "Bearer " + this.token, "Content-Type": "application/json" },
      body: JSON.stringify({ id, answer }),
    }).then(() => undefined);
  }
}

export function isWebBridge(b: Bridge): b is Bridge & { answer(id: number, answer: string): Promise<void> } {
  return b instanceof WebBridge;
}
