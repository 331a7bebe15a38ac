#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tavren {

// The application's typed state store: one shared instance per controller type, registered once
// at start and read by every part that is handed the application. Thread-safe.
class ControllerStore {
 public:
  // Registers the controller; false (and the store unchanged) when that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> controller) {
    std::scoped_lock lock(mutex_);
    return controllers_.try_emplace(std::type_index(typeid(T)), std::move(controller)).second;
  }

  // The managed controller of that type, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::scoped_lock lock(mutex_);
    auto found = controllers_.find(std::type_index(typeid(T)));
    if (found == controllers_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> controllers_;
};

}  // namespace tavren
