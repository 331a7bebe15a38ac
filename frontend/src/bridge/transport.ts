// The page's one road to native code: command calls and event subscriptions.
//
// The native transport speaks the protocol of docs/ipc-transport.md: a command is a POST on the
// page's own origin with its arguments in a header, events arrive by long-poll. The requests go out
// through XMLHttpRequest, since the desktop's web engine refuses fetch() on the application's own
// scheme. A test replaces the whole transport by setting window.__TAVREN_TRANSPORT__ before the
// page's script runs.

import { isRecord } from './types';

export type EventHandler = (payload: unknown) => void;
/** Told when events of the subscription may have been lost, so that the state they carry is read again. */
export type MissedHandler = () => void;

export interface Transport {
  /** Resolves with the command's answer; rejects with the native failure (a text) or an Error. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Resolves, once the subscription holds, with the operation that ends it. `missed` is told when
   * the page fell so far behind that the native side no longer held some events for it.
   */
  listen(event: string, handler: EventHandler, missed?: MissedHandler): Promise<() => void>;
}

declare global {
  interface Window {
    __TAVREN_TRANSPORT__?: Transport;
  }
}

const INVOKE_PATH = '/__ipc/invoke/';
const EVENTS_PATH = '/__ipc/events';
const ARGS_HEADER = 'X-Tavren-Args';
// Wait after a failed or suspiciously quick empty poll, so a broken native side costs no busy loop.
const EVENT_RETRY_DELAY_MS = 1_000;
const QUICK_EMPTY_POLL_MS = 250;

/** What the transport needs of an answer: its status and its JSON body. */
export interface ReplyLike {
  ok: boolean;
  status: number;
  json(): Promise<unknown>;
}
type FetchLike = (input: string, init: RequestInit) => Promise<ReplyLike>;

/** POST through XMLHttpRequest, shaped like the part of fetch() the transport uses. */
export function xhrRequest(input: string, init: RequestInit): Promise<ReplyLike> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    const signal = init.signal;
    if (signal?.aborted) {
      reject(new DOMException('aborted', 'AbortError'));
      return;
    }
    const onAbort = () => request.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    request.open(init.method ?? 'POST', input);
    for (const [name, value] of Object.entries((init.headers ?? {}) as Record<string, string>)) {
      request.setRequestHeader(name, value);
    }
    const done = () => signal?.removeEventListener('abort', onAbort);
    request.onload = () => {
      done();
      const text = request.responseText;
      resolve({
        ok: request.status >= 200 && request.status < 300,
        status: request.status,
        json: async () => JSON.parse(text) as unknown,
      });
    };
    request.onerror = () => {
      done();
      reject(new TypeError(`The desktop did not answer ${input}.`));
    };
    request.onabort = () => {
      done();
      reject(new DOMException('aborted', 'AbortError'));
    };
    request.send();
  });
}

/** Base64 (standard alphabet, padded) of the UTF-8 JSON text of the arguments. */
export function encodeArgs(args: Record<string, unknown>): string {
  const bytes = new TextEncoder().encode(JSON.stringify(args));
  let binary = '';
  const chunk = 0x8000;
  for (let offset = 0; offset < bytes.length; offset += chunk) {
    binary += String.fromCharCode(...bytes.subarray(offset, offset + chunk));
  }
  return btoa(binary);
}

async function postJson(fetchImpl: FetchLike, path: string, init: RequestInit): Promise<unknown> {
  const response = await fetchImpl(path, { method: 'POST', cache: 'no-store', credentials: 'same-origin', ...init });
  if (!response.ok) {
    throw new Error(`The desktop refused the request ${path} (HTTP ${response.status}).`);
  }
  return response.json();
}

function isCursor(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

interface PolledEvent {
  seq: number;
  event: string;
  payload: unknown;
}

function readPollReply(reply: unknown): { cursor: number; events: PolledEvent[] } {
  if (!isRecord(reply) || !isCursor(reply.cursor) || !Array.isArray(reply.events)) {
    throw new Error('The desktop sent a malformed event reply.');
  }
  const events: PolledEvent[] = [];
  for (const item of reply.events) {
    if (isRecord(item) && isCursor(item.seq) && typeof item.event === 'string') {
      events.push({ seq: item.seq, event: item.event, payload: item.payload });
    }
  }
  return { cursor: reply.cursor, events };
}

interface Subscription {
  handler: EventHandler;
  missed: MissedHandler | undefined;
}

/**
 * Whether a reply skips events: the native side numbers its events one by one, so a first new
 * event above the next number, or a cursor that moved with no new event listed, means that the
 * events in between were dropped before this page asked for them.
 */
export function skipsEvents(after: number, reply: { cursor: number; events: Array<{ seq: number }> }): boolean {
  const next = reply.events.find((item) => item.seq > after);
  return next ? next.seq > after + 1 : reply.cursor > after;
}

/** One long-poll loop shared by every subscription of the page; it runs while anyone listens. */
class EventPump {
  private readonly subscriptions = new Map<string, Set<Subscription>>();
  private cursor = 0;
  private running = false;
  private starting: Promise<void> | null = null;
  private stopController: AbortController | null = null;

  constructor(private readonly fetchImpl: FetchLike) {}

  async listen(event: string, handler: EventHandler, missed?: MissedHandler): Promise<() => void> {
    while (!this.running) await this.start();
    let set = this.subscriptions.get(event);
    if (!set) {
      set = new Set();
      this.subscriptions.set(event, set);
    }
    const subscription: Subscription = { handler, missed };
    set.add(subscription);
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      this.subscriptions.get(event)?.delete(subscription);
      if (this.subscriptionCount() === 0) this.stop();
    };
  }

  private subscriptionCount(): number {
    let count = 0;
    for (const set of this.subscriptions.values()) count += set.size;
    return count;
  }

  private start(): Promise<void> {
    if (!this.starting) {
      this.starting = (async () => {
        try {
          // The first call names the current cursor; earlier events are not replayed.
          const { cursor } = readPollReply(await postJson(this.fetchImpl, EVENTS_PATH, {}));
          this.cursor = cursor;
          this.running = true;
          this.stopController = new AbortController();
          void this.loop(this.stopController.signal);
        } finally {
          this.starting = null;
        }
      })();
    }
    return this.starting;
  }

  private stop(): void {
    this.running = false;
    this.stopController?.abort();
    this.stopController = null;
  }

  private async loop(signal: AbortSignal): Promise<void> {
    while (!signal.aborted) {
      const startedAt = Date.now();
      let delivered = 0;
      try {
        const reply = readPollReply(
          await postJson(this.fetchImpl, `${EVENTS_PATH}?after=${this.cursor}`, { signal }),
        );
        if (signal.aborted) return;
        const skipped = skipsEvents(this.cursor, reply);
        for (const item of reply.events) {
          if (item.seq <= this.cursor) continue;
          this.cursor = item.seq;
          this.deliver(item.event, item.payload);
          delivered += 1;
        }
        this.cursor = Math.max(this.cursor, reply.cursor);
        // After the events that did arrive, so that what is read again is newer than all of them.
        if (skipped) this.tellMissed();
      } catch {
        if (signal.aborted) return;
        await sleep(EVENT_RETRY_DELAY_MS);
        continue;
      }
      if (delivered === 0 && Date.now() - startedAt < QUICK_EMPTY_POLL_MS) await sleep(EVENT_RETRY_DELAY_MS);
    }
  }

  private deliver(event: string, payload: unknown): void {
    for (const { handler } of [...(this.subscriptions.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(`A handler of ${event} failed`, error);
      }
    }
  }

  private tellMissed(): void {
    for (const [event, set] of [...this.subscriptions]) {
      for (const { missed } of [...set]) {
        try {
          missed?.();
        } catch (error) {
          console.error(`A handler of missed ${event} events failed`, error);
        }
      }
    }
  }
}

export function createNativeTransport(fetchImpl: FetchLike = xhrRequest): Transport {
  const pump = new EventPump(fetchImpl);
  return {
    async invoke(name, args) {
      const reply = await postJson(fetchImpl, INVOKE_PATH + encodeURIComponent(name), {
        headers: { [ARGS_HEADER]: encodeArgs(args) },
      });
      if (isRecord(reply) && reply.ok === true) return reply.value === undefined ? null : reply.value;
      // The rejection is the native failure text as it stands, so callers can compare it verbatim.
      if (isRecord(reply) && reply.ok === false) throw reply.error;
      throw new Error(`The desktop sent a malformed reply to ${name}.`);
    },
    listen: (event, handler, missed) => pump.listen(event, handler, missed),
  };
}

function isTransport(value: unknown): value is Transport {
  return isRecord(value) && typeof value.invoke === 'function' && typeof value.listen === 'function';
}

/** The injected test transport when one is set, else the native one. */
export function resolveTransport(): Transport {
  const injected = typeof window === 'undefined' ? undefined : window.__TAVREN_TRANSPORT__;
  return isTransport(injected) ? injected : createNativeTransport();
}
