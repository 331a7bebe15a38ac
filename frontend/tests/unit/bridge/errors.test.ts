import { describe, expect, it } from 'vitest';
import { downloadPageErrorText, errorTextTable, mapErrorText } from '../../../src/bridge/errors';

const FALLBACK = 'This window could not open Orvel Tavren.';

describe('mapErrorText', () => {
  it('shows the page text of every native text in the table, given as a text or an Error', () => {
    for (const [nativeText, pageText] of errorTextTable) {
      expect(mapErrorText(nativeText, FALLBACK), nativeText).toBe(pageText);
      expect(mapErrorText(new Error(nativeText), FALLBACK), `Error(${nativeText})`).toBe(pageText);
    }
    expect(mapErrorText('Desktop could not start a Core update.', FALLBACK)).toBe(
      'Desktop could not start a Core update. Try again.',
    );
  });

  const fallbackCases: Array<[string, unknown]> = [
    ['a table text without its final full stop', 'A Core update is already in progress'],
    ['a table text in other letter case', 'a core update is already in progress.'],
    ['a table text with a trailing blank', 'A Core update is already in progress. '],
    ['a native text outside the table', 'The dashboard handoff is malformed.'],
    ['an empty text', ''],
    ['a record', { message: 'A Core update is already in progress.' }],
    ['a number', 42],
    ['null', null],
    ['nothing', undefined],
  ];
  it.each(fallbackCases)('gives the fallback for %s', (_name, failure) => {
    expect(mapErrorText(failure, FALLBACK)).toBe(FALLBACK);
  });

  it('gives the download page its own fallback', () => {
    expect(downloadPageErrorText('no such text')).toBe(
      'The Desktop download page could not be opened. Check your default browser and try again.',
    );
    expect(downloadPageErrorText('The operating system rejected opening this link in the default browser.')).toBe(
      'Your browser could not open the link. Check your default browser in system settings, then try again.',
    );
  });
});
