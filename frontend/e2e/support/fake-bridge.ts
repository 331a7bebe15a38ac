// A scripted stand-in for the desktop's native side, installed into the page by an init script
// before the page's own script runs. Each command answers from its list of replies in turn (the
// last one repeats); a reply may come after a delay, reject with a text, or never come. An entry
// "listen:<event>" with an error makes the subscription to that event fail.

export type Reply =
  | { value: unknown; delayMs?: number }
  | { error: unknown; delayMs?: number }
  | { hang: true };

export type Scenario = Record<string, Reply[]>;

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

declare global {
  interface Window {
    __tavrenBridge: {
      calls: RecordedCall[];
      scenario: Scenario;
      emit(event: string, payload: unknown): void;
      listening(): string[];
    };
  }
}

/** Runs in the page. Kept free of outer references: it is serialised into the init script. */
export function installFakeBridge(scenario: Scenario): void {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const counters = new Map<string, number>();
  const bridge = {
    calls: [] as RecordedCall[],
    scenario,
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listening() {
      return [...listeners.entries()].filter(([, set]) => set.size > 0).map(([event]) => event);
    },
  };
  const defaults: Scenario = {
    desktop_get_shell_view: [{ value: 'startup' }],
    desktop_get_update_session: [
      {
        value: {
          phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '',
          currentVersion: null, latestVersion: null, product: 'cli', action: null, error: null,
        },
      },
    ],
    desktop_get_self_update: [
      {
        value: {
          phase: 'idle', currentVersion: '3.0.96', latestVersion: null, checkedAt: null, message: '',
          dismissed: false, percent: null,
        },
      },
    ],
    desktop_set_shell_view: [{ value: null }],
    desktop_record_startup_outcome: [{ value: { ok: true, message: 'Startup outcome recorded locally.' } }],
  };
  window.__tavrenBridge = bridge;
  window.__TAVREN_TRANSPORT__ = {
    invoke(name, args) {
      bridge.calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      const replies = bridge.scenario[name] ?? defaults[name];
      if (!replies || replies.length === 0) return Promise.reject(`Command ${name} not found`);
      const index = counters.get(name) ?? 0;
      counters.set(name, index + 1);
      const reply = replies[Math.min(index, replies.length - 1)]!;
      if ('hang' in reply) return new Promise(() => undefined);
      return new Promise((resolve, reject) => {
        const answer = () => ('error' in reply ? reject(reply.error) : resolve(JSON.parse(JSON.stringify(reply.value))));
        if (reply.delayMs) setTimeout(answer, reply.delayMs);
        else answer();
      });
    },
    listen(event, handler) {
      const refusal = bridge.scenario[`listen:${event}`]?.[0];
      if (refusal && 'error' in refusal) return Promise.reject(refusal.error);
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return Promise.resolve(() => set!.delete(handler));
    },
  };
}
