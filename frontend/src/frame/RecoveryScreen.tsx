import type { ComponentChildren } from 'preact';
import type { DesktopSnapshot } from '../bridge/types';
import type { NoticeRecord } from '../snapshot/store';
import type { RecoveryOutcome } from '../startup/runner';
import { Icon } from '../theme/Icon';
import { BrandHeader, SettingsShortcut } from './Brand';
import { formatElapsed, formatSecondsSpent, readableStatus } from './format';
import { Notice, noticeShows } from './Notice';

export interface RecoveryScreenProps {
  outcome: RecoveryOutcome;
  snapshot: DesktopSnapshot;
  elapsedMs: number;
  retryOffered: boolean;
  openingBrowser: boolean;
  revealingLog: boolean;
  notice: NoticeRecord | null;
  /** The Desktop update notice, when it shows. */
  desktopNotice: ComponentChildren;
  onShowLog: () => void;
  onOpenBrowser: () => void;
  onTryAgain: () => void;
  onCloseNotice: () => void;
  onOpenSettings: () => void;
}

export function RecoveryScreen(props: RecoveryScreenProps) {
  const { outcome, snapshot, openingBrowser, revealingLog } = props;
  const busy = openingBrowser || revealingLog;
  const floating = noticeShows(props.notice) || Boolean(props.desktopNotice);
  return (
    <div class={floating ? 'onboarding-shell has-floating-notice' : 'onboarding-shell'} role="alert">
      <SettingsShortcut onOpenSettings={props.onOpenSettings} />
      <BrandHeader />
      <section class="onboarding-card startup-card startup-recovery-card">
        <div class="onboarding-art startup-art danger">
          <Icon name="warning" />
        </div>
        <h1>Orvel Tavren could not finish starting</h1>
        <p>{outcome.message}</p>
        <p class="startup-terminal-note">
          {'Still trying in the background. '}
          {formatElapsed(props.elapsedMs)}
          {
            ' elapsed. Orvel Tavren keeps watching and opens automatically if startup finishes. Recovery uses the built-in copy first, which can take a minute or two. A local log is saved if you need help.'
          }
        </p>
        <dl class="startup-diagnostics">
          <div>
            <dt>Support code</dt>
            <dd>{outcome.reason}</dd>
          </div>
          <div>
            <dt>Time spent</dt>
            <dd>{formatSecondsSpent(props.elapsedMs)}</dd>
          </div>
          <div>
            <dt>Status</dt>
            <dd>{readableStatus(snapshot.status)}</dd>
          </div>
          <div>
            <dt>Version</dt>
            <dd>{snapshot.coreVersion ?? 'Not available'}</dd>
          </div>
          <div>
            <dt>Latest message</dt>
            <dd>{snapshot.message}</dd>
          </div>
        </dl>
        <div class="startup-support-note">
          <strong>Need help?</strong>
          <span>Show the local log and send that file with the support code. It stays on this computer.</span>
        </div>
        <div class="onboarding-actions startup-actions">
          <button type="button" class="secondary-button" disabled={busy} onClick={props.onShowLog}>
            {revealingLog ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
            {revealingLog ? 'Opening log…' : 'Show local log'}
          </button>
          <button type="button" class="secondary-button" disabled={busy} onClick={props.onOpenBrowser}>
            {openingBrowser ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
            {openingBrowser ? 'Opening browser…' : 'Open dashboard in browser'}
          </button>
          {props.retryOffered ? (
            <button type="button" class="primary-button" disabled={busy} onClick={props.onTryAgain}>
              <Icon name="refresh" />
              Try again
            </button>
          ) : (
            <p class="startup-retry-exhausted">
              A retry is running or just finished. Wait half a minute before trying again so the current attempt can
              finish.
            </p>
          )}
        </div>
      </section>
      <Notice notice={props.notice} onClose={props.onCloseNotice} />
      {props.desktopNotice}
    </div>
  );
}
