// What the diagnostics screen shows and the actions it offers: the Core's built-in checks, a manual
// update check, the logs folder, the issue page, and a plain-text summary for support.

import { ChangeSource } from '../../base/change-source';
import type { DesktopApi } from '../../bridge/desktop-api';
import type { CommandResult, ShellView } from '../../bridge/types';
import { checkSummary, coreKindLabel, isPolicyObservation, isSettingsOverview, type SettingsOverview } from '../settings/overview';
import { revealLogsFolder, runUpdateChecks } from '../settings/settings-model';

export type DiagnosticsApi = Pick<
  DesktopApi,
  | 'getSettingsOverview'
  | 'runDiagnostics'
  | 'checkSelfUpdate'
  | 'discoverCoreUpdate'
  | 'revealDiagnosticLog'
  | 'openIssuePage'
>;

/** Writes plain text to the system clipboard. */
export type ClipboardWrite = (text: string) => Promise<void>;

export interface DiagnosticsScreenModel {
  /** Back to settings, not to the start-up view. */
  back(): void;
  api: DiagnosticsApi;
  writeClipboard: ClipboardWrite;
}

export function diagnosticsScreenModel(
  showView: (view: ShellView) => void,
  api: DiagnosticsApi,
  writeClipboard: ClipboardWrite = (text) => navigator.clipboard.writeText(text),
): DiagnosticsScreenModel {
  return { back: () => showView('settings'), api, writeClipboard };
}

export const CHECKS_DID_NOT_FINISH = 'The checks did not finish. Try again in a moment.';

export function channelLabel(channel: string | null | undefined): string {
  if (channel === 'stable') return 'Stable';
  if (channel === 'beta' || channel === 'alpha') return 'Beta';
  return 'Unknown';
}

/** The summary for a support request: lines joined by a line feed, none at the end. */
export function diagnosticsSummary(overview: SettingsOverview): string {
  const line = (label: string, value: string | null | undefined) => `${label}: ${value ? value : 'Not available'}`;
  const lines = [
    'Orvel Tavren Desktop diagnostics',
    line('App version', overview.appVersion),
    line('App channel', channelLabel(overview.desktopChannel)),
    line('Tavren CLI version', overview.coreVersion),
    line('Tavren CLI kind', coreKindLabel(overview.coreKind)),
    line('Tavren CLI channel', channelLabel(overview.coreChannel)),
    line('Platform', `${overview.platform} ${overview.architecture}`),
    line('Latest known app version', overview.desktopUpdate.latestVersion),
    line('Latest known Tavren CLI version', overview.coreUpdate.latestVersion),
    line('Last app update check', overview.desktopUpdate.checkedAt),
    line('Last Tavren CLI update check', overview.coreUpdate.lastCheckedAt),
    line('Support code', overview.lastSupportCode),
  ];
  const observation = overview.policyObservation;
  if (isPolicyObservation(observation)) {
    lines.push(
      `Core observation contract: ${observation.contractVersion}`,
      `Core observation age: ${observation.sampleAgeSeconds === null ? 'unknown' : `${observation.sampleAgeSeconds} seconds`}`,
      `Live status contract: ${observation.liveStatusSupported ? 'supported' : 'startup sample only'}`,
      `Runtime state in sample: ${observation.runtimeState}`,
      `Local protection in sample: ${observation.protectionState}`,
      `Cloud state in sample: ${observation.cloudState}`,
      `Received policy evidence in sample: ${observation.receivedEvidence}`,
      `Applied policy evidence in sample: ${observation.appliedEvidence}`,
    );
  } else {
    lines.push('Core observation: unavailable');
  }
  return lines.join('\n');
}

export class DiagnosticsPage extends ChangeSource {
  overview: SettingsOverview | null = null;
  result: CommandResult | null = null;
  running = false;
  checking = false;
  openingLogs = false;
  feedback = '';
  private disposed = false;

  constructor(
    private readonly api: DiagnosticsApi,
    private readonly writeClipboard: ClipboardWrite,
  ) {
    super();
  }

  dispose(): void {
    this.disposed = true;
    this.dropListeners();
  }

  private update(change: () => void): void {
    if (this.disposed) return;
    change();
    this.changed();
  }

  /** Reads the overview; a failure keeps what was there. */
  async load(): Promise<void> {
    try {
      const overview = await this.api.getSettingsOverview(isSettingsOverview);
      this.update(() => (this.overview = overview));
    } catch {
      // Without an overview the summary cannot be copied; nothing else shows the failure.
    }
  }

  async runChecks(): Promise<void> {
    if (this.running) return;
    this.update(() => {
      this.running = true;
      this.result = null;
    });
    let result: CommandResult;
    try {
      const reply = await this.api.runDiagnostics();
      result = { ok: reply.ok, message: reply.message };
    } catch {
      result = { ok: false, message: CHECKS_DID_NOT_FINISH };
    }
    this.update(() => {
      this.result = result;
      this.running = false;
    });
  }

  async checkForUpdates(): Promise<void> {
    if (this.checking) return;
    this.update(() => {
      this.checking = true;
      this.feedback = 'Checking for updates…';
    });
    const [desktop, core] = await runUpdateChecks(this.api);
    await this.load();
    this.update(() => {
      this.checking = false;
      this.feedback = checkSummary(desktop, core);
    });
  }

  async showLogsFolder(): Promise<void> {
    if (this.openingLogs) return;
    this.update(() => (this.openingLogs = true));
    const failure = await revealLogsFolder(this.api);
    this.update(() => {
      if (failure !== null) this.feedback = failure;
      this.openingLogs = false;
    });
  }

  async copySummary(): Promise<void> {
    const overview = this.overview;
    if (!overview) return;
    try {
      await this.writeClipboard(diagnosticsSummary(overview));
      this.update(() => (this.feedback = 'Summary copied. It only contains version and platform facts.'));
    } catch {
      this.update(() => (this.feedback = 'Copying did not work. Try again.'));
    }
  }

  async reportIssue(): Promise<void> {
    await this.api.openIssuePage().catch(() => undefined);
  }
}
