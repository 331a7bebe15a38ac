// The screens that the frame gives a place but that are drawn elsewhere. Until those screens exist,
// each place shows a small holding page with its way back, so no view leaves the window empty.

import type { ComponentChildren } from 'preact';
import type { UpdateSessionState } from '../bridge/types';
import { BrandHeader } from './Brand';
import { clampPercent } from './format';

function HoldingPage(props: { title: string; children?: ComponentChildren; back?: { label: string; onBack: () => void } }) {
  return (
    <main class="onboarding-shell shell-page">
      <BrandHeader />
      <section class="onboarding-card shell-settings-card">
        {props.back ? (
          <button type="button" class="text-button shell-back-button" onClick={props.back.onBack}>
            {props.back.label}
          </button>
        ) : null}
        <h1>{props.title}</h1>
        {props.children}
      </section>
    </main>
  );
}

export interface SettingsScreenProps {
  onBack: () => void;
  onOpenDiagnostics: () => void;
}

export function SettingsScreen(props: SettingsScreenProps) {
  return (
    <HoldingPage title="Settings" back={{ label: 'Back', onBack: props.onBack }}>
      <div class="onboarding-actions">
        <button type="button" class="secondary-button" onClick={props.onOpenDiagnostics}>
          Open diagnostics
        </button>
      </div>
    </HoldingPage>
  );
}

export function DiagnosticsScreen(props: { onBack: () => void }) {
  return <HoldingPage title="Diagnostics" back={{ label: 'Back to settings', onBack: props.onBack }} />;
}

export function UpdateSessionScreen({ session }: { session: UpdateSessionState }) {
  const percent = clampPercent(typeof session.percent === 'number' ? session.percent : 0);
  return (
    <HoldingPage title={typeof session.title === 'string' ? session.title : ''}>
      <p>{typeof session.detail === 'string' ? session.detail : ''}</p>
      <div class="startup-progress-block">
        <div class="startup-progress-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div class="startup-progress-fill" style={{ transform: `scaleX(${percent / 100})` }} />
        </div>
      </div>
    </HoldingPage>
  );
}
