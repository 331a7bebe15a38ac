// The full-window update screen: the phase and progress of the session, the approval proof form
// while the session waits for it, and the ways out.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { DesktopPreferences } from '../../bridge/types';
import { BrandHeader } from '../../ui/Brand';
import { formatElapsed } from '../../ui/format';
import { Icon } from '../../ui/Icon';
import { Notice } from '../../ui/Notice';
import { useSource } from '../../ui/use-source';
import '../../ui/startup-card.css';
import {
  CLOCK_TICK_MS,
  SAVE_FAILED,
  codeDigits,
  isProofValid,
  proofArguments,
  proofFailureText,
  runningFootnote,
  sessionView,
  wayOutOffered,
  type ProofMethod,
  type SessionView,
  type UpdateSessionScreenModel,
} from './update-session-model';
import './update-session.css';

/** Milliseconds since the current timed phase began; 0 while not timed. */
function useElapsed(view: SessionView): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    setElapsed(0);
    if (!view.timed) return undefined;
    const started = Date.now();
    const timer = setInterval(() => setElapsed(Date.now() - started), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [view.timed, view.phase]);
  return view.timed ? elapsed : 0;
}

function Spinning({ when, otherwise }: { when: boolean; otherwise: string }) {
  return when ? <Icon name="refresh" class="spin" /> : <Icon name={otherwise} />;
}

export function UpdateSessionScreen({ model }: { model: UpdateSessionScreenModel }) {
  useSource(model.actions);
  const view = sessionView(model.session);
  const elapsed = useElapsed(view);
  const locked = model.actionsBusy;
  return (
    <div
      // The room below the card is always kept: a notice that comes or goes moves nothing.
      class="onboarding-shell has-floating-notice"
      role={view.failed ? 'alert' : 'status'}
      aria-live={view.failed ? 'assertive' : 'polite'}
      aria-busy={view.busy ? 'true' : 'false'}
    >
      <BrandHeader />
      <section class={view.failed ? 'onboarding-card startup-card startup-recovery-card' : 'onboarding-card startup-card'}>
        <div class={view.failed ? 'onboarding-art startup-art danger' : 'onboarding-art startup-art'}>
          {view.failed ? (
            <Icon name="warning" />
          ) : view.succeeded ? (
            <Icon name="check" />
          ) : (
            <Icon name="refresh" class={view.busy ? 'spin' : undefined} />
          )}
        </div>
        <h1>{view.title}</h1>
        <p class="update-session-detail">{view.detail}</p>
        {view.versionLine !== null ? (
          <p class="startup-version-line" aria-label={view.versionLine}>
            {view.versionLine}
          </p>
        ) : null}
        <div class="startup-progress-block">
          <div class="startup-progress-labels">
            <span>{view.phaseLabel}</span>
            <span>{view.figure}</span>
          </div>
          <div
            class={view.failed ? 'startup-progress-track failed' : 'startup-progress-track'}
            role="progressbar"
            aria-label="Update progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={typeof view.rawPercent === 'number' ? view.rawPercent : 0}
            aria-valuetext={view.failed ? 'Update did not finish' : `${String(view.rawPercent)} percent`}
          >
            <div class="startup-progress-fill" style={{ transform: `scaleX(${view.percent / 100})` }} />
          </div>
        </div>
        {view.awaitingProof && view.proofMethod !== null ? (
          <ProofForm key={view.proofMethod} method={view.proofMethod} locked={locked} model={model} />
        ) : null}
        <SessionActions model={model} view={view} elapsed={elapsed} />
      </section>
      <Notice notice={model.notice} onClose={model.closeNotice} />
    </div>
  );
}

function SessionActions({ model, view, elapsed }: { model: UpdateSessionScreenModel; view: SessionView; elapsed: number }) {
  const locked = model.actionsBusy;
  const { continuing } = model;
  if (!view.succeeded && !view.failed) {
    return (
      <>
        <p class="startup-elapsed" role="status">
          {formatElapsed(elapsed)} elapsed
        </p>
        <p class="startup-footnote">{runningFootnote(view, elapsed)}</p>
        {wayOutOffered(view, elapsed) ? (
          <div class="onboarding-actions startup-actions">
            <button type="button" class="primary-button" disabled={locked} onClick={model.useCurrentVersion}>
              <Spinning when={continuing} otherwise="check" />
              {continuing ? 'Opening Orvel Tavren…' : view.phase === 'updating' ? 'Open Orvel Tavren' : 'Use current version'}
            </button>
          </div>
        ) : null}
      </>
    );
  }
  const openDashboard = (label: string, className: string) => (
    <button type="button" class={className} disabled={locked} onClick={model.continueToDashboard}>
      <Spinning when={continuing} otherwise="check" />
      {continuing ? label : 'Open dashboard'}
    </button>
  );
  if (view.succeeded && view.desktopReleaseRequired) {
    return (
      <div class="onboarding-actions startup-actions">
        <button type="button" class="primary-button" disabled={locked} onClick={model.openDesktopRelease}>
          <Spinning when={model.openingRelease} otherwise="external" />
          {model.openingRelease ? 'Opening download page…' : 'Download Desktop update'}
        </button>
        {openDashboard('Opening Orvel Tavren…', 'secondary-button')}
      </div>
    );
  }
  if (view.succeeded) {
    return (
      <>
        <div class="onboarding-actions startup-actions">{openDashboard('Opening Orvel Tavren…', 'primary-button')}</div>
        {view.earlyAccessOffered ? <EarlyAccessOffer model={model} /> : null}
      </>
    );
  }
  return (
    <>
      {view.error !== null ? <p class="startup-retry-exhausted">{view.error}</p> : null}
      <div class="onboarding-actions startup-actions">
        <button type="button" class="secondary-button" disabled={locked} onClick={model.showDiagnosticLog}>
          <Spinning when={model.revealingLog} otherwise="external" />
          {model.revealingLog ? 'Opening log…' : 'Show diagnostic log'}
        </button>
        <button type="button" class="secondary-button" disabled={locked} onClick={model.retryUpdate}>
          <Icon name="refresh" class={model.retrying ? 'spin' : undefined} />
          {model.retrying ? 'Starting update…' : 'Try update again'}
        </button>
        {openDashboard('Opening dashboard…', 'primary-button')}
      </div>
    </>
  );
}

const PROOF_FIELDS: Record<ProofMethod, { label: string; help: string }> = {
  password: { label: 'Approval password', help: 'Enter the approval password you set for updates.' },
  totp: {
    label: 'Authenticator code',
    help: 'Enter the current code from your authenticator app. Orvel Tavren uses it right away.',
  },
};

function ProofForm({ method, locked, model }: { method: ProofMethod; locked: boolean; model: UpdateSessionScreenModel }) {
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const valid = isProofValid(method, password, code);
  const { label, help } = PROOF_FIELDS[method];

  const submit = async (event: Event) => {
    event.preventDefault();
    if (!valid || submitting || locked) return;
    setSubmitting(true);
    setError(null);
    const [sentPassword, sentCode] = proofArguments(method, password, code);
    try {
      await model.submitProof(sentPassword, sentCode);
      setPassword('');
      setCode('');
    } catch (failure) {
      setError(proofFailureText(failure));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <form class="update-proof-form" onSubmit={submit} autoComplete="off" noValidate>
      <p class="update-proof-why">
        You turned on update approvals, so Orvel Tavren asks before it changes anything. This keeps other people and
        programs from changing it without you.
      </p>
      <label class="update-proof-field">
        <span>{label}</span>
        {method === 'password' ? (
          <input
            ref={field}
            type="password"
            name="password"
            autoComplete="current-password"
            minLength={1}
            required
            aria-describedby="update-proof-help"
            disabled={locked}
            value={password}
            onInput={(event) => {
              setPassword((event.currentTarget as HTMLInputElement).value);
              setCode('');
              setError(null);
            }}
          />
        ) : (
          <input
            ref={field}
            type="text"
            name="totp"
            inputMode="numeric"
            autoComplete="one-time-code"
            pattern="[0-9]*"
            spellcheck={false}
            aria-describedby="update-proof-help"
            disabled={locked}
            value={code}
            onInput={(event) => {
              const input = event.currentTarget as HTMLInputElement;
              const digits = codeDigits(input.value);
              input.value = digits;
              setCode(digits);
              setPassword('');
              setError(null);
            }}
          />
        )}
      </label>
      <p id="update-proof-help" class="update-proof-help">
        {help}
      </p>
      {error !== null ? (
        <p class="update-proof-error" role="alert">
          {error}
        </p>
      ) : null}
      <button type="submit" class="primary-button" disabled={!valid || locked || submitting}>
        {submitting ? 'Confirming…' : 'Approve and update'}
      </button>
    </form>
  );
}

function EarlyAccessOffer({ model }: { model: UpdateSessionScreenModel }) {
  const [preferences, setPreferences] = useState<DesktopPreferences | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  useEffect(() => {
    let live = true;
    model.readPreferences().then((read) => {
      if (live) setPreferences(read);
    });
    return () => {
      live = false;
    };
  }, [model]);
  if (preferences === null) return null;
  const beta = preferences.updateChannel === 'beta';

  const choose = async (updateChannel: DesktopPreferences['updateChannel']) => {
    if (saving) return;
    setSaving(true);
    setSaveFailed(false);
    const next = { ...preferences, updateChannel };
    const saved = await model.savePreferences(next);
    if (saved) {
      setPreferences(next);
      if (updateChannel === 'beta') void model.retryUpdate();
    } else {
      setSaveFailed(true);
    }
    setSaving(false);
  };

  return (
    <div class="early-access-row">
      <span>
        {beta
          ? "Early access is on — you'll get preview releases before everyone else."
          : 'Want new features sooner? Early access installs preview releases before everyone else.'}
      </span>
      <button type="button" class="text-button" disabled={saving} onClick={() => choose(beta ? 'stable' : 'beta')}>
        {saving ? 'Saving…' : beta ? 'Switch back to Recommended' : 'Turn on Early access'}
      </button>
      {saveFailed ? <p role="alert">{SAVE_FAILED}</p> : null}
    </div>
  );
}
