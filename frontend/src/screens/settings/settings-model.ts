// What the settings screen shows and the actions it offers.

import type { ShellView } from '../../bridge/types';

export interface SettingsScreenModel {
  /** Back to the start-up view. */
  back(): void;
  openDiagnostics(): void;
}

export function settingsScreenModel(showView: (view: ShellView) => void): SettingsScreenModel {
  return {
    back: () => showView('startup'),
    openDiagnostics: () => showView('diagnostics'),
  };
}
