#include "commands/snapshot_cache.h"

#include <utility>

namespace tavren {

void SnapshotCache::store(const DesktopSnapshot& snapshot) { store(DesktopSnapshot(snapshot)); }

void SnapshotCache::store(DesktopSnapshot&& snapshot) {
  std::optional<DesktopSnapshot> previous(std::move(snapshot));
  {
    std::scoped_lock lock(mutex_);
    std::swap(snapshot_, previous);
  }
  // The old snapshot is freed here, outside the lock.
}

std::optional<DesktopSnapshot> SnapshotCache::read() const {
  std::scoped_lock lock(mutex_);
  return snapshot_;
}

}  // namespace tavren
