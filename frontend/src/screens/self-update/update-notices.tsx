// The self-update notices that the screens place: the Desktop update notice (after the recovery
// card, and in the notice stack of the settings and diagnostics screens) and the Core update notice
// (first in the start-up screen's stack). What each shows and when is decided here, from the
// self-update follower, the snapshot and the update session.

import type { ComponentChildren } from 'preact';
import { ChangeSource } from '../../base/change-source';
import type { DesktopApi } from '../../bridge/desktop-api';
import { mapErrorText } from '../../bridge/errors';
import { isUpdateSessionVisible, type SelfUpdateFollower } from '../../bridge/followers';
import type { DesktopSnapshot, DesktopUpdateStatus } from '../../bridge/types';
import { NoticeCard } from './NoticeCard';

export const CORE_UPDATE_FALLBACK = 'The update did not start. Try again.';

export interface UpdateNotices {
  /** The Desktop update notice, when it shows. */
  readonly desktop: ComponentChildren;
  /** The start-up screen's notices in their order, each only when it shows. */
  readonly startup: ComponentChildren[];
}

export interface UpdateNoticeParts {
  api: Pick<DesktopApi, 'applySelfUpdate' | 'dismissSelfUpdate' | 'beginVisibleCoreUpdate'>;
  selfUpdate: SelfUpdateFollower;
  snapshot: () => DesktopSnapshot;
  updateSession: () => unknown;
  setFailureNotice: (message: string | null) => void;
}

/** Whether the Desktop update notice shows for this status. */
export function desktopNoticeShows(status: DesktopUpdateStatus): boolean {
  return (status.phase === 'ready' || status.phase === 'installing') && !status.dismissed;
}

/** Whether the Core update notice's versions call for it (the page's own flags aside). */
export function coreNoticeWanted(snapshot: DesktopSnapshot): boolean {
  const update = snapshot.coreUpdate;
  if (!update || update.status === 'managed_externally') return false;
  const latest = update.latestVersion;
  if (typeof latest !== 'string' || latest === '') return false;
  const current = snapshot.coreVersion ? snapshot.coreVersion : update.currentVersion;
  // Any difference counts: the versions are not compared for order.
  return latest !== current;
}

/** A screen model that also carries the Desktop update notice (settings, diagnostics). */
export type WithDesktopNotice<M> = M & { readonly desktopNotice: ComponentChildren };
export function withDesktopNotice<M extends object>(model: M, notices: Pick<UpdateNotices, 'desktop'>): WithDesktopNotice<M> {
  return Object.defineProperty(model, 'desktopNotice', { get: () => notices.desktop, enumerable: true }) as WithDesktopNotice<M>;
}

/** The page's two Core notice flags, and the notices built from everything they depend on. */
export class UpdateNoticeModel extends ChangeSource implements UpdateNotices {
  private corePutOff = false;
  private coreStarting = false;
  // "Restart to update" or "Later" is on its way to the native side: one click, one action.
  private desktopActionRunning = false;

  constructor(private readonly parts: UpdateNoticeParts) {
    super();
  }

  get coreNoticeShows(): boolean {
    return !this.corePutOff && !isUpdateSessionVisible(this.parts.updateSession()) && coreNoticeWanted(this.parts.snapshot());
  }

  get desktop(): ComponentChildren {
    const status = this.parts.selfUpdate.value;
    if (!desktopNoticeShows(status)) return null;
    const busy = this.desktopActionRunning;
    const later = { label: 'Later', disabled: busy, onClick: () => void this.postpone() };
    if (status.phase === 'installing') {
      const percent = typeof status.percent === 'number' ? status.percent : null;
      return (
        <NoticeCard
          key="desktop"
          icon="refresh"
          spin
          title="Installing the update"
          body="Orvel Tavren restarts on its own when this finishes. You can keep this window open to watch progress."
          percent={percent}
          primary={{ label: percent === null ? 'Installing…' : `Installing… ${percent}%`, disabled: true }}
          secondary={{ ...later, disabled: true }}
        />
      );
    }
    const version = status.latestVersion;
    return (
      <NoticeCard
        key="desktop"
        icon="check"
        title="Update ready"
        body={`${version ? `Version ${version} is` : 'A new version is'} ready to install. Your protection keeps running until you restart.`}
        primary={{ label: 'Restart to update', disabled: busy, onClick: () => void this.restartToUpdate() }}
        secondary={later}
      />
    );
  }

  get core(): ComponentChildren {
    if (!this.coreNoticeShows) return null;
    return (
      <NoticeCard
        key="core"
        icon="refresh"
        title="A new version of Orvel Tavren is ready."
        body="Update now to get the latest fixes. Tavren CLI restarts on the new version; if that fails, the previous version comes back."
        primary={{
          label: this.coreStarting ? 'Starting…' : 'Update now',
          disabled: this.coreStarting,
          onClick: () => void this.updateCoreNow(),
        }}
        secondary={{ label: 'Not now', disabled: this.coreStarting, onClick: () => this.putOffCore() }}
      />
    );
  }

  get startup(): ComponentChildren[] {
    return [this.core, this.desktop].filter(Boolean);
  }

  restartToUpdate(): Promise<void> {
    return this.runDesktopAction(async () => {
      await this.parts.api.applySelfUpdate();
    });
  }

  postpone(): Promise<void> {
    return this.runDesktopAction(async () => {
      this.parts.selfUpdate.take(await this.parts.api.dismissSelfUpdate());
    });
  }

  // Runs one of the Desktop notice's actions unless one is already on its way; a failure changes
  // nothing on the page.
  private async runDesktopAction(action: () => Promise<void>): Promise<void> {
    if (this.desktopActionRunning) return;
    this.desktopActionRunning = true;
    this.changed();
    try {
      await action();
    } catch {
      // the notice stays as it was
    } finally {
      this.desktopActionRunning = false;
      this.changed();
    }
  }

  putOffCore(): void {
    this.corePutOff = true;
    this.changed();
  }

  async updateCoreNow(): Promise<void> {
    if (this.coreStarting) return;
    this.coreStarting = true;
    this.parts.setFailureNotice(null);
    this.changed();
    try {
      await this.parts.api.beginVisibleCoreUpdate();
    } catch (failure) {
      const text = mapErrorText(failure, CORE_UPDATE_FALLBACK);
      if (!text.toLowerCase().includes('already in progress')) this.parts.setFailureNotice(text);
    } finally {
      this.coreStarting = false;
      this.changed();
    }
  }
}
