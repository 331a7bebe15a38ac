import { describe, expect, it } from 'vitest';
import { clampPercent, formatElapsed, formatSecondsSpent, readableStatus, stageLabel } from '../../../src/ui/format';

describe('start-up screen texts', () => {
  it.each([
    [0, '0:00'],
    [-5_000, '0:00'],
    [999, '0:00'],
    [42_345, '0:42'],
    [61_999, '1:01'],
    [600_000, '10:00'],
    [75 * 60_000, '75:00'],
  ])('formatElapsed(%i) reads %s', (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    ['opening', 'Opening your dashboard'],
    ['complete', 'Opening your dashboard'],
    ['repairing', 'Using the built-in copy'],
    ['verifying', 'Almost ready'],
    ['checking', 'Getting ready'],
    ['anything', 'Getting ready'],
  ])('stage %s is labelled %s', (stage, label) => {
    expect(stageLabel(stage)).toBe(label);
  });

  it('rounds and clamps the percent, shows time spent with one decimal and status words with blanks', () => {
    expect([-3, 0, 12.4, 12.5, 100, 180, Number.NaN].map(clampPercent)).toEqual([0, 0, 12, 13, 100, 100, 0]);
    expect(formatSecondsSpent(42_345)).toBe('42.3 seconds');
    expect(readableStatus('runtime_unavailable')).toBe('runtime unavailable');
    expect(readableStatus('attention_required')).toBe('attention required');
  });
});
