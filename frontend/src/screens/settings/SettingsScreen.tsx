// The settings screen: versions and updates, the three preferences with the notification widget,
// and the ways to help.

import type { ComponentChildren } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { BrandHeader } from '../../ui/Brand';
import { Icon } from '../../ui/Icon';
import { useSource } from '../../ui/use-source';
import { UpdateNoticeStack } from '../self-update/UpdateNoticeStack';
import {
  coreKindLabel,
  coreRowState,
  desktopRowState,
  notificationSettingsOffered,
  permissionNote,
  relativeCheckTime,
  versionDiffers,
  type SettingsOverview,
  type UpdateRowState,
} from './overview';
import { SettingsPage, type SettingsScreenModel } from './settings-model';
import './settings.css';

/** A page that lives while the screen is open: loads on open and on every window focus. */
export function useSettingsPage(model: SettingsScreenModel): SettingsPage {
  const page = useMemo(() => new SettingsPage(model.api), [model]);
  useSource(page);
  useEffect(() => {
    void page.load();
    const stop = model.onFocus(() => void page.load());
    return () => {
      stop();
      page.dispose();
    };
  }, [page, model]);
  return page;
}

/** The Desktop update notice may stand below the page. */
export type SettingsScreenProps = { model: SettingsScreenModel & { desktopNotice?: ComponentChildren } };

export function SettingsScreen({ model }: SettingsScreenProps) {
  const page = useSettingsPage(model);
  if (page.loadFailed) {
    return (
      <main class="onboarding-shell shell-page">
        <BrandHeader />
        <section class="onboarding-card shell-settings-card" role="alert">
          <h1>Settings are not available right now</h1>
          <p>Orvel Tavren Desktop could not read its settings. Try again in a moment.</p>
          <div class="onboarding-actions shell-page-actions">
            <button type="button" class="secondary-button" onClick={model.back}>
              Back
            </button>
            <button type="button" class="primary-button" onClick={() => void page.load()}>
              <Icon name="refresh" />
              Try again
            </button>
          </div>
        </section>
      </main>
    );
  }
  const overview = page.overview;
  if (!overview) {
    return (
      <main class="onboarding-shell shell-page">
        <BrandHeader />
        <section class="onboarding-card shell-settings-card" role="status" aria-busy="true">
          <h1>Settings</h1>
          <p>Loading…</p>
        </section>
      </main>
    );
  }
  return (
    <main class="onboarding-shell shell-page">
      <section class="onboarding-card shell-settings-card">
        <header class="shell-page-header">
          <button type="button" class="text-button shell-back-button" onClick={model.back}>
            ← Back
          </button>
          <h1>Settings</h1>
          <p>Versions, updates, and how this window behaves.</p>
        </header>
        <UpdatesGroup page={page} overview={overview} />
        <GeneralGroup page={page} overview={overview} />
        <section class="shell-settings-group">
          <h2>Help</h2>
          <div class="shell-help-actions">
            <button type="button" class="secondary-button" onClick={model.openDiagnostics}>
              <Icon name="diagnostics" />
              Open diagnostics
            </button>
            <ShowLogsButton page={page} />
            <ReportIssueButton page={page} />
          </div>
        </section>
      </section>
      {model.desktopNotice ? <UpdateNoticeStack>{model.desktopNotice}</UpdateNoticeStack> : null}
    </main>
  );
}

function UpdatesGroup({ page, overview }: { page: SettingsPage; overview: SettingsOverview }) {
  const desktop = overview.desktopUpdate;
  const core = overview.coreUpdate;
  const coreVersionText = overview.coreVersion ?? 'Not available';
  const coreDetail =
    core.status === 'packaged'
      ? core.message
      : `Version ${coreVersionText}${overview.coreChannelFollowsPreference ? '' : ` · ${coreKindLabel(overview.coreKind)}`}`;
  const coreState = coreRowState(core, overview.coreVersion);
  return (
    <section class="shell-settings-group">
      <h2>Updates</h2>
      <UpdateRow
        title="Desktop app"
        detail={`Version ${overview.appVersion}`}
        current={overview.appVersion}
        latest={desktop.latestVersion}
        checkedAt={desktop.checkedAt}
        state={desktopRowState(desktop)}
        onReleaseNotes={() => void page.openDesktopReleaseNotes()}
        action={
          desktop.phase === 'ready'
            ? { label: 'Restart to finish', busy: page.restarting, run: () => void page.restartToFinish() }
            : undefined
        }
      />
      <UpdateRow
        title="Tavren CLI"
        detail={coreDetail}
        current={overview.coreVersion}
        latest={core.latestVersion}
        checkedAt={core.lastCheckedAt}
        state={coreState}
        onReleaseNotes={() => void page.openCoreReleaseNotes()}
        action={
          coreState.tone === 'action'
            ? { label: 'Install update', busy: page.startingCoreUpdate, run: () => void page.installCoreUpdate() }
            : undefined
        }
      />
      <div class="setting-row">
        <div>
          <strong>Update frequency</strong>
          <small>
            {overview.coreChannelFollowsPreference
              ? 'Early access installs preview releases before everyone else. Recommended is the most stable choice.'
              : 'Applies to this app. Your Tavren CLI is installed separately and updates itself.'}
          </small>
        </div>
        <select
          aria-label="Update frequency"
          value={overview.preferences.updateChannel}
          disabled={page.saving}
          onChange={(event) => page.setChannel((event.currentTarget as HTMLSelectElement).value)}
        >
          <option value="stable">Recommended</option>
          <option value="beta">Early access</option>
        </select>
      </div>
      <div class="shell-check-row">
        <CheckForUpdatesButton page={page} />
        <span class="shell-feedback" aria-live="polite">
          {page.feedback}
        </span>
      </div>
    </section>
  );
}

interface RowAction {
  label: string;
  busy: boolean;
  run: () => void;
}

const BADGE_ICONS: Record<string, string> = { busy: 'refresh', ok: 'check', error: 'warning', action: 'refresh' };

function UpdateRow(props: {
  title: string;
  detail: string;
  current: string | null | undefined;
  latest: string | null | undefined;
  checkedAt: string | null | undefined;
  state: UpdateRowState;
  onReleaseNotes: () => void;
  action?: RowAction;
}) {
  const { state } = props;
  const latestText = versionDiffers(props.latest, props.current) ? `Latest version ${props.latest} · ` : '';
  const icon = BADGE_ICONS[state.tone];
  return (
    <div class="update-row">
      <div class="update-row-copy">
        <strong>{props.title}</strong>
        <span>{props.detail}</span>
        <span class="update-row-meta">
          {`${latestText}Last checked ${relativeCheckTime(props.checkedAt, Date.now())}`}
        </span>
      </div>
      <div class="update-row-side">
        <span class={`update-state ${state.tone}`} role="status">
          {icon ? (
            <Icon name={icon} class={state.tone === 'busy' ? 'spin' : undefined} />
          ) : (
            <span class="update-state-dot" />
          )}
          {state.label}
        </span>
        {state.releaseNotes || props.action ? (
          <div class="update-row-actions">
            {state.releaseNotes ? (
              <button type="button" class="text-button" onClick={props.onReleaseNotes}>
                {state.releaseNotesLabel ?? "What's new"}
              </button>
            ) : null}
            {props.action ? (
              <button
                type="button"
                class="secondary-button compact"
                disabled={props.action.busy}
                onClick={props.action.run}
              >
                {props.action.busy ? 'Working…' : props.action.label}
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}

const TOGGLE_TEXTS = {
  launchAtLogin: ['Start when you sign in', 'Open Orvel Tavren automatically after you sign in to this computer.'],
  notifications: ['Notifications', 'Request notifications when local approvals or protection need attention.'],
  hideOnClose: [
    'Keep running when the window closes',
    'Closing the window hides Desktop. The tray shows the last checked Core status; use Quit Orvel Tavren to exit Desktop.',
  ],
} as const;

function Toggle({ page, name, checked }: { page: SettingsPage; name: keyof typeof TOGGLE_TEXTS; checked: boolean }) {
  const [label, hint] = TOGGLE_TEXTS[name];
  return (
    <label class="setting-row">
      <div>
        <strong>{label}</strong>
        <small>{hint}</small>
      </div>
      <input
        type="checkbox"
        role="switch"
        name={name}
        checked={checked}
        disabled={page.saving}
        onChange={(event) => page.setToggle(name, (event.currentTarget as HTMLInputElement).checked)}
      />
    </label>
  );
}

function GeneralGroup({ page, overview }: { page: SettingsPage; overview: SettingsOverview }) {
  const { preferences } = overview;
  return (
    <section class="shell-settings-group">
      <h2>General</h2>
      <Toggle page={page} name="launchAtLogin" checked={preferences.launchAtLogin} />
      <Toggle page={page} name="notifications" checked={preferences.notifications} />
      <NotificationWidget page={page} overview={overview} />
      <Toggle page={page} name="hideOnClose" checked={preferences.hideOnClose} />
    </section>
  );
}

function NotificationWidget({ page, overview }: { page: SettingsPage; overview: SettingsOverview }) {
  const permission = overview.notificationPermission;
  const notificationsOn = page.notificationsOn;
  const working = page.notificationWorking;
  return (
    <div class="shell-settings-note">
      <p>{permissionNote(permission)}</p>
      <div>
        {permission === 'not_requested' ? (
          <button
            type="button"
            class="button button-secondary"
            disabled={working || !notificationsOn}
            onClick={() => void page.runNotificationAction('request')}
          >
            Request notification permission
          </button>
        ) : null}
        {notificationSettingsOffered(overview.platform) ? (
          <button
            type="button"
            class="button button-secondary"
            disabled={working}
            onClick={() => void page.runNotificationAction('open')}
          >
            Open system notification settings
          </button>
        ) : null}
        <button
          type="button"
          class="button button-secondary"
          disabled={working || !notificationsOn || permission === 'unavailable'}
          onClick={() => void page.runNotificationAction('test')}
        >
          {working ? 'Working…' : 'Send test notification'}
        </button>
      </div>
      <p>
        Notification actions depend on your desktop. The authenticated inbox is always available from the Orvel Tavren
        tray.
      </p>
      {page.notificationMessage ? <p role="status">{page.notificationMessage}</p> : null}
    </div>
  );
}

/** What the help buttons that both screens show need of their page. */
interface HelpPage {
  checking: boolean;
  openingLogs: boolean;
  checkForUpdates(): Promise<void>;
  showLogsFolder(): Promise<void>;
  reportIssue(): Promise<void>;
}

export function CheckForUpdatesButton({ page }: { page: HelpPage }) {
  return (
    <button type="button" class="secondary-button" disabled={page.checking} onClick={() => void page.checkForUpdates()}>
      <Icon name="refresh" class={page.checking ? 'spin' : undefined} />
      {page.checking ? 'Checking…' : 'Check for updates now'}
    </button>
  );
}

export function ShowLogsButton({ page }: { page: HelpPage }) {
  return (
    <button type="button" class="secondary-button" disabled={page.openingLogs} onClick={() => void page.showLogsFolder()}>
      <Icon name="external" />
      {page.openingLogs ? 'Opening…' : 'Show logs folder'}
    </button>
  );
}

export function ReportIssueButton({ page }: { page: HelpPage }) {
  return (
    <button type="button" class="secondary-button" onClick={() => void page.reportIssue()}>
      <Icon name="external" />
      Report an issue
    </button>
  );
}
