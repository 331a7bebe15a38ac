import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopApi } from '../../../src/bridge/desktop-api';
import { defaultUpdateSession } from '../../../src/bridge/followers';
import type { DesktopSnapshot } from '../../../src/bridge/types';
import { AppFrame } from '../../../src/frame/AppFrame';
import { AppModel } from '../../../src/frame/app-model';
import { SettingsScreen } from '../../../src/screens/settings/SettingsScreen';
import { UpdateSessionScreen } from '../../../src/screens/update-session/UpdateSessionScreen';
import type { NoticeRecord } from '../../../src/snapshot/store';
import { deferred } from '../../support/deferred';
import { readySnapshot, sessionUrl, snapshotWithoutSession } from '../../support/snapshots';
import { tableTransport } from '../../support/table-transport';

// The frame re-renders through this hook; without it the frame is a plain function of the model, so a
// test can read which screen it chooses.
vi.mock('../../../src/ui/use-source', () => ({ useSource: () => undefined }));

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

/** An application frame over a table transport (see tableTransport), started. */
function model(answers: Record<string, unknown>) {
  const fake = tableTransport(answers);
  const app = new AppModel(createDesktopApi(fake.transport), fake.transport);
  app.start();
  return { app, ...fake };
}

const base = {
  desktop_get_shell_view: 'startup',
  desktop_get_update_session: defaultUpdateSession(),
  desktop_get_self_update: { phase: 'idle' },
  desktop_get_snapshot: snapshotWithoutSession(),
  desktop_repair_core_runtime: { ok: false, message: 'Desktop could not prepare its local Core recovery state.' },
  desktop_record_startup_outcome: { ok: true, message: 'Startup outcome recorded locally.' },
};

describe('application frame state', () => {
  it('starts no run while an update session is on screen or another view shows', async () => {
    const updating = model({ ...base, desktop_get_update_session: { ...defaultUpdateSession(), phase: 'updating' } });
    const settings = model({ ...base, desktop_get_shell_view: 'settings' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(updating.calls).not.toContain('desktop_get_snapshot');
    expect(settings.calls).not.toContain('desktop_get_snapshot');
    settings.app.showView('startup');
    await vi.advanceTimersByTimeAsync(1);
    expect(settings.calls).toContain('desktop_get_snapshot');
    updating.app.dispose();
    settings.app.dispose();
  });

  it('clears the busy marks and the notice when a new run starts, and an older action leaves a newer mark alone', async () => {
    let withSession = false;
    const browser = deferred<unknown>();
    const { app, calls } = model({
      ...base,
      desktop_get_snapshot: () => (withSession ? readySnapshot() : snapshotWithoutSession()),
      desktop_open_dashboard: browser,
      desktop_navigate_to_dashboard: { ok: true, message: 'Opened Orvel Tavren.' },
    });
    await vi.advanceTimersByTimeAsync(10);
    expect(app.startup.view.outcome).toMatchObject({ kind: 'recovery', reason: 'repair-failed' });

    // "Open Orvel Tavren" waits for a session URL under the browser mark.
    void app.screens.startup.open();
    expect(app.marks.isBusy('browser')).toBe(true);
    app.snapshotState.setNotice({ ok: false, message: 'An earlier notice.' });
    app.screens.recovery.tryAgain();
    expect([app.marks.isBusy('browser'), app.snapshotState.notice]).toEqual([false, null]);
    await vi.advanceTimersByTimeAsync(10);
    expect(app.startup.view.outcome).toMatchObject({ kind: 'recovery' });

    // A second wait starts under a new browser mark, half a second out of step with the first.
    await vi.advanceTimersByTimeAsync(490);
    void app.screens.startup.open();
    await vi.advanceTimersByTimeAsync(100);
    withSession = true;
    const navigations = () => calls.filter((name) => name === 'desktop_navigate_to_dashboard').length;
    await vi.advanceTimersByTimeAsync(500);
    // The first wait has found the session and ended; the second, still waiting, keeps its mark.
    expect(navigations()).toBe(1);
    expect(app.marks.isBusy('browser')).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(navigations()).toBe(2);
    expect(app.marks.isBusy('browser')).toBe(false);
    app.dispose();
  });
});

describe('hand-offs to the dashboard', () => {
  it('joins a watcher attempt to a hand-off that the desktop has not answered yet', async () => {
    const unanswered = deferred<unknown>();
    let sent = 0;
    const { app, calls } = model({
      ...base,
      desktop_get_snapshot: readySnapshot(),
      // The run's hand-off is answered; the watcher's first one is not, for as long as the watcher runs.
      desktop_navigate_to_dashboard: () => (sent++ === 0 ? { ok: true, message: 'Opened Orvel Tavren.' } : unanswered.promise),
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(app.startup.view.manualOpen).toBe(true);
    expect(calls.filter((name) => name === 'desktop_navigate_to_dashboard')).toHaveLength(2);

    // Once it has answered, the next hand-off is a call of its own.
    unanswered.resolve({ ok: true, message: 'Opened Orvel Tavren.' });
    await vi.advanceTimersByTimeAsync(0);
    void app.screens.startup.open();
    await vi.advanceTimersByTimeAsync(100);
    expect(calls.filter((name) => name === 'desktop_navigate_to_dashboard')).toHaveLength(3);
    app.dispose();
  });
});

/** A frame whose start-up navigated but left the window on the page, so "Open Orvel Tavren" is offered. */
async function settledOnPage() {
  const replies = {
    snapshot: (): DesktopSnapshot => readySnapshot(),
    navigate: (): unknown => ({ ok: true, message: 'Opened Orvel Tavren.' }),
  };
  const fake = model({
    ...base,
    desktop_get_snapshot: () => replies.snapshot(),
    desktop_navigate_to_dashboard: () => replies.navigate(),
  });
  await vi.advanceTimersByTimeAsync(20_000);
  expect(fake.app.startup.view.manualOpen).toBe(true);
  const count = (name: string) => fake.calls.filter((call) => call === name).length;
  return { ...fake, replies, count };
}

const EARLIER_NOTICE: NoticeRecord = { ok: true, message: 'Revealed the privacy-safe startup log.' };
const ACTION_FAILED: NoticeRecord = { ok: false, message: 'The local Desktop action did not complete.' };

describe('"Open Orvel Tavren"', () => {
  it('waits 150 reads for a dashboard address, then tells the user it is not ready and navigates nowhere', async () => {
    const { app, replies, count } = await settledOnPage();
    replies.snapshot = () => snapshotWithoutSession();
    app.snapshotState.setNotice(EARLIER_NOTICE);
    const [reads, navigations] = [count('desktop_get_snapshot'), count('desktop_navigate_to_dashboard')];
    void app.screens.startup.open();
    await vi.advanceTimersByTimeAsync(148_500);
    // Still waiting; starting the action did not clear the earlier notice.
    expect([app.marks.isBusy('browser'), app.snapshotState.notice]).toEqual([true, EARLIER_NOTICE]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(app.snapshotState.notice).toEqual({
      ok: false,
      message: 'Orvel Tavren is not ready to open yet. Try Open dashboard again in a moment.',
    });
    expect(app.marks.isBusy('browser')).toBe(false);
    expect(count('desktop_get_snapshot') - reads).toBe(150);
    expect(count('desktop_navigate_to_dashboard')).toBe(navigations);
    app.dispose();
  });

  const handOffs: Array<[string, () => unknown, NoticeRecord]> = [
    ['an ok reply leaves the earlier notice', () => ({ ok: true, message: 'Opened Orvel Tavren.' }), EARLIER_NOTICE],
    [
      'a refusal shows its own message',
      () => ({ ok: false, message: 'Orvel Tavren could not open the dashboard in this window.' }),
      { ok: false, message: 'Orvel Tavren could not open the dashboard in this window.' },
    ],
    ['a malformed reply is a failed action', () => ({ ok: 'true', message: 'Opened Orvel Tavren.' }), ACTION_FAILED],
    ['a reply without a message is a failed action', () => ({ ok: true }), ACTION_FAILED],
    // The store turns any rejection into its own text; the error-text table plays no part here.
    [
      'a native failure is a failed action',
      () => Promise.reject('The operating system could not start the default browser.'),
      ACTION_FAILED,
    ],
  ];
  it.each(handOffs)('hands the address to desktop_navigate_to_dashboard: %s', async (_name, reply, notice) => {
    const { app, replies, sent } = await settledOnPage();
    replies.navigate = reply;
    app.snapshotState.setNotice(EARLIER_NOTICE);
    const before = sent.length;
    void app.screens.startup.open();
    await vi.advanceTimersByTimeAsync(100);
    expect(sent.slice(before).filter((call) => call.name === 'desktop_navigate_to_dashboard')).toEqual([
      { name: 'desktop_navigate_to_dashboard', args: { url: sessionUrl() } },
    ]);
    expect(app.snapshotState.notice).toEqual(notice);
    expect(app.marks.isBusy('browser')).toBe(false);
    app.dispose();
  });
});

describe('screen choice', () => {
  it('shows an update session that appears over the settings screen, and settings again when it ends', async () => {
    const { app, calls, emit } = model({ ...base, desktop_get_shell_view: 'settings' });
    await vi.advanceTimersByTimeAsync(10);
    expect(AppFrame({ model: app }).type).toBe(SettingsScreen);
    const redraws = vi.fn();
    app.subscribe(redraws);

    const session = { ...defaultUpdateSession(), phase: 'updating', title: 'Updating Tavren CLI', percent: 40 };
    emit('desktop-update-session', session);
    expect(redraws).toHaveBeenCalledTimes(1);
    const during = AppFrame({ model: app });
    expect(during.type).toBe(UpdateSessionScreen);
    expect(during.props.model.session).toEqual(session);

    emit('desktop-update-session', { ...session, phase: 'idle' });
    expect(redraws).toHaveBeenCalledTimes(2);
    expect(AppFrame({ model: app }).type).toBe(SettingsScreen);
    // The session never touched the view, and no start-up run began under either screen.
    expect(calls).not.toContain('desktop_set_shell_view');
    expect(calls).not.toContain('desktop_get_snapshot');
    app.dispose();
  });
});
