// The settings screen, for now a holding page with its ways out.

import type { ComponentChildren } from 'preact';
import { HoldingPage } from '../../ui/HoldingPage';
import { UpdateNoticeStack } from '../self-update/UpdateNoticeStack';
import type { SettingsScreenModel } from './settings-model';

export function SettingsScreen({ model }: { model: SettingsScreenModel & { desktopNotice?: ComponentChildren } }) {
  return (
    <HoldingPage title="Settings" back={{ label: 'Back', onBack: model.back }}>
      <div class="onboarding-actions">
        <button type="button" class="secondary-button" onClick={model.openDiagnostics}>
          Open diagnostics
        </button>
      </div>
      {model.desktopNotice ? <UpdateNoticeStack>{model.desktopNotice}</UpdateNoticeStack> : null}
    </HoldingPage>
  );
}
