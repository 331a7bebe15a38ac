// The page of a screen that later work fills: the brand header and a card with the screen's title,
// its way back and whatever the screen puts in it, so that no view leaves the window empty.

import type { ComponentChildren } from 'preact';
import { BrandHeader } from './Brand';

export interface HoldingPageProps {
  title: string;
  children?: ComponentChildren;
  back?: { label: string; onBack: () => void };
}

export function HoldingPage(props: HoldingPageProps) {
  return (
    <main class="onboarding-shell shell-page">
      <BrandHeader />
      <section class="onboarding-card shell-settings-card">
        {props.back ? (
          <button type="button" class="text-button shell-back-button" onClick={props.back.onBack}>
            {props.back.label}
          </button>
        ) : null}
        <h1>{props.title}</h1>
        {props.children}
      </section>
    </main>
  );
}
