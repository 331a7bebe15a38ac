#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavren::testing {

// Sets (or, with a null pointer or no value, removes) an environment variable of this process for
// one scope and puts the old value back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(std::string name, const char* value)
      : ScopedVariable(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tavren::testing
