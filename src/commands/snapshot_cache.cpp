#include "commands/snapshot_cache.h"

#include <utility>

namespace tavren {

void SnapshotCache::store(const DesktopSnapshot& snapshot) { store(DesktopSnapshot(snapshot)); }

void SnapshotCache::store(DesktopSnapshot&& snapshot) {
  // The old snapshot is freed here, outside the lock.
  (void)snapshot_.exchange(std::optional<DesktopSnapshot>(std::move(snapshot)));
}

std::optional<DesktopSnapshot> SnapshotCache::read() const { return snapshot_.read(); }

}  // namespace tavren
