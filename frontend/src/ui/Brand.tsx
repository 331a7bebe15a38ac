import { Icon } from './Icon';

const LOGO = '/brand/orvel-logo-whole-dark.png';

/** The brand header of every full screen; the style sheet swaps in the white logo on dark. */
export function BrandHeader() {
  return (
    <header class="onboarding-brand">
      <img src={LOGO} alt="Orvel" />
      <span>Tavren Desktop</span>
    </header>
  );
}

export function SettingsShortcut({ onOpenSettings }: { onOpenSettings: () => void }) {
  return (
    <button type="button" class="shell-settings-shortcut" aria-label="Open settings" onClick={onOpenSettings}>
      <Icon name="settings" />
    </button>
  );
}
