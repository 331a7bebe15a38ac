// The page's current snapshot. Reads are shared while one is in flight, one mutation (the runtime
// repair or a user action) runs at a time, and a generation counter keeps a read that began before a
// mutation from overwriting what the mutation produced.

import { ChangeSource } from '../base/change-source';
import type { CommandResult, DesktopSnapshot } from '../bridge/types';
import { readCommandResult } from '../bridge/desktop-api';
import { checkingSnapshot, invalidReplySnapshot } from './page-snapshots';
import { isDesktopSnapshot } from './validation';

export const MUTATION_BUSY_MESSAGE = 'Another local Desktop action is still running.';
export const REPAIR_FAILED_MESSAGE = 'Desktop could not start its signed bundled Core repair operation.';
export const ACTION_FAILED_MESSAGE = 'The local Desktop action did not complete.';

export interface SnapshotStoreOperations {
  /** desktop_get_snapshot; never rejects. */
  fetchSnapshot: () => Promise<DesktopSnapshot>;
  /** desktop_repair_core_runtime. */
  repairRuntime: () => Promise<CommandResult>;
  /** Publishes a snapshot to the page. */
  applySnapshot: (snapshot: DesktopSnapshot) => void;
}

type MutationKind = 'repair' | 'action';

interface Mutation {
  kind: MutationKind;
  result: Promise<CommandResult>;
}

function laterTurn(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * A result as the page can use it: a malformed one counts as failed, and an attached snapshot that
 * fails the snapshot check is dropped so that nothing the page shows rests on it.
 */
function soundResult(value: unknown, kind: MutationKind): CommandResult {
  const result = readCommandResult(value, kind);
  if (result.snapshot !== undefined && !isDesktopSnapshot(result.snapshot)) delete result.snapshot;
  return result;
}

export class SnapshotStore {
  private current: DesktopSnapshot;
  private generation = 0;
  private readPromise: Promise<DesktopSnapshot> | null = null;
  private mutation: Mutation | null = null;

  constructor(private readonly operations: SnapshotStoreOperations, now: number = Date.now()) {
    this.current = checkingSnapshot(now);
  }

  get snapshot(): DesktopSnapshot {
    return this.current;
  }

  /** Gives a snapshot; never rejects. During a mutation it waits for it and fetches nothing. */
  async refresh(): Promise<DesktopSnapshot> {
    const mutation = this.mutation;
    if (mutation) {
      await mutation.result;
      return this.current;
    }
    return this.read();
  }

  /** Gives the repair's result; never rejects. Callers during a repair share that repair. */
  repairRuntime(): Promise<CommandResult> {
    if (this.mutation?.kind === 'repair') return this.mutation.result;
    return this.mutate('repair', () => this.operations.repairRuntime(), false);
  }

  /** Runs a user action as the one mutation; never rejects. */
  completeAction(action: () => Promise<CommandResult>, refreshAfter = true): Promise<CommandResult> {
    return this.mutate('action', action, refreshAfter);
  }

  apply(snapshot: DesktopSnapshot): void {
    this.current = snapshot;
    this.operations.applySnapshot(snapshot);
  }

  read(): Promise<DesktopSnapshot> {
    if (this.readPromise) return this.readPromise;
    const generation = this.generation;
    let pending: Promise<DesktopSnapshot> | null = null;
    pending = (async () => {
      try {
        await laterTurn();
        if (this.generation === generation) {
          let snapshot: DesktopSnapshot;
          try {
            snapshot = await this.operations.fetchSnapshot();
          } catch {
            snapshot = invalidReplySnapshot();
          }
          if (this.generation === generation) this.apply(snapshot);
        }
        return this.current;
      } finally {
        if (this.readPromise === pending) this.readPromise = null;
      }
    })();
    this.readPromise = pending;
    return pending;
  }

  mutate(kind: MutationKind, operation: () => Promise<unknown>, refreshAfter: boolean): Promise<CommandResult> {
    if (this.mutation) return Promise.resolve({ ok: false, message: MUTATION_BUSY_MESSAGE });
    this.generation += 1;
    this.readPromise = null;
    let mutation: Mutation | null = null;
    mutation = {
      kind,
      result: (async () => {
        let result: CommandResult;
        try {
          await laterTurn();
          result = soundResult(await operation(), kind);
        } catch {
          result = { ok: false, message: kind === 'repair' ? REPAIR_FAILED_MESSAGE : ACTION_FAILED_MESSAGE };
        }
        try {
          if (result.snapshot !== undefined) this.apply(result.snapshot);
          else if (refreshAfter) await this.read();
        } finally {
          if (this.mutation === mutation) this.mutation = null;
        }
        return result;
      })(),
    };
    this.mutation = mutation;
    return mutation.result;
  }
}

export interface CompleteActionOptions {
  refreshAfter?: boolean;
  noticeOnSuccess?: boolean;
}

export interface NoticeRecord {
  ok: boolean;
  message: string;
}

/** The page-wide snapshot state that the application frame holds: the snapshot and the notice. */
export class SnapshotState extends ChangeSource {
  readonly store: SnapshotStore;
  private noticeValue: NoticeRecord | null = null;

  constructor(operations: Omit<SnapshotStoreOperations, 'applySnapshot'>, now: number = Date.now()) {
    super();
    this.store = new SnapshotStore({ ...operations, applySnapshot: () => this.changed() }, now);
  }

  get snapshot(): DesktopSnapshot {
    return this.store.snapshot;
  }

  get notice(): NoticeRecord | null {
    return this.noticeValue;
  }

  setNotice(notice: NoticeRecord | null): void {
    this.noticeValue = notice;
    this.changed();
  }

  refresh(): Promise<DesktopSnapshot> {
    return this.store.refresh();
  }

  repairRuntime(): Promise<CommandResult> {
    return this.store.repairRuntime();
  }

  async completeAction(
    action: () => Promise<CommandResult>,
    options: CompleteActionOptions = {},
  ): Promise<CommandResult> {
    const result = await this.store.completeAction(action, options.refreshAfter !== false);
    if (result.ok && options.noticeOnSuccess === false) return result;
    if (result.message.trim() !== '') this.setNotice({ ok: result.ok, message: result.message });
    return result;
  }
}
