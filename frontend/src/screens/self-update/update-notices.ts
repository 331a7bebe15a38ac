// The self-update notices that the screens place: the Desktop update notice (after the recovery
// card, and in the notice stack of the settings and diagnostics screens) and the Core update notice
// (first in the start-up screen's stack). The notices are not drawn yet, so every screen gets none.

import type { ComponentChildren } from 'preact';

export interface UpdateNotices {
  /** The Desktop update notice, when it shows. */
  readonly desktop: ComponentChildren;
  /** The start-up screen's notices in their order, each only when it shows. */
  readonly startup: ComponentChildren[];
}

export function updateNotices(): UpdateNotices {
  return { desktop: null, startup: [] };
}
