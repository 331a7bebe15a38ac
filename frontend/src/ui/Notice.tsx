import type { NoticeRecord } from '../snapshot/store';

export function noticeShows(notice: NoticeRecord | null): notice is NoticeRecord {
  return notice !== null && notice.message.trim() !== '';
}

/** The result notice of an action; drawn only when its message is not blank. */
export function Notice({ notice, onClose }: { notice: NoticeRecord | null; onClose: () => void }) {
  if (!noticeShows(notice)) return null;
  return (
    <div class={notice.ok ? 'notice success' : 'notice error'} role="status">
      {notice.ok ? <strong>Complete</strong> : null}
      <span>{notice.message}</span>
      <button type="button" aria-label="Dismiss notification" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
