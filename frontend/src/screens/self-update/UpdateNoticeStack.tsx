import type { ComponentChildren } from 'preact';
import './self-update.css';

/** The stack of update notices in a screen's corner. */
export function UpdateNoticeStack({ children }: { children: ComponentChildren }) {
  return <div class="update-notice-stack">{children}</div>;
}
