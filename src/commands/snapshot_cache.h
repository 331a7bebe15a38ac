#pragma once

// The last snapshot that a command produced for the front end.

#include <optional>

#include "base/guarded.h"
#include "core/desktop_snapshot.h"

namespace tavren {

// One lock over an optional snapshot, empty at start. Values go in and out as deep copies.
class SnapshotCache {
 public:
  void store(const DesktopSnapshot& snapshot);
  void store(DesktopSnapshot&& snapshot);
  std::optional<DesktopSnapshot> read() const;

 private:
  Guarded<std::optional<DesktopSnapshot>> snapshot_;
};

}  // namespace tavren
