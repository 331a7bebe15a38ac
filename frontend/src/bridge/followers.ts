// Followers keep the page's copy of a native state: they subscribe to its event first and then read
// its getter once. An event that arrives while the getter is outstanding wins over the getter's answer.
// When the transport reports that events were lost, the follower reads its getter again, the same way.

import { ChangeSource } from '../base/change-source';
import type { DesktopApi } from './desktop-api';
import { normalizeShellView } from './desktop-api';
import type { Transport } from './transport';
import { isRecord, type DesktopUpdateStatus, type ShellView, type UpdateSessionState } from './types';

export const SHELL_VIEW_EVENT = 'desktop-shell-view';
export const UPDATE_SESSION_EVENT = 'desktop-update-session';
export const SELF_UPDATE_EVENT = 'desktop-self-update';

export function defaultUpdateSession(): UpdateSessionState {
  return {
    phase: 'idle',
    channel: 'stable',
    proofMethod: null,
    percent: 0,
    title: '',
    detail: '',
    currentVersion: null,
    latestVersion: null,
    product: 'cli',
    action: null,
    error: null,
  };
}

export function defaultSelfUpdate(): DesktopUpdateStatus {
  return {
    phase: 'idle',
    currentVersion: '',
    latestVersion: null,
    checkedAt: null,
    message: '',
    dismissed: false,
    percent: null,
  };
}

const VISIBLE_SESSION_PHASES = new Set(['preparing', 'awaiting_proof', 'updating', 'succeeded', 'failed']);

/** Whether an update session is on screen; payloads are not validated, so anything may arrive. */
export function isUpdateSessionVisible(session: unknown): boolean {
  return isRecord(session) && typeof session.phase === 'string' && VISIBLE_SESSION_PHASES.has(session.phase);
}

export interface FollowerOptions<T> {
  listen: Transport['listen'];
  event: string;
  get: () => Promise<unknown>;
  initial: () => T;
  normalize?: (payload: unknown) => T;
}

export class Follower<T> extends ChangeSource {
  private current: T;
  private isReady = false;
  // Raised by every event (and every local change); a getter's answer counts only when no event came
  // after the getter was asked.
  private eventCount = 0;
  private subscribed = false;
  private tornDown = false;
  private unsubscribe: (() => void) | null = null;
  private readonly normalize: (payload: unknown) => T;

  constructor(private readonly options: FollowerOptions<T>) {
    super();
    this.current = options.initial();
    this.normalize = options.normalize ?? ((payload) => payload as T);
  }

  get value(): T {
    return this.current;
  }

  get ready(): boolean {
    return this.isReady;
  }

  /** Subscribes, then reads the getter once. Called once per follower. */
  start(): void {
    let subscription: Promise<() => void>;
    try {
      subscription = this.options.listen(
        this.options.event,
        (payload) => this.onEvent(payload),
        () => this.onMissed(),
      );
    } catch {
      return;
    }
    subscription.then(
      (unsubscribe) => {
        if (this.tornDown) {
          unsubscribe();
          return;
        }
        this.unsubscribe = unsubscribe;
        this.subscribed = true;
        // Every event since the subscription began wins over this first answer.
        this.readGetter(0, () => this.options.initial());
      },
      // A failed subscription leaves the default value and the ready mark off.
      () => undefined,
    );
  }

  stop(): void {
    this.tornDown = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.dropListeners();
  }

  /** Replaces the value from the page's own side; a later getter answer does not undo it. */
  protected setLocally(value: T): void {
    this.eventCount += 1;
    this.update(value, this.isReady);
  }

  private onEvent(payload: unknown): void {
    if (this.tornDown) return;
    this.eventCount += 1;
    this.update(this.normalize(payload), true);
  }

  /** Events may have been lost: read the state again, as at the start. */
  private onMissed(): void {
    if (this.tornDown || !this.subscribed) return;
    // A failed second read knows nothing newer: the value stays.
    this.readGetter(this.eventCount, () => this.current);
  }

  private readGetter(eventsBefore: number, onFailure: () => T): void {
    let pending: Promise<unknown>;
    try {
      pending = this.options.get();
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(
      (value) => this.onGetter(eventsBefore, () => this.normalize(value)),
      () => this.onGetter(eventsBefore, onFailure),
    );
  }

  private onGetter(eventsBefore: number, value: () => T): void {
    if (this.tornDown) return;
    if (this.eventCount !== eventsBefore) {
      this.update(this.current, true);
      return;
    }
    this.update(value(), true);
  }

  private update(value: T, ready: boolean): void {
    const differs = value !== this.current || ready !== this.isReady;
    this.current = value;
    this.isReady = ready;
    if (differs) this.changed();
  }
}

/** Makes a follower and starts it: it subscribes to its event, then reads its getter once. */
export function subscribeThenGet<T>(options: FollowerOptions<T>): Follower<T> {
  const follower = new Follower(options);
  follower.start();
  return follower;
}

/** The current screen name; showing a view changes it at once and tells the native side. */
export class ShellViewFollower extends Follower<ShellView> {
  constructor(
    listen: Transport['listen'],
    private readonly api: Pick<DesktopApi, 'getShellView' | 'setShellView'>,
  ) {
    super({
      listen,
      event: SHELL_VIEW_EVENT,
      get: () => api.getShellView(),
      initial: () => 'startup',
      normalize: normalizeShellView,
    });
  }

  show(view: ShellView): void {
    this.setLocally(view);
    this.api.setShellView(view).catch(() => undefined);
  }
}

export class UpdateSessionFollower extends Follower<UpdateSessionState> {
  /** Takes the session a command answered with, as if it had arrived as an event. */
  take(session: UpdateSessionState): void {
    this.setLocally(session);
  }
}

export function createUpdateSessionFollower(api: Pick<DesktopApi, 'getUpdateSession'>, listen: Transport['listen']) {
  return new UpdateSessionFollower({
    listen,
    event: UPDATE_SESSION_EVENT,
    get: () => api.getUpdateSession(),
    initial: defaultUpdateSession,
  });
}

/** The Desktop self-update status; `take` keeps a status that a command answered with. */
export class SelfUpdateFollower extends Follower<DesktopUpdateStatus> {
  take(status: DesktopUpdateStatus): void {
    this.setLocally(status);
  }
}

export function createSelfUpdateFollower(api: Pick<DesktopApi, 'getSelfUpdate'>, listen: Transport['listen']) {
  return new SelfUpdateFollower({
    listen,
    event: SELF_UPDATE_EVENT,
    get: () => api.getSelfUpdate(),
    initial: defaultSelfUpdate,
  });
}
