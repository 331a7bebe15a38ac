// The update-session screen, for now a holding page with the session's title, detail and progress.

import { HoldingPage } from '../../ui/HoldingPage';
import { clampPercent } from '../../ui/format';
import type { UpdateSessionScreenModel } from './update-session-model';
import '../../ui/startup-card.css';
import './update-session.css';

export function UpdateSessionScreen({ model }: { model: UpdateSessionScreenModel }) {
  const { session } = model;
  const percent = clampPercent(typeof session.percent === 'number' ? session.percent : 0);
  return (
    <HoldingPage title={typeof session.title === 'string' ? session.title : ''}>
      <p>{typeof session.detail === 'string' ? session.detail : ''}</p>
      <div class="startup-progress-block">
        <div class="startup-progress-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
          <div class="startup-progress-fill" style={{ transform: `scaleX(${percent / 100})` }} />
        </div>
      </div>
    </HoldingPage>
  );
}
