import { describe, expect, it } from 'vitest';
import { defaultUpdateSession } from '../../../src/bridge/followers';
import type { CommandResult, DesktopSnapshot, UpdateSessionState } from '../../../src/bridge/types';
import {
  NOT_READY_TO_OPEN,
  OPEN_FAILED_FALLBACK,
  PROOF_REFUSED,
  RETRY_FAILED_FALLBACK,
  codeDigits,
  isProofValid,
  preferencesOfOverview,
  proofArguments,
  proofFailureText,
  runningFootnote,
  sessionView,
  updateSessionScreenModel,
  wayOutOffered,
  type UpdateSessionScreenParts,
} from '../../../src/screens/update-session/update-session-model';
import type { NoticeRecord } from '../../../src/snapshot/store';
import { deferred, settle } from '../../support/deferred';
import { readySnapshot, snapshotWithoutSession } from '../../support/snapshots';

const session = (overrides: Partial<UpdateSessionState>): UpdateSessionState => ({
  ...defaultUpdateSession(),
  ...overrides,
});

describe('session texts', () => {
  it.each([
    ['failed', session({ phase: 'failed', title: 'Your current version is still running' }), "The update didn't finish"],
    ['own title, trimmed', session({ phase: 'updating', title: '  Updating Tavren CLI ' }), 'Updating Tavren CLI'],
    ['blank title, release required', session({ phase: 'succeeded', title: '   ', action: 'open_desktop_release' }),
      'Download a newer Desktop installer'],
    ['blank title, succeeded', session({ phase: 'succeeded', product: 'desktop' }), 'Desktop is up to date'],
    ['blank title, awaiting', session({ phase: 'awaiting_proof', proofMethod: 'password' }), 'Orvel Tavren needs your OK to update'],
    ['blank title, preparing', session({ phase: 'preparing' }), 'Updating Tavren CLI'],
    ['blank title, updating the Desktop', session({ phase: 'updating', product: 'desktop' }), 'Updating Desktop'],
  ])('title: %s', (_name, record, title) => {
    expect(sessionView(record).title).toBe(title);
  });

  it('details, version lines, labels and figures', () => {
    const failed = sessionView(session({ phase: 'failed', detail: 'x', percent: 58, error: 'Boom.' }));
    expect(failed.detail).toBe('Your current Tavren CLI is still running. You can try the update again.');
    expect([failed.phaseLabel, failed.figure, failed.error]).toEqual(['Not finished', 'Stopped', 'Boom.']);
    expect(sessionView(session({ phase: 'awaiting_proof' })).detail).toBe('Confirm this update to continue.');
    expect(sessionView(session({ phase: 'updating', detail: '' })).detail).toBe('');
    const labels = (['preparing', 'awaiting_proof', 'updating', 'succeeded'] as const).map(
      (phase) => sessionView(session({ phase })).phaseLabel,
    );
    expect(labels).toEqual(['Checking', 'Waiting for approval', 'Installing', 'Finished']);

    expect(sessionView(session({ currentVersion: '3.1.0', latestVersion: '3.2.0' })).versionLine).toBe('Tavren CLI 3.1.0 → 3.2.0');
    expect(sessionView(session({ currentVersion: '3.1.0', latestVersion: '3.1.0' })).versionLine).toBe('Tavren CLI 3.1.0');
    expect(sessionView(session({ currentVersion: null, latestVersion: '3.2.0' })).versionLine).toBeNull();
    const over = sessionView(session({ phase: 'updating', percent: 140 }));
    expect([over.percent, over.rawPercent, over.figure]).toEqual([100, 140, '100%']);
    expect(sessionView(session({ phase: 'updating', percent: -5 })).figure).toBe('0%');
  });

  it('awaiting proof needs a method; the offer needs "up to date" in the own title', () => {
    const bare = sessionView(session({ phase: 'awaiting_proof', proofMethod: null }));
    expect([bare.awaitingProof, bare.timed, wayOutOffered(bare, 60_000)]).toEqual([false, false, false]);
    expect(sessionView(session({ phase: 'succeeded', title: 'Tavren CLI is Up To Date' })).earlyAccessOffered).toBe(true);
    expect(sessionView(session({ phase: 'succeeded', title: '' })).earlyAccessOffered).toBe(false);
  });

  it('offers the way out at once while updating, after 20 s otherwise', () => {
    const updating = sessionView(session({ phase: 'updating' }));
    const preparing = sessionView(session({ phase: 'preparing' }));
    expect([wayOutOffered(updating, 0), wayOutOffered(preparing, 19_999), wayOutOffered(preparing, 20_000)]).toEqual([
      true,
      false,
      true,
    ]);
    expect(runningFootnote(updating, 0)).toBe('You can open Orvel Tavren now. The new version finishes starting in the background.');
    expect(runningFootnote(preparing, 19_999)).toBe('Orvel Tavren reconnects your apps first, then starts the new version.');
    expect(runningFootnote(preparing, 20_000)).toBe('You can open Orvel Tavren while this finishes.');
  });
});

describe('approval proof form rules', () => {
  it.each([
    ['password', 'pw', '', true],
    ['password', '  ', '', false],
    ['password', 'pw', '123', false],
    ['password', '', '123456', false],
    ['totp', '', '123456', true],
    ['totp', '  ', '123456', true],
    ['totp', 'pw', '', false],
  ] as const)('%s with password %j and code %j is valid: %s', (method, password, code, valid) => {
    expect(isProofValid(method, password, code)).toBe(valid);
  });

  it('keeps the digits of a code, the first eight, and sends the untrimmed password', () => {
    expect(codeDigits('12-34 56 789')).toBe('12345678');
    expect(codeDigits('abc')).toBe('');
    expect(proofArguments('password', ' pw ', '')).toEqual([' pw ', null]);
    expect(proofArguments('totp', '', '123456')).toEqual([null, '123456']);
    expect(proofFailureText('Enter your local approval password to continue this update.')).toBe(PROOF_REFUSED);
    expect(proofFailureText(new Error('The desktop is gone.'))).toBe('The desktop is gone.');
  });

  it('reads the preferences of a settings overview', () => {
    const preferences = { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'beta' };
    expect(preferencesOfOverview({ preferences, other: 1 })).toEqual(preferences);
    expect(preferencesOfOverview({ preferences: { ...preferences, updateChannel: 'nightly' } })).toBeNull();
    expect(preferencesOfOverview({ preferences: { ...preferences, notifications: 'yes' } })).toBeNull();
    expect(preferencesOfOverview(null)).toBeNull();
  });
});

function harness(answers: Partial<Record<string, (...args: unknown[]) => Promise<unknown>>> = {}, snapshots: DesktopSnapshot[] = [readySnapshot()]) {
  const calls: string[] = [];
  const taken: UpdateSessionState[] = [];
  let notice: NoticeRecord | null = null;
  let refreshes = 0;
  const answer = (name: string, fallback: unknown) => async (...args: unknown[]) => {
    calls.push(name);
    const given = answers[name];
    return given ? given(...args) : fallback;
  };
  const idle = defaultUpdateSession();
  const parts: UpdateSessionScreenParts = {
    api: {
      beginVisibleCoreUpdate: answer('begin', undefined) as () => Promise<void>,
      abandonVisibleUpdate: answer('abandon', session({ phase: 'failed' })) as () => Promise<UpdateSessionState>,
      dismissUpdateSession: answer('dismiss', idle) as () => Promise<UpdateSessionState>,
      submitUpdateProof: answer('submit', undefined) as () => Promise<void>,
      revealDiagnosticLog: answer('reveal', { ok: true, message: 'Opened the log.' }) as () => Promise<CommandResult>,
      openDesktopReleaseNotes: answer('release', undefined) as () => Promise<void>,
      getSettingsOverview: answer('overview', {}) as never,
      updatePreferences: answer('preferences', { ok: true, message: '' }) as never,
    },
    session: { value: session({ phase: 'failed' }), take: (value) => taken.push(value) },
    snapshots: {
      get notice() {
        return notice;
      },
      setNotice: (value) => {
        notice = value;
      },
      refresh: async () => snapshots[Math.min(refreshes++, snapshots.length - 1)]!,
      completeAction: async (action, options) => {
        const result = await action();
        if (!(result.ok && options?.noticeOnSuccess === false) && result.message.trim() !== '') notice = result;
        return result;
      },
    },
    navigate: answer('navigate', { ok: true, message: 'Opened Orvel Tavren.' }) as (url: string) => Promise<CommandResult>,
    readyWait: { intervalMs: 0, attempts: 3 },
  };
  const model = updateSessionScreenModel(parts);
  return { model, calls, taken, notice: () => notice, refreshes: () => refreshes };
}

describe('update-session actions', () => {
  it('continue waits for an address, navigates, then dismisses and takes the idle session', async () => {
    const h = harness({}, [snapshotWithoutSession(), readySnapshot()]);
    await h.model.continueToDashboard();
    expect(h.calls).toEqual(['navigate', 'dismiss']);
    expect(h.taken.map((s) => s.phase)).toEqual(['idle']);
    expect(h.notice()).toBeNull();
    expect(h.model.continuing).toBe(false);
  });

  it('continue without an address shows the not-ready notice; use-current-version stays silent', async () => {
    const h = harness({}, [snapshotWithoutSession()]);
    await h.model.continueToDashboard();
    expect(h.notice()).toEqual({ ok: false, message: NOT_READY_TO_OPEN });
    expect(h.calls).toEqual([]);
    h.model.closeNotice();
    await h.model.useCurrentVersion();
    expect(h.calls).toEqual(['abandon']);
    expect(h.taken.map((s) => s.phase)).toEqual(['failed']);
    expect(h.notice()).toBeNull();
  });

  it('a refused navigation stops before the dismiss and its message is the notice', async () => {
    const h = harness({ navigate: async () => ({ ok: false, message: 'An update is in progress. The dashboard opens when it finishes.' }) });
    await h.model.useCurrentVersion();
    expect(h.calls).toEqual(['abandon', 'navigate']);
    expect(h.notice()?.message).toBe('An update is in progress. The dashboard opens when it finishes.');
    const failing = harness({ dismiss: async () => Promise.reject('The desktop command ended without an answer.') });
    await failing.model.continueToDashboard();
    expect(failing.notice()).toEqual({ ok: false, message: OPEN_FAILED_FALLBACK });
  });

  it('retry maps the refusal, and a second press while it runs is ignored', async () => {
    const begin = deferred<void>();
    const h = harness({ begin: () => begin.promise });
    const first = h.model.retryUpdate();
    const second = h.model.retryUpdate();
    expect(h.model.retrying).toBe(true);
    expect(h.model.actionsBusy).toBe(true);
    await h.model.continueToDashboard();  // ignored while retrying
    begin.reject('A Core update is already in progress.');
    await Promise.all([first, second]);
    expect(h.calls).toEqual(['begin']);
    expect(h.notice()).toEqual({ ok: false, message: 'A Core update is already in progress.' });
    const other = harness({ begin: async () => Promise.reject('The Core is gone.') });
    await other.model.retryUpdate();
    expect(other.notice()).toEqual({ ok: false, message: RETRY_FAILED_FALLBACK });
  });

  it('the log result becomes the notice; the download page failure has its own text', async () => {
    const h = harness({ release: async () => Promise.reject('The operating system rejected opening this link in the default browser.') });
    await h.model.showDiagnosticLog();
    expect(h.notice()).toEqual({ ok: true, message: 'Opened the log.' });
    await h.model.openDesktopRelease();
    expect(h.notice()).toEqual({
      ok: false,
      message: 'Your browser could not open the link. Check your default browser in system settings, then try again.',
    });
    const opening = deferred<void>();
    const twice = harness({ release: () => opening.promise });
    const first = twice.model.openDesktopRelease();
    await twice.model.openDesktopRelease();
    opening.resolve();
    await first;
    await settle();
    expect(twice.calls).toEqual(['release']);
  });

  it('reads and saves the early-access preferences, failures as none and false', async () => {
    const preferences = { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' as const };
    const h = harness({
      overview: async (accept) => {
        const overview = { preferences };
        expect((accept as (value: unknown) => boolean)(overview)).toBe(true);
        return overview;
      },
      preferences: async () => ({ ok: false, message: 'Desktop could not save its settings.' }),
    });
    expect(await h.model.readPreferences()).toEqual(preferences);
    expect(await h.model.savePreferences({ ...preferences, updateChannel: 'beta' })).toBe(false);
    const broken = harness({ overview: async () => Promise.reject(new Error('Desktop could not read its settings.')) });
    expect(await broken.model.readPreferences()).toBeNull();
  });
});

