// Version texts: the strict semantic version (the Desktop's own), the Core's versions with their
// Python-style forms, the Desktop version of an update feed, the Core's `--version` output, and
// the order of versions. The input is up to three versions, one per line.
//
// Properties: a semantic version is written back as its own text, and every version read writes a
// text that reads as the same version; the order is a strong order (equal only for the same
// version, reversed when the sides are, transitive); the support check and the channel follow the
// version read; the version word of an output is its last word and a Core version.

#include <algorithm>
#include <vector>

#include "core/core_version.h"
#include "fuzz/fuzz_support.h"
#include "updates/desktop_update/status.h"

namespace {

using tavren::SemanticVersion;
using tavren::fuzz::check;
using tavren::fuzz::check_equal;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < 3) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::strong_ordering reversed(std::strong_ordering order) {
  if (order == std::strong_ordering::less) return std::strong_ordering::greater;
  if (order == std::strong_ordering::greater) return std::strong_ordering::less;
  return order;
}

void check_one(std::string_view text, std::vector<SemanticVersion>& read) {
  if (const auto strict = tavren::parse_semantic_version(text)) {
    check_equal(tavren::to_string(*strict), text, "a semantic version is written as its own text");
    read.push_back(*strict);
  }
  if (const auto desktop = tavren::parse_desktop_version(text)) {
    check(tavren::parse_desktop_version(tavren::to_string(*desktop)) == desktop,
          "a Desktop version, written again, reads the same", text);
  }
  const auto core = tavren::parse_core_version(text);
  if (core) {
    const std::string written = tavren::to_string(*core);
    check(tavren::parse_semantic_version(written) == core, "a Core version is written as a semantic version", written);
    check(tavren::parse_core_version(written) == core, "a Core version, written again, reads the same", written);
    read.push_back(*core);
  }
  check(tavren::check_supported_core_version(text).has_value() == (core && core->major == 3),
        "exactly the Core versions of major 3 are supported", text);
  const bool alpha = core && (core->pre_release == "alpha" || core->pre_release.starts_with("alpha."));
  check((tavren::core_channel_of_version(text) == tavren::CoreChannel::alpha) == alpha,
        "the alpha channel is the alpha pre-releases'", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavren::fuzz::input_text(data, size);
  std::vector<SemanticVersion> read;
  for (const std::string_view line : lines_of(text)) check_one(line, read);

  for (const auto& first : read) {
    check(first <=> first == std::strong_ordering::equal, "a version equals itself", tavren::to_string(first));
    for (const auto& second : read) {
      const auto order = first <=> second;
      check(order == reversed(second <=> first), "the order reverses with its sides",
            tavren::to_string(first) + " " + tavren::to_string(second));
      check((order == std::strong_ordering::equal) == (first == second), "only the same version orders equal",
            tavren::to_string(first) + " " + tavren::to_string(second));
      for (const auto& third : read) {
        if (first < second && second < third) {
          check(first < third, "the order is transitive",
                tavren::to_string(first) + " " + tavren::to_string(second) + " " + tavren::to_string(third));
        }
      }
    }
  }

  if (const auto word = tavren::core_version_word_from_output(text)) {
    check(tavren::parse_core_version(*word).has_value(), "the version word is a Core version", *word);
    check(text.find(*word) != std::string_view::npos, "the version word is printed as it is", *word);
  }
  return 0;
}
