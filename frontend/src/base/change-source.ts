// The one way the page's state holders announce a change: a holder extends ChangeSource and calls
// changed(); whatever draws from it subscribes. Plain TypeScript, used by every other folder.

export type ChangeListener = () => void;

/** Anything whose changes can be followed; subscribing gives the operation that ends it. */
export interface Subscribable {
  subscribe(listener: ChangeListener): () => void;
}

export class ChangeSource implements Subscribable {
  private readonly listeners = new Set<ChangeListener>();

  subscribe(listener: ChangeListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * Tells every listener, in the order they subscribed. A listener that subscribes or leaves while
   * they are told takes part from the next change on.
   */
  protected changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Drops every listener, as a holder does when it is torn down. */
  protected dropListeners(): void {
    this.listeners.clear();
  }
}

/** Follows several sources as one: the listener hears a change of any of them. */
export function subscribeAll(sources: readonly Subscribable[], listener: ChangeListener): () => void {
  const stops = sources.map((source) => source.subscribe(listener));
  return () => {
    for (const stop of stops) stop();
  };
}
