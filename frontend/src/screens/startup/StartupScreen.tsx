import { BrandHeader, SettingsShortcut } from '../../ui/Brand';
import { clampPercent, formatElapsed, stageLabel } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { Notice } from '../../ui/Notice';
import '../../ui/startup-card.css';
import { UpdateNoticeStack } from '../self-update/UpdateNoticeStack';
import type { StartupStage } from '../../startup/runner';
import type { StartupScreenModel } from './startup-model';

/**
 * The bar's fill at the percent. The window leaves the page as soon as the hand-off to the
 * dashboard starts, and its last picture stays until the dashboard draws: from that step on the
 * bar shows the figure at once instead of moving there, so that picture never has it part-way.
 */
function fillStyle(stage: StartupStage, percent: number) {
  const transform = `scaleX(${percent / 100})`;
  return stage === 'opening' || stage === 'complete' ? { transform, transition: 'none' } : { transform };
}

export function StartupScreen({ model }: { model: StartupScreenModel }) {
  const { progress, manualOpen, openingBrowser } = model;
  const percent = clampPercent(progress.percent);
  const notices = manualOpen ? model.updateNotices.filter(Boolean) : [];
  return (
    <main class="onboarding-shell" aria-live="polite" aria-busy={manualOpen ? 'false' : 'true'}>
      <SettingsShortcut onOpenSettings={model.openSettings} />
      <BrandHeader />
      <section class="onboarding-card startup-card" role="status">
        <div class="onboarding-art startup-art">
          {manualOpen ? <Icon name="check" /> : <Icon name="refresh" class="spin" />}
        </div>
        <h1>{progress.title}</h1>
        <p>{progress.detail}</p>
        <p class="startup-elapsed" role="status">
          {formatElapsed(model.elapsedMs)} elapsed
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
            <div class="startup-progress-fill" style={fillStyle(progress.stage, percent)} />
          </div>
        </div>
        {manualOpen ? (
          <div class="onboarding-actions startup-actions">
            <button type="button" class="primary-button" disabled={openingBrowser} onClick={model.open}>
              {openingBrowser ? <Icon name="refresh" class="spin" /> : <Icon name="external" />}
              {openingBrowser ? 'Opening…' : 'Open Orvel Tavren'}
            </button>
          </div>
        ) : null}
        <p class="startup-footnote">Setup never needs a password or code.</p>
      </section>
      <Notice notice={model.notice} onClose={model.closeNotice} />
      {notices.length > 0 ? <UpdateNoticeStack>{notices}</UpdateNoticeStack> : null}
    </main>
  );
}
