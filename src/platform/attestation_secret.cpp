#include "platform/attestation_secret.h"

// GCC 12 at -O3 warns falsely that the held std::optional<std::string> may be used uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <sodium.h>
#include <unistd.h>

#include <mutex>

#include "platform/environment.h"

namespace tavren::platform {
namespace {

// Wiped when the process ends normally too (a second launch that handed over and returned).
struct Holder {
  std::mutex mutex;
  std::optional<std::string> secret;  // guarded by mutex

  ~Holder() { wipe_locked(); }

  void wipe_locked() {
    if (secret && !secret->empty()) sodium_memzero(secret->data(), secret->size());
    secret.reset();
  }
};

Holder& holder() {
  static Holder instance;
  return instance;
}

}  // namespace

void hold_attestation_secret(std::optional<std::string_view> secret) {
  Holder& held = holder();
  std::scoped_lock lock(held.mutex);
  held.wipe_locked();
  if (secret) held.secret.emplace(*secret);
}

std::optional<std::string> held_attestation_secret() {
  Holder& held = holder();
  std::scoped_lock lock(held.mutex);
  return held.secret;
}

void wipe_attestation_secret() {
  Holder& held = holder();
  std::scoped_lock lock(held.mutex);
  held.wipe_locked();
}

std::vector<std::string> own_environment_with_attestation_secret() {
  const std::string prefix = std::string(attestation_secret_variable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
  }
  if (auto secret = held_attestation_secret()) entries.push_back(prefix + *secret);
  return entries;
}

}  // namespace tavren::platform
