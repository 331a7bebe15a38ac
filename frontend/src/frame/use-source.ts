import { useEffect, useReducer } from 'preact/hooks';

export interface Subscribable {
  subscribe(listener: () => void): () => void;
}

/** Re-renders the component whenever the source announces a change. */
export function useSource(source: Subscribable): void {
  const [, bump] = useReducer((count: number, _change: void) => count + 1, 0);
  useEffect(() => source.subscribe(() => bump()), [source]);
}
