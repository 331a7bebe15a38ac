// Native failure texts that the page shows, and the page's words for them. Any other native text
// never reaches the user through mapErrorText: the call site's fallback does.

export const errorTextTable: ReadonlyArray<readonly [nativeText: string, pageText: string]> = [
  ['A Core update is already in progress.', 'A Core update is already in progress.'],
  ['A Core update is still in progress.', 'A Core update is still in progress.'],
  [
    'An update is in progress. The dashboard opens when it finishes.',
    'An update is in progress. The dashboard opens when it finishes.',
  ],
  ['Desktop could not start a Core update.', 'Desktop could not start a Core update. Try again.'],
  [
    'The operating system could not start the default browser.',
    'Your browser could not be opened. Check your default browser in system settings, then try again.',
  ],
  [
    'The operating system rejected opening this link in the default browser.',
    'Your browser could not open the link. Check your default browser in system settings, then try again.',
  ],
];

const DOWNLOAD_PAGE_FALLBACK = 'The Desktop download page could not be opened. Check your default browser and try again.';

const pageTextByNativeText = new Map<string, string>(errorTextTable);

/** The text of a failure: a text as it is, an Error's message, nothing for anything else. */
export function failureText(failure: unknown): string | undefined {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return undefined;
}

export function mapErrorText(failure: unknown, fallback: string): string {
  const text = failureText(failure);
  if (text === undefined) return fallback;
  return pageTextByNativeText.get(text) ?? fallback;
}

export function downloadPageErrorText(failure: unknown): string {
  return mapErrorText(failure, DOWNLOAD_PAGE_FALLBACK);
}
