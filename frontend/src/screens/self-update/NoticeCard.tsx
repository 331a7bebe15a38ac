import { clampPercent } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import './self-update.css';

export interface NoticeButton {
  label: string;
  onClick?: () => void;
  disabled?: boolean;
}

export interface NoticeCardProps {
  icon: string;
  spin?: boolean;
  title: string;
  body: string;
  /** Shows the progress bar when given (the bar is clamped to 0..100, the label is not). */
  percent?: number | null;
  primary: NoticeButton;
  secondary: NoticeButton;
}

/** A floating update notice: art, title and body, an optional progress bar, two buttons. */
export function NoticeCard({ icon, spin = false, title, body, percent = null, primary, secondary }: NoticeCardProps) {
  const bar = percent === null ? null : clampPercent(percent);
  return (
    <section class="self-update-notice" role="status" aria-live="polite">
      <div class="self-update-art">
        <Icon name={icon} class={spin ? 'spin' : undefined} />
      </div>
      <div class="self-update-copy">
        <strong>{title}</strong>
        <p>{body}</p>
        {bar === null ? null : (
          <div
            class="startup-progress-track self-update-progress"
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={bar}
          >
            <div class="startup-progress-fill" style={{ transform: `scaleX(${bar / 100})` }} />
          </div>
        )}
        <div class="self-update-actions">
          <button type="button" class="primary-button" disabled={primary.disabled} onClick={primary.onClick}>
            {primary.label}
          </button>
          <button type="button" class="secondary-button" disabled={secondary.disabled} onClick={secondary.onClick}>
            {secondary.label}
          </button>
        </div>
      </div>
    </section>
  );
}
