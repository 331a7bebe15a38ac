// The diagnostics screen, for now a holding page with its way back.

import { HoldingPage } from '../../ui/HoldingPage';
import type { DiagnosticsScreenModel } from './diagnostics-model';

export function DiagnosticsScreen({ model }: { model: DiagnosticsScreenModel }) {
  return <HoldingPage title="Diagnostics" back={{ label: 'Back to settings', onBack: model.back }} />;
}
