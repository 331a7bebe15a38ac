import { BrandHeader, SettingsShortcut } from '../../ui/Brand';
import { formatElapsed, formatSecondsSpent, readableStatus } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { Notice } from '../../ui/Notice';
import '../../ui/startup-card.css';
import type { RecoveryScreenModel } from './recovery-model';
import './recovery.css';

export function RecoveryScreen({ model }: { model: RecoveryScreenModel }) {
  const { outcome, snapshot, openingBrowser, revealingLog } = model;
  if (!outcome) return null;
  const busy = openingBrowser || revealingLog;
  return (
    // The room below the card is always kept: a notice that comes or goes moves nothing.
    <div class="onboarding-shell has-floating-notice" role="alert">
      <SettingsShortcut onOpenSettings={model.openSettings} />
      <BrandHeader />
      <section class="onboarding-card startup-card startup-recovery-card">
        <div class="onboarding-art startup-art danger">
          <Icon name="warning" />
        </div>
        <h1>Orvel Tavren could not finish starting</h1>
        <p>{outcome.message}</p>
        <p class="startup-terminal-note">
          {'Still trying in the background. '}
          {formatElapsed(model.elapsedMs)}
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
            <dd>{formatSecondsSpent(model.elapsedMs)}</dd>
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
          <button type="button" class="secondary-button" disabled={busy} onClick={model.showLocalLog}>
            {revealingLog ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
            {revealingLog ? 'Opening log…' : 'Show local log'}
          </button>
          <button type="button" class="secondary-button" disabled={busy} onClick={model.openDashboardInBrowser}>
            {openingBrowser ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
            {openingBrowser ? 'Opening browser…' : 'Open dashboard in browser'}
          </button>
          {model.retryOffered ? (
            <button type="button" class="primary-button" disabled={busy} onClick={model.tryAgain}>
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
      <Notice notice={model.notice} onClose={model.closeNotice} />
      {model.desktopNotice}
    </div>
  );
}
