import type { ComponentChildren } from 'preact';
import type { NoticeRecord } from '../snapshot/store';
import type { StartupProgress } from '../startup/runner';
import { Icon } from '../theme/Icon';
import { BrandHeader, SettingsShortcut } from './Brand';
import { clampPercent, formatElapsed, stageLabel } from './format';
import { Notice } from './Notice';

export interface StartupScreenProps {
  progress: StartupProgress;
  elapsedMs: number;
  manualOpen: boolean;
  openingBrowser: boolean;
  notice: NoticeRecord | null;
  /** The update notices that show once the start-up has settled on this page, in their order. */
  updateNotices: ComponentChildren[];
  onOpen: () => void;
  onOpenSettings: () => void;
  onCloseNotice: () => void;
}

export function StartupScreen(props: StartupScreenProps) {
  const { progress, manualOpen, openingBrowser } = props;
  const percent = clampPercent(progress.percent);
  const notices = manualOpen ? props.updateNotices.filter(Boolean) : [];
  return (
    <main class="onboarding-shell" aria-live="polite" aria-busy={manualOpen ? 'false' : 'true'}>
      <SettingsShortcut onOpenSettings={props.onOpenSettings} />
      <BrandHeader />
      <section class="onboarding-card startup-card" role="status">
        <div class="onboarding-art startup-art">
          {manualOpen ? <Icon name="check" /> : <Icon name="refresh" class="spin" />}
        </div>
        <h1>{progress.title}</h1>
        <p>{progress.detail}</p>
        <p class="startup-elapsed" role="status">
          {formatElapsed(props.elapsedMs)} elapsed
        </p>
        <div class="startup-progress-block">
          <div class="startup-progress-labels">
            <span>{stageLabel(progress.stage)}</span>
            <span>{percent}%</span>
          </div>
          <div
            class="startup-progress-track"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div class="startup-progress-fill" style={{ transform: `scaleX(${percent / 100})` }} />
          </div>
        </div>
        {manualOpen ? (
          <div class="onboarding-actions startup-actions">
            <button type="button" class="primary-button" disabled={openingBrowser} onClick={props.onOpen}>
              {openingBrowser ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
              {openingBrowser ? 'Opening…' : 'Open Orvel Tavren'}
            </button>
          </div>
        ) : null}
        <p class="startup-footnote">Setup never needs a password or code.</p>
      </section>
      <Notice notice={props.notice} onClose={props.onCloseNotice} />
      {notices.length > 0 ? <div class="update-notice-stack">{notices}</div> : null}
    </main>
  );
}
