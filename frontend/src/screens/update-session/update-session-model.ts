// What the update-session screen shows: the session as the native side last told it, taken without
// validation.

import type { Follower } from '../../bridge/followers';
import type { UpdateSessionState } from '../../bridge/types';

export interface UpdateSessionScreenModel {
  readonly session: UpdateSessionState;
}

export function updateSessionScreenModel(follower: Pick<Follower<UpdateSessionState>, 'value'>): UpdateSessionScreenModel {
  return {
    get session() {
      return follower.value;
    },
  };
}
