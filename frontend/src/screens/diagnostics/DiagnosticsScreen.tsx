// The diagnostics screen: the Core's built-in checks and the ways to get help.

import type { ComponentChildren } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { BrandHeader } from '../../ui/Brand';
import { Icon } from '../../ui/Icon';
import { useSource } from '../../ui/use-source';
import { UpdateNoticeStack } from '../self-update/UpdateNoticeStack';
import { CheckForUpdatesButton, ReportIssueButton, ShowLogsButton } from '../settings/SettingsScreen';
import '../settings/settings.css';
import { DiagnosticsPage, type DiagnosticsScreenModel } from './diagnostics-model';

export function DiagnosticsScreen({ model }: { model: DiagnosticsScreenModel & { desktopNotice?: ComponentChildren } }) {
  const page = useMemo(() => new DiagnosticsPage(model.api, model.writeClipboard), [model]);
  useSource(page);
  useEffect(() => {
    void page.load();
    return () => page.dispose();
  }, [page]);
  const { result } = page;
  return (
    <main class="onboarding-shell shell-page">
      <BrandHeader />
      <section class="onboarding-card shell-settings-card">
        <header class="shell-page-header">
          <button type="button" class="text-button shell-back-button" onClick={model.back}>
            ← Back to settings
          </button>
          <h1>Diagnostics</h1>
          <p>Run the built-in checks to see if everything on this computer is healthy.</p>
        </header>
        <div class="shell-doctor-block">
          <button
            type="button"
            class="primary-button"
            disabled={page.running}
            onClick={() => void page.runChecks()}
          >
            {page.running ? <Icon name="refresh" class="spin" /> : <Icon name="diagnostics" />}
            {page.running ? 'Running checks…' : 'Run checks'}
          </button>
          <div aria-live="polite">
            {result ? (
              <div class={`shell-doctor-result ${result.ok ? 'pass' : 'fail'}`} role="status">
                <Icon name={result.ok ? 'check' : 'warning'} />
                <div>
                  <strong>{result.ok ? 'Everything looks healthy' : 'Something needs attention'}</strong>
                  <small>{result.message}</small>
                </div>
              </div>
            ) : null}
          </div>
        </div>
        <section class="shell-settings-group">
          <h2>More help</h2>
          <div class="shell-help-actions">
            <CheckForUpdatesButton page={page} />
            <ShowLogsButton page={page} />
            <button
              type="button"
              class="secondary-button"
              disabled={!page.overview}
              onClick={() => void page.copySummary()}
            >
              <Icon name="evidence" />
              Copy diagnostics summary
            </button>
            <ReportIssueButton page={page} />
          </div>
          <p class="shell-feedback" aria-live="polite">
            {page.feedback}
          </p>
          <p class="shell-privacy-note">
            The summary only includes version numbers, the update channel, your platform name, and the last support
            code. Logs stay on this computer and nothing is sent anywhere.
          </p>
        </section>
      </section>
      {model.desktopNotice ? <UpdateNoticeStack>{model.desktopNotice}</UpdateNoticeStack> : null}
    </main>
  );
}
