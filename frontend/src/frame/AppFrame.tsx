import { DiagnosticsScreen } from '../screens/diagnostics/DiagnosticsScreen';
import { RecoveryScreen } from '../screens/recovery/RecoveryScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { StartupScreen } from '../screens/startup/StartupScreen';
import { UpdateSessionScreen } from '../screens/update-session/UpdateSessionScreen';
import { useSource } from '../ui/use-source';
import type { AppModel } from './app-model';

/** The page's one top-level element: it decides which single screen fills the window. */
export function AppFrame({ model }: { model: AppModel }) {
  useSource(model);
  const { screens } = model;
  if (model.updateSessionVisible) return <UpdateSessionScreen model={screens.updateSession} />;
  const view = model.shellView.value;
  if (view === 'settings') return <SettingsScreen model={screens.settings} />;
  if (view === 'diagnostics') return <DiagnosticsScreen model={screens.diagnostics} />;
  if (model.startup.recovery) return <RecoveryScreen model={screens.recovery} />;
  return <StartupScreen model={screens.startup} />;
}
