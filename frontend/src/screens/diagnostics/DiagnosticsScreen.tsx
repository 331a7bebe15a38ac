// The diagnostics screen, for now a holding page with its way back.

import type { ComponentChildren } from 'preact';
import { HoldingPage } from '../../ui/HoldingPage';
import { UpdateNoticeStack } from '../self-update/UpdateNoticeStack';
import type { DiagnosticsScreenModel } from './diagnostics-model';

export function DiagnosticsScreen({ model }: { model: DiagnosticsScreenModel & { desktopNotice?: ComponentChildren } }) {
  return (
    <HoldingPage title="Diagnostics" back={{ label: 'Back to settings', onBack: model.back }}>
      {model.desktopNotice ? <UpdateNoticeStack>{model.desktopNotice}</UpdateNoticeStack> : null}
    </HoldingPage>
  );
}
