import { describe, expect, it } from 'vitest';
import { isDashboardSessionUrl, isDesktopSnapshot } from '../../../src/snapshot/validation';
import { checkingSnapshot, invalidReplySnapshot } from '../../../src/snapshot/page-snapshots';
import { readySnapshot, sessionUrl, snapshotWithoutSession } from '../../support/snapshots';

type Json = Record<string, any>;
type Change = (snapshot: Json) => void;

const long = (n: number) => 'x'.repeat(n);

function changed(change: Change): Json {
  const snapshot: Json = structuredClone(readySnapshot());
  change(snapshot);
  return snapshot;
}

describe('isDesktopSnapshot', () => {
  const accepted: Array<[string, Change]> = [
    ['the snapshot as sent', () => undefined],
    ['an extra key', (s) => (s.somethingNew = { nested: true })],
    ['no dashboardSessionUrl', (s) => delete s.dashboardSessionUrl],
    ['an empty dashboardSessionUrl', (s) => (s.dashboardSessionUrl = '')],
    ['coreVersion null', (s) => (s.coreVersion = null)],
    ['a message of 2048 characters', (s) => (s.message = long(2048))],
    ['a coreVersion of 256 characters', (s) => (s.coreVersion = long(256))],
    ['checkedAt in UTC with a final Z', (s) => (s.checkedAt = '2025-03-14T09:26:53Z')],
    ['checkedAt with six fraction digits and an offset', (s) => (s.checkedAt = '2025-03-14T09:26:53.123456+05:30')],
    ['checkedAt with a month 13', (s) => (s.checkedAt = '2025-13-14T09:26:53Z')],
    ['checkedAt of exactly 64 characters', (s) => (s.checkedAt = `2025-03-14T09:26:53.${'1'.repeat(43)}Z`)],
    ['a count of 1,000,000,000', (s) => (s.receipts.total = 1_000_000_000)],
    ['empty lists', (s) => ((s.apps = []), (s.pendingApprovals = []), (s.recentReceipts = []))],
    ['a cloud summary without policySyncError', (s) => delete s.cloud.policySyncError],
    ['a cloud policyLastAckAt that is a timestamp', (s) => (s.cloud.policyLastAckAt = '2025-03-14T09:00:00Z')],
    ['any Core update status word', (s) => (s.coreUpdate.status = 'repaired')],
    ['the status checking', (s) => (s.status = 'checking')],
  ];
  it.each(accepted)('accepts %s', (_name, change) => {
    expect(isDesktopSnapshot(changed(change))).toBe(true);
  });

  const rejected: Array<[string, Change]> = [
    ['dashboardSessionUrl null', (s) => (s.dashboardSessionUrl = null)],
    ['a dashboardSessionUrl longer than 2048', (s) => (s.dashboardSessionUrl = long(2049))],
    ['another schema', (s) => (s.schema = 'tavren-desktop-snapshot.v2')],
    ['no schema', (s) => delete s.schema],
    ['an unknown status', (s) => (s.status = 'failed')],
    ['no coreVersion', (s) => delete s.coreVersion],
    ['a coreVersion of 257 characters', (s) => (s.coreVersion = long(257))],
    ['a numeric coreVersion', (s) => (s.coreVersion = 3)],
    ['an unknown runtimeSource', (s) => (s.runtimeSource = 'override')],
    ['a message of 2049 characters', (s) => (s.message = long(2049))],
    ['checkedAt with a blank instead of T', (s) => (s.checkedAt = '2025-03-14 09:26:53Z')],
    ['checkedAt with a lower-case t', (s) => (s.checkedAt = '2025-03-14t09:26:53Z')],
    ['checkedAt with a lower-case z', (s) => (s.checkedAt = '2025-03-14T09:26:53z')],
    ['checkedAt with an offset without colon', (s) => (s.checkedAt = '2025-03-14T09:26:53+0530')],
    ['checkedAt without a zone', (s) => (s.checkedAt = '2025-03-14T09:26:53')],
    ['checkedAt longer than 64 characters', (s) => (s.checkedAt = `2025-03-14T09:26:53.${'1'.repeat(44)}Z`)],
    ['checkedAt with non-ASCII digits', (s) => (s.checkedAt = '２025-03-14T09:26:53Z')],
    ['daemonRunning as a text', (s) => (s.daemonRunning = 'true')],
    ['an unknown protection', (s) => (s.protection = 'safe')],
    ['apps as a record', (s) => (s.apps = {})],
    ['an app of an unknown kind', (s) => (s.apps[0].kind = 'browser')],
    ['an app without lastVerifiedAt', (s) => delete s.apps[0].lastVerifiedAt],
    ['an app with an unknown protection', (s) => (s.apps[0].protection = 'ok')],
    ['a count of 1,000,000,001', (s) => (s.receipts.total = 1_000_000_001)],
    ['a count of -1', (s) => (s.approvals.pending = -1)],
    ['a count of 2.5', (s) => (s.receipts.blockedToday = 2.5)],
    ['a count as a text', (s) => (s.approvals.resolvedToday = '3')],
    ['approvals as null', (s) => (s.approvals = null)],
    ['an approval request with an unknown risk', (s) => (s.pendingApprovals[0].risk = 'severe')],
    ['an approval request with an unknown scope', (s) => (s.pendingApprovals[0].scope = 'machine')],
    ['a null element among the approval requests', (s) => s.pendingApprovals.push(null)],
    ['a receipt with an unknown decision', (s) => (s.recentReceipts[0].decision = 'denied')],
    ['a receipt without verified', (s) => delete s.recentReceipts[0].verified],
    ['receipts as a list', (s) => (s.receipts = [])],
    ['a cloud summary without workspaceName', (s) => delete s.cloud.workspaceName],
    ['a cloud summary with an unknown status', (s) => (s.cloud.status = 'offline')],
    ['a cloud policyBundleHash that is a number', (s) => (s.cloud.policyBundleHash = 12)],
    ['a cloud policyLastAckAt that is no timestamp', (s) => (s.cloud.policyLastAckAt = 'yesterday')],
    ['an unknown update channel', (s) => (s.preferences.updateChannel = 'alpha')],
    ['preferences without hideOnClose', (s) => delete s.preferences.hideOnClose],
    ['no supportedCoreRange', (s) => delete s.supportedCoreRange],
    ['a Core update status word of 257 characters', (s) => (s.coreUpdate.status = long(257))],
    ['a Core update lastCheckedAt that is no timestamp', (s) => (s.coreUpdate.lastCheckedAt = 'now')],
    ['no coreUpdate', (s) => delete s.coreUpdate],
  ];
  it.each(rejected)('rejects %s', (_name, change) => {
    expect(isDesktopSnapshot(changed(change))).toBe(false);
  });

  it('rejects values that are no record and keys inherited from a prototype', () => {
    for (const value of [null, undefined, 'snapshot', 7, [readySnapshot()]]) {
      expect(isDesktopSnapshot(value), String(value)).toBe(false);
    }
    const { schema, ...rest } = readySnapshot();
    expect(isDesktopSnapshot(Object.assign(Object.create({ schema }), rest))).toBe(false);
  });

  it('accepts the snapshots the page makes itself', () => {
    expect(isDesktopSnapshot(checkingSnapshot(Date.UTC(2025, 2, 14)))).toBe(true);
    const invalid = invalidReplySnapshot(Date.UTC(2025, 2, 14, 9, 5, 7, 42));
    expect(isDesktopSnapshot(invalid)).toBe(true);
    expect(invalid.checkedAt).toBe('2025-03-14T09:05:07.042Z');
    expect(invalid.message).toBe('The local Orvel Tavren runtime did not return a valid Desktop snapshot.');
    expect('dashboardSessionUrl' in invalid).toBe(false);
    expect(isDesktopSnapshot(snapshotWithoutSession())).toBe(true);
  });
});

describe('isDashboardSessionUrl', () => {
  const prefix = 'tvds.';
  // The token's length is what a 4096-character limit is measured on, prefix included.
  const tokenOf = (length: number) => prefix + 'a'.repeat(length - prefix.length);

  const encodedUrlOf = (length: number) => {
    const base = sessionUrl(47831, prefix);
    const pad = length - base.length;
    return base + '%41'.repeat(Math.floor(pad / 3)) + 'A'.repeat(pad % 3);
  };

  const cases: Array<[string, unknown, boolean]> = [
    ['the canonical address', sessionUrl(), true],
    ['a token of 4096 characters', sessionUrl(47831, tokenOf(4096)), true],
    ['a token of 4097 characters', sessionUrl(47831, tokenOf(4097)), false],
    ['port 1', sessionUrl(1), true],
    ['port 65535', sessionUrl(65535), true],
    ['port 80, lost in parsing', sessionUrl(80), false],
    ['no port', 'http://127.0.0.1/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['port 65536', sessionUrl(65536), false],
    ['a user name', 'http://user@127.0.0.1:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['a password', 'http://:secret@127.0.0.1:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['the host localhost', 'http://localhost:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['the host 127.0.0.2', 'http://127.0.0.2:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['the IPv6 loopback', 'http://[::1]:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['a host that parses to 127.0.0.1', 'http://0x7f.0.0.1:47831/?desktop_embed=1#tavren-token=tvds.a.b', true],
    ['https', 'https://127.0.0.1:47831/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['another path', 'http://127.0.0.1:47831/dashboard?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['no query', 'http://127.0.0.1:47831/#tavren-token=tvds.a.b', false],
    ['desktop_embed=0', 'http://127.0.0.1:47831/?desktop_embed=0#tavren-token=tvds.a.b', false],
    ['a second query parameter', 'http://127.0.0.1:47831/?desktop_embed=1&x=2#tavren-token=tvds.a.b', false],
    ['a second fragment parameter', 'http://127.0.0.1:47831/?desktop_embed=1#tavren-token=tvds.a.b&x=1', false],
    ['a token without the prefix', 'http://127.0.0.1:47831/?desktop_embed=1#tavren-token=abcd.a.b', false],
    ['the prefix without its dot', 'http://127.0.0.1:47831/?desktop_embed=1#tavren-token=tvdsab', false],
    ['no fragment', 'http://127.0.0.1:47831/?desktop_embed=1', false],
    ['another fragment name', 'http://127.0.0.1:47831/?desktop_embed=1#token=tvds.a.b', false],
    ['a relative address', '/?desktop_embed=1#tavren-token=tvds.a.b', false],
    ['an empty text', '', false],
    // Percent-encoded, the token is short once decoded but the address is long.
    ['an address of 8192 characters', encodedUrlOf(8192), true],
    ['an address of 8193 characters', encodedUrlOf(8193), false],
    ['no text', 47831, false],
    ['null', null, false],
  ];
  it.each(cases)('%s: %s', (_name, value, expected) => {
    expect(isDashboardSessionUrl(value)).toBe(expected);
  });
});
