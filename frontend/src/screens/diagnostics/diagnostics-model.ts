// What the diagnostics screen shows and the actions it offers.

import type { ShellView } from '../../bridge/types';

export interface DiagnosticsScreenModel {
  /** Back to settings, not to the start-up view. */
  back(): void;
}

export function diagnosticsScreenModel(showView: (view: ShellView) => void): DiagnosticsScreenModel {
  return { back: () => showView('settings') };
}
