import { useLayoutEffect, useReducer } from 'preact/hooks';
import type { Subscribable } from '../base/change-source';

/**
 * Re-renders the component whenever the source announces a change. The subscription is made as the
 * component is drawn (a layout effect), so no change made right after the first render is missed.
 */
export function useSource(source: Subscribable): void {
  const [, bump] = useReducer((count: number, _change: void) => count + 1, 0);
  useLayoutEffect(() => source.subscribe(() => bump()), [source]);
}
