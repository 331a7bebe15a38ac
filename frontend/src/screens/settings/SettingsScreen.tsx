// The settings screen, for now a holding page with its ways out.

import { HoldingPage } from '../../ui/HoldingPage';
import type { SettingsScreenModel } from './settings-model';

export function SettingsScreen({ model }: { model: SettingsScreenModel }) {
  return (
    <HoldingPage title="Settings" back={{ label: 'Back', onBack: model.back }}>
      <div class="onboarding-actions">
        <button type="button" class="secondary-button" onClick={model.openDiagnostics}>
          Open diagnostics
        </button>
      </div>
    </HoldingPage>
  );
}
