// A transport whose commands answer from a table and whose events the test sends.

import type { EventHandler, Transport } from '../../src/bridge/transport';
import type { Deferred } from './deferred';

/**
 * Each command answers with its table entry: a Deferred's promise (answered by the test), the result
 * of a function (given the arguments; it may reject), or the value itself. Subscriptions hold at once.
 */
export function tableTransport(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const sent: Array<{ name: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<string, Set<EventHandler>>();
  const transport: Transport = {
    invoke: async (name, args) => {
      calls.push(name);
      sent.push({ name, args });
      const answer = answers[name];
      if (answer && typeof answer === 'object' && 'promise' in answer) return (answer as Deferred<unknown>).promise;
      if (typeof answer === 'function') return answer(args);
      return answer;
    },
    listen: async (event, handler) => {
      const set = handlers.get(event) ?? new Set<EventHandler>();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
  };
  return { transport, calls, sent, emit };
}
