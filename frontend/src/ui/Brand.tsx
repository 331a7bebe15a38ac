import { Icon } from './Icon';

const LOGO = '/brand/orvel-logo-whole-dark.png';
const LOGO_WIDTH = 1600;
const LOGO_HEIGHT = 900;

/** The brand header of every full screen; the style sheet swaps in the white logo on dark. */
export function BrandHeader() {
  return (
    <header class="onboarding-brand">
      {/* The image's own size, so the header has its height before the image has loaded. */}
      <img src={LOGO} alt="Orvel" width={LOGO_WIDTH} height={LOGO_HEIGHT} />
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
