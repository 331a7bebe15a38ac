import { describe, expect, it } from 'vitest';
import { Notice } from '../../../src/ui/Notice';

describe('result notice', () => {
  const onClose = () => undefined;

  it.each([
    ['empty', ''],
    ['blanks', '   '],
    ['tabs and line breaks', '\t\n \r\n'],
    ['no-break and wide spaces', '\u00a0\u3000'],
  ])('is not drawn when its message is %s', (_name, message) => {
    expect(Notice({ notice: { ok: true, message }, onClose })).toBeNull();
    expect(Notice({ notice: { ok: false, message }, onClose })).toBeNull();
  });

  it.each([
    [true, 'notice success'],
    [false, 'notice error'],
  ])('is drawn for a message with text between blanks (ok %s)', (ok, className) => {
    const drawn = Notice({ notice: { ok, message: '  Opened.  ' }, onClose });
    expect(drawn?.props.class).toBe(className);
  });
});
