/*
 * Turns version texts into SemanticVersion values, orders them, and draws the support and channel
 * decisions from them. parse_core_version is the shared entry: it tries the strict parser first,
 * and on failure rewrites a Python-style text as SemVer and gives that to the same strict parser,
 * which therefore has the last word on both paths. The support check, the channel lookup and the
 * search for a version word in command output all rest on it. probe_core_version sits on top,
 * running the executable and handing its output to that search. No mutable state is shared.
 */
#include "core/core_version.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tavren {
namespace {

constexpr std::string_view unknown_version_text = "unknown";
constexpr std::string_view version_argument = "--version";
constexpr std::string_view alpha_pre_release = "alpha";

// A form matches when the suffix is its marker followed by digits alone, so "a" takes "a2" but not
// "a" or "a2b".
struct SuffixForm {
  std::string_view marker;
  std::string_view pre_release;  // empty for the post form, which makes a build part
};

// Tried in this order.
constexpr std::array<SuffixForm, 5> suffix_forms = {{
    {"a", "-alpha."},
    {"b", "-beta."},
    {"rc", "-rc."},
    {".dev", "-dev."},
    {".post", ""},
}};
constexpr std::string_view post_build_prefix = "post.";

bool is_digit(char character) { return character >= '0' && character <= '9'; }
bool is_alphanumeric(char character) {
  return is_digit(character) || (character >= 'a' && character <= 'z') ||
         (character >= 'A' && character <= 'Z');
}
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Keeps empty pieces: "3..1" gives "3", "" and "1", and an empty text gives one empty piece. The
// callers depend on this to refuse missing identifiers. The pieces are views into the caller's
// text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // With no further dot the count is far too large, and substr cuts it to the end of the text.
    // After a trailing dot, start equals the size, which substr accepts and answers with an empty
    // piece.
    pieces.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// "0" is accepted and "00" is not. from_chars reports a value above 64 bits as an error, so
// 18446744073709551616 gives nothing instead of wrapping round.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Pre-releases are checked with reject_leading_zeros set and build metadata without it, so "01" is
// refused in the first and kept in the second. "0a" passes in both, as it is not all digits.
bool valid_identifiers(std::string_view text, bool reject_leading_zeros) {
  for (std::string_view identifier : split_dots(text)) {
    if (identifier.empty()) return false;
    for (char character : identifier) {
      if (!is_alphanumeric(character) && character != '-') return false;
    }
    if (reject_leading_zeros && all_digits(identifier) && identifier.size() > 1 &&
        identifier.front() == '0') {
      return false;
    }
  }
  return true;
}

// Numeric identifiers by value (of any length), then, for equal values, the one written with
// fewer leading zeros first.
std::strong_ordering compare_numeric(std::string_view left, std::string_view right) {
  const auto significant = [](std::string_view text) {
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
  };
  const std::string_view left_value = significant(left), right_value = significant(right);
  // Once leading zeros are gone, more digits mean a larger number: "10" beats "9" although it
  // sorts lower as text. No conversion is made, so length cannot cause overflow.
  if (auto order = left_value.size() <=> right_value.size(); order != 0) return order;
  if (auto order = left_value <=> right_value; order != 0) return order;
  // Telling "1" from "01" keeps this order in step with the defaulted operator==, which compares
  // the texts and finds them different.
  return left.size() <=> right.size();
}

// Stops at the first pair that differs: "alpha.2" comes before "alpha.10" because 2 and 10 are
// compared by value.
std::strong_ordering compare_identifier_lists(std::string_view left, std::string_view right) {
  const auto left_identifiers = split_dots(left), right_identifiers = split_dots(right);
  const std::size_t common = std::min(left_identifiers.size(), right_identifiers.size());
  for (std::size_t index = 0; index < common; ++index) {
    const std::string_view a = left_identifiers[index], b = right_identifiers[index];
    const bool a_numeric = all_digits(a), b_numeric = all_digits(b);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) order = compare_numeric(a, b);
    else if (a_numeric) order = std::strong_ordering::less;
    else if (b_numeric) order = std::strong_ordering::greater;
    else order = a <=> b;
    if (order != 0) return order;
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return left_identifiers.size() <=> right_identifiers.size();
}

// The release prefix: the longest run from the start of digits and at most two dots.
std::size_t release_prefix_length(std::string_view text) {
  std::size_t length = 0, dots = 0;
  while (length < text.size()) {
    const char character = text[length];
    if (character == '.') {
      // The third dot belongs to the suffix. "3.1.0.dev4" gives length 5 and leaves ".dev4", whose
      // marker includes that dot.
      if (dots == 2) break;
      ++dots;
    } else if (!is_digit(character)) {
      break;
    }
    ++length;
  }
  return length;
}

// Empty pieces such as "a..b" pass here and are refused later, when the normalised text goes
// through the strict parser.
bool valid_local_part(std::string_view local) {
  return !local.empty() && std::all_of(local.begin(), local.end(), [](char character) {
    return is_alphanumeric(character) || character == '.' || character == '-' || character == '_';
  });
}

// Turns a Python-style Core version into SemVer text; nothing when the text has no such form.
std::optional<std::string> normalise_core_version(std::string_view text) {
  std::string_view public_part = text;
  std::optional<std::string_view> local;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    public_part = text.substr(0, plus);
    local = text.substr(plus + 1);
    if (public_part.empty() || !valid_local_part(*local)) return std::nullopt;
  }

  const std::string_view release = public_part.substr(0, release_prefix_length(public_part));
  const auto numbers = split_dots(release);
  // Exactly three numbers are needed, so "3.1a2" and "3.1.dev4" give nothing. Leading zeros are
  // left to the strict parser.
  if (numbers.size() != 3 || !std::all_of(numbers.begin(), numbers.end(), all_digits)) {
    return std::nullopt;
  }
  std::string normalised(release);

  std::optional<std::string> build;
  if (local) build = std::string(*local);
  const std::string_view suffix = public_part.substr(release.size());
  if (!suffix.empty()) {
    const auto form = std::find_if(suffix_forms.begin(), suffix_forms.end(), [&](const SuffixForm& form) {
      return suffix.starts_with(form.marker) && all_digits(suffix.substr(form.marker.size()));
    });
    if (form == suffix_forms.end()) return std::nullopt;
    // The digits are copied as written. "3.1.0a02" becomes "3.1.0-alpha.02", which the strict
    // parser refuses, while "3.0.1.post01" becomes "3.0.1+post.01", which it accepts.
    const std::string_view number = suffix.substr(form->marker.size());
    if (!form->pre_release.empty()) {
      normalised.append(form->pre_release).append(number);
    } else {
      // The post number goes before the local part, so it is compared first. "3.0.1.post1+x_2"
      // gives "post.1.x_2", and the replacement below makes it "post.1.x.2".
      std::string post_build = std::string(post_build_prefix) + std::string(number);
      if (local) post_build.append(".").append(*local);
      build = std::move(post_build);
    }
  }

  // SemVer does not allow '_' in an identifier. Turning both separators into dots also splits the
  // local part into identifiers that compare one by one.
  if (build) {
    std::replace_if(build->begin(), build->end(), [](char character) {
      return character == '-' || character == '_';
    }, '.');
    normalised.append("+").append(*build);
  }
  return normalised;
}

}  // namespace

// Gives equal just when all five fields match, in agreement with operator==.
std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!pre_release.empty()) {
    if (auto order = compare_identifier_lists(pre_release, other.pre_release); order != 0) return order;
  }
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (build.empty()) return std::strong_ordering::equal;
  return compare_identifier_lists(build, other.build);
}

std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text.append("-").append(version.pre_release);
  if (!version.build.empty()) text.append("+").append(version.build);
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::string_view core = text;
  std::string_view build, pre_release;
  // The flags tell "3.1.0-" from "3.1.0". Both leave an empty pre-release, but the first must
  // fail.
  bool has_build = false, has_pre_release = false;
  // The build is cut off before the dash is looked for, because it may hold dashes itself: in
  // "3.1.0+a-b" there is no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre_release = true;
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  const auto major = parse_version_number(numbers[0]);
  const auto minor = parse_version_number(numbers[1]);
  const auto patch = parse_version_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  if (has_pre_release && !valid_identifiers(pre_release, true)) return std::nullopt;
  if (has_build && !valid_identifiers(build, false)) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch, std::string(pre_release), std::string(build)};
}

std::optional<SemanticVersion> parse_core_version(std::string_view text) {
  text = trim_unicode_white_space(text);
  // One lowercase "v" is dropped, after the trim, so " v3.1.0" is read but "v 3.1.0" is not.
  if (text.starts_with('v')) text.remove_prefix(1);
  // '!' marks an epoch in Python versions, as in "1!3.1.0", and such versions are refused.
  if (text.empty() || text.find('!') != std::string_view::npos) return std::nullopt;
  // A text that is already SemVer keeps its build as written: "3.1.0+a-b" keeps "a-b", while
  // "3.1.0a1+a-b" is normalised to "a.b".
  if (auto version = parse_semantic_version(text)) return version;
  const auto normalised = normalise_core_version(text);
  if (!normalised) return std::nullopt;
  return parse_semantic_version(*normalised);
}

std::expected<void, CoreError> check_supported_core_version(std::string_view version_text) {
  const auto version = parse_core_version(version_text);
  if (!version) return std::unexpected(CoreError::unsupported_version(std::string(unknown_version_text)));
  if (version->major == 3) return {};
  // The empty pre-release and build drop those parts from the error: "4.0.0rc1" is reported as
  // "4.0.0".
  return std::unexpected(CoreError::unsupported_version(
      to_string(SemanticVersion{version->major, version->minor, version->patch, {}, {}})));
}

CoreChannel core_channel_of_version(std::optional<std::string_view> version_text) {
  if (!version_text) return CoreChannel::stable;
  const auto version = parse_core_version(*version_text);
  if (!version) return CoreChannel::stable;
  const std::string_view pre_release = version->pre_release;
  // The dot test keeps longer words out. "3.1.0a2" is normalised to "alpha.2" and is alpha, while
  // "3.1.0-alpha1" is stable.
  if (pre_release == alpha_pre_release ||
      (pre_release.starts_with(alpha_pre_release) && pre_release.substr(alpha_pre_release.size()).starts_with('.'))) {
    return CoreChannel::alpha;
  }
  return CoreChannel::stable;
}

std::string_view core_channel_name(CoreChannel channel) {
  return channel == CoreChannel::alpha ? "alpha" : "stable";
}

std::optional<std::string> core_version_word_from_output(std::string_view standard_output) {
  const std::string text = decode_utf8_lossy(standard_output);
  const auto words = split_unicode_white_space(text);
  // "core 3.1.0" gives "3.1.0", but "3.1.0 (stable)" gives nothing, since an earlier word is not
  // tried.
  if (words.empty() || !parse_core_version(words.back())) return std::nullopt;
  return std::string(words.back());
}

CoreResult<std::string> probe_core_version(const std::filesystem::path& executable, std::chrono::nanoseconds deadline) {
  auto output = run_core_command(executable, {std::string(version_argument)}, deadline);
  if (!output) return std::unexpected(output.error());
  const auto unreadable = [] { return std::unexpected(CoreError::command_failed(std::string(unreadable_core_version_detail))); };
  // The exit code is tested first, so a version printed by a failed run is not used.
  if (output->exit_code != 0) return unreadable();
  auto word = core_version_word_from_output(output->standard_output);
  if (!word) return unreadable();
  return std::move(*word);
}

}  // namespace tavren
