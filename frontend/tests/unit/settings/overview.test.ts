import { describe, expect, it } from 'vitest';
import type { CoreUpdateStatus, DesktopUpdateStatus } from '../../../src/bridge/types';
import {
  checkSummary,
  coreKindLabel,
  coreRowState,
  desktopRowState,
  isSettingsOverview,
  permissionNote,
  relativeCheckTime,
} from '../../../src/screens/settings/overview';
import { overview } from '../../support/overviews';

const desktop = (change: Partial<DesktopUpdateStatus> = {}) => ({ ...overview().desktopUpdate, ...change });
const core = (change: Partial<CoreUpdateStatus> = {}) => ({ ...overview().coreUpdate, ...change });

describe('settings overview validation', () => {
  const valid = overview();
  const { notificationPermission: _dropped, ...withoutPermission } = valid;
  it.each([
    ['the full record', valid, true],
    ['no notification permission', withoutPermission, true],
    ['null Core version and support code', { ...valid, coreVersion: null, lastSupportCode: null }, true],
    ['null observation', { ...valid, policyObservation: null }, true],
    ['a list', [valid], false],
    ['an age of 1.5 seconds', { ...valid, policyObservation: { ...valid.policyObservation!, sampleAgeSeconds: 1.5 } }, false],
    ['a negative age', { ...valid, policyObservation: { ...valid.policyObservation!, sampleAgeSeconds: -1 } }, false],
    ['an age past 2^53 - 1', { ...valid, policyObservation: { ...valid.policyObservation!, sampleAgeSeconds: 2 ** 53 } }, false],
    ['another contract', { ...valid, policyObservation: { ...valid.policyObservation!, contractVersion: 'v2' } }, false],
    ['an unknown cloud state', { ...valid, policyObservation: { ...valid.policyObservation!, cloudState: 'up' } }, false],
    ['an unknown permission', { ...valid, notificationPermission: 'allowed' }, false],
    ['a number as app version', { ...valid, appVersion: 3 }, false],
    ['a text as follows-preference', { ...valid, coreChannelFollowsPreference: 'true' }, false],
    ['null preferences', { ...valid, preferences: null }, false],
    ['a list as Core update', { ...valid, coreUpdate: [] }, false],
  ])('%s: %s', (_name, value, accepted) => {
    expect(isSettingsOverview(value)).toBe(accepted);
  });

  it('accepts an observation missing nothing but refuses one that misses a member', () => {
    const { appliedEvidence: _gone, ...partial } = valid.policyObservation!;
    expect(isSettingsOverview({ ...valid, policyObservation: partial })).toBe(false);
  });
});

describe('update rows', () => {
  it.each([
    [desktop({ phase: 'checking' }), 'busy', 'Checking…', false],
    [desktop({ phase: 'installing' }), 'busy', 'Installing the update…', false],
    [desktop({ phase: 'ready', latestVersion: '3.0.97' }), 'action', 'Update ready — restart to finish', true],
    [desktop({ phase: 'ready' }), 'action', 'Update ready — restart to finish', false],
    [desktop({ phase: 'failed' }), 'error', 'The last check did not finish. Try again.', false],
    [desktop({ checkedAt: '2026-12-17T05:00:00Z' }), 'ok', "You're on the latest version", false],
    [desktop({ phase: 'current', message: 'Checked by the tray.' }), 'unknown', 'Checked by the tray.', false],
    [desktop(), 'unknown', 'Not checked yet', false],
  ])('Desktop %o is %s "%s"', (status, tone, label, notes) => {
    expect(desktopRowState(status)).toEqual({ tone, label, releaseNotes: notes });
  });

  it.each([
    [core({ status: 'managed_externally', latestVersion: '9.9.9' }), '3.0.193', 'unknown', 'Updated outside this app'],
    [core({ status: 'publishing' }), '3.0.193', 'busy', 'A newer Tavren CLI is still publishing'],
    [core({ status: 'checking' }), '3.0.193', 'busy', 'Checking…'],
    [core({ status: 'failed' }), '3.0.193', 'error', 'The last update did not finish. Try again.'],
    [core({ latestVersion: '3.0.194' }), '3.0.193', 'action', 'Update ready'],
    [core({ latestVersion: '3.0.100' }), '3.0.193', 'action', 'Update ready'], // an older latest still differs
    [core({ latestVersion: '3.0.194', currentVersion: '3.0.194' }), '', 'ok', "You're on the latest version"],
    [core({ lastCheckedAt: '2026-12-17T05:00:00Z' }), '3.0.193', 'ok', "You're on the latest version"],
    [core({ status: 'updated' }), '3.0.193', 'ok', "You're on the latest version"],
    [core({ latestVersion: '3.0.193' }), '3.0.193', 'ok', "You're on the latest version"],
    [core(), '3.0.193', 'unknown', 'Not checked yet'],
  ])('Tavren CLI %o with Core %s is %s "%s"', (status, version, tone, label) => {
    const state = coreRowState(status, version);
    expect([state.tone, state.label]).toEqual([tone, label]);
    expect(state.releaseNotes).toBe(tone === 'action');
  });

  it('a packaged Core offers the download page', () => {
    expect(coreRowState(core({ status: 'packaged' }), '3.0.193')).toEqual({
      tone: 'unknown',
      label: 'Updates with Desktop',
      releaseNotes: true,
      releaseNotesLabel: 'Open download page',
    });
  });

  it.each([
    ['bundled', 'Built in'],
    ['managed', 'Managed by this app'],
    ['external', 'Installed separately'],
    ['override', 'Developer override'],
    ['unresolved', 'Not detected yet'],
  ])('Core kind %s reads %s', (kind, label) => {
    expect(coreKindLabel(kind)).toBe(label);
  });
});

describe('check times and summaries', () => {
  const now = Date.parse('2026-12-17T12:00:00Z');
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  it.each([
    [null, 'Never'],
    ['', 'Never'],
    ['yesterday', 'Unknown'],
    [ago(5), '5 seconds ago'],
    [ago(90 * 60), '1 hour ago'],
    [ago(3 * 86400), '3 days ago'],
    [ago(40 * 86400), 'last month'],
    [ago(-2 * 3600), 'in 2 hours'],
  ])('%s reads "%s"', (time, text) => {
    expect(relativeCheckTime(time, now, 'en-US')).toBe(text);
  });

  it.each([
    [null, core(), undefined, 'The check did not finish. Try again.'],
    [desktop(), null, undefined, 'The check did not finish. Try again.'],
    [desktop({ phase: 'failed' }), core(), undefined, 'The check did not finish. Try again.'],
    [desktop(), core({ status: 'failed' }), undefined, 'The check did not finish. Try again.'],
    [desktop({ phase: 'ready' }), core(), undefined, 'An update is ready.'],
    [desktop(), core({ latestVersion: '3.0.194' }), undefined, 'An update is ready.'],
    [desktop(), core({ latestVersion: '3.0.194', currentVersion: '3.0.190' }), '3.0.194', "You're up to date."],
    [desktop({ phase: 'checking' }), core(), undefined, 'Still checking. Results update in a moment.'],
    [desktop(), core({ status: 'publishing' }), undefined, 'A newer Tavren CLI is still publishing. Try again in a minute.'],
    [desktop(), core({ status: 'packaged' }), undefined, 'Tavren CLI ships with Desktop. Download a newer Desktop installer.'],
    [desktop(), core(), undefined, "You're up to date."],
  ])('check %#: "%s"', (desktopStatus, coreStatus, version, text) => {
    expect(checkSummary(desktopStatus, coreStatus, version)).toBe(text);
  });

  it('words every permission, an absent one as unknown', () => {
    expect(permissionNote(undefined)).toBe(permissionNote('unknown'));
    expect(new Set(['granted', 'denied', 'not_requested', 'unavailable', 'unknown'].map(permissionNote)).size).toBe(5);
  });
});
