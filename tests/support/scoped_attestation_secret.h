#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/attestation_secret.h"

namespace tavren::testing {

// Holds the request-signing secret (or none) for one scope, as the process entry would have handed
// it in, and puts the one held before back afterwards.
class ScopedAttestationSecret {
 public:
  explicit ScopedAttestationSecret(std::optional<std::string_view> secret)
      : previous_(platform::held_attestation_secret()) {
    platform::hold_attestation_secret(secret);
  }
  ScopedAttestationSecret(const ScopedAttestationSecret&) = delete;
  ScopedAttestationSecret& operator=(const ScopedAttestationSecret&) = delete;
  ~ScopedAttestationSecret() {
    platform::hold_attestation_secret(previous_ ? std::optional<std::string_view>(*previous_) : std::nullopt);
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace tavren::testing
