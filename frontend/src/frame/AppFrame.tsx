import type { AppModel } from './app-model';
import { RecoveryScreen } from './RecoveryScreen';
import { DiagnosticsScreen, SettingsScreen, UpdateSessionScreen } from './screens';
import { StartupScreen } from './StartupScreen';
import { useSource } from './use-source';

/** The page's one top-level element: it decides which single screen fills the window. */
export function AppFrame({ model }: { model: AppModel }) {
  useSource(model);
  const { snapshotState, startup } = model;
  const view = model.shellView.value;
  const run = startup.view;
  const openSettings = () => model.showView('settings');
  const closeNotice = () => model.closeNotice();

  if (model.updateSessionVisible) {
    return <UpdateSessionScreen session={model.updateSession.value} />;
  }
  if (view === 'settings') {
    return (
      <SettingsScreen onBack={() => model.showView('startup')} onOpenDiagnostics={() => model.showView('diagnostics')} />
    );
  }
  if (view === 'diagnostics') {
    return <DiagnosticsScreen onBack={() => model.showView('settings')} />;
  }
  if (run.outcome?.kind === 'recovery') {
    return (
      <RecoveryScreen
        outcome={run.outcome}
        snapshot={model.recoverySnapshot()}
        elapsedMs={startup.elapsedMs}
        retryOffered={startup.retryOffered}
        openingBrowser={model.isBusy('browser')}
        revealingLog={model.isBusy('log')}
        notice={snapshotState.notice}
        desktopNotice={null}
        onShowLog={() => void model.showLocalLog()}
        onOpenBrowser={() => void model.openDashboardInBrowser()}
        onTryAgain={() => model.tryAgain()}
        onCloseNotice={closeNotice}
        onOpenSettings={openSettings}
      />
    );
  }
  return (
    <StartupScreen
      progress={run.progress}
      elapsedMs={startup.elapsedMs}
      manualOpen={run.manualOpen}
      openingBrowser={model.isBusy('browser')}
      notice={snapshotState.notice}
      updateNotices={[]}
      onOpen={() => void model.openOrvelTavren()}
      onOpenSettings={openSettings}
      onCloseNotice={closeNotice}
    />
  );
}
