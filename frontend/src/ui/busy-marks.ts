// The page-wide busy marks of the actions that open the browser or reveal the log. Either mark locks
// every such action of the start-up and recovery screens, so they never run at the same time.

import { ChangeSource } from '../base/change-source';

export type BusyMark = 'browser' | 'log';

export class BusyMarks extends ChangeSource {
  private readonly marks: Record<BusyMark, number | null> = { browser: null, log: null };
  private markCounter = 0;

  isBusy(mark: BusyMark): boolean {
    return this.marks[mark] !== null;
  }

  /** Clears both marks, as a new start-up run does, even while their actions still wait. */
  clear(): void {
    this.marks.browser = null;
    this.marks.log = null;
  }

  /** Runs an action under a mark; ignored while either mark is set. */
  async run(mark: BusyMark, action: () => Promise<void>): Promise<void> {
    if (this.marks.browser !== null || this.marks.log !== null) return;
    const token = ++this.markCounter;
    this.marks[mark] = token;
    this.changed();
    try {
      await action();
    } finally {
      // A new run clears the marks; a later action's mark is not this one's to clear.
      if (this.marks[mark] === token) this.marks[mark] = null;
      this.changed();
    }
  }
}
