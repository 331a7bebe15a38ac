/*
 * Rewrites policy text by parsing it into a list of directives, editing that list and writing it
 * out again, so edits work on whole source words and not on substrings. One path derives the page
 * policy from the release policy; the other adds hash sources to a policy the caller passes in.
 * The last step, placing a finished policy in a page, searches the HTML text for an insertion
 * point and builds a new string, leaving the input as it was. No state is kept between calls.
 */
#include "context/content_security_policy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/ascii.h"
#include "base/text_escapes.h"

namespace tavren {

const std::string_view release_content_security_policy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost; frame-src 'none'; "
    "object-src 'none'; base-uri 'self'; form-action 'none'; media-src 'none'; worker-src 'none'";

const std::string_view development_content_security_policy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-eval'; font-src 'self'; connect-src ipc: http://ipc.localhost "
    "http://localhost:1420 ws://localhost:1421; frame-src 'none'; object-src 'none'; "
    "base-uri 'self'; form-action 'none'";

namespace {

constexpr std::string_view self_source = "'self'";
constexpr std::string_view meta_open = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
constexpr std::string_view meta_close = "\">";
// The sources of the transport this policy was written for, and what replaces them here.
constexpr std::string_view foreign_ipc_sources[] = {"ipc:", "http://ipc.localhost"};

// In "img-src 'self' data:" the name is "img-src" and the sources are the two words after it, in
// their written order; a directive may have no sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // Trailing white space brings both positions to the end of the text, and no empty word may
    // come of it.
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Names keep their letter case and repeated directives stay separate entries; later lookups
// compare names exactly.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t at = 0;
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(policy.substr(at, end - at));
    // An empty piece, as between ";;" or after a final ";", has no first word to serve as the
    // name, so it is dropped.
    if (!words.empty()) {
      Directive directive{words.front(), {words.begin() + 1, words.end()}};
      directives.push_back(std::move(directive));
    }
    at = end + 1;
  }
  return directives;
}

// Spacing comes out uniform, with no final semicolon: "a  b ;c;" is parsed and written back as "a
// b; c".
std::string write_policy(const std::vector<Directive>& directives) {
  std::string text;
  for (const auto& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 std::span<const std::string> sources) {
  // Creating or touching a directive without need would change what the page may do: browsers
  // ignore 'unsafe-inline' in a style-src that also lists a hash.
  if (sources.empty()) return;
  auto found = std::find_if(directives.begin(), directives.end(),
                            [&](const Directive& d) { return d.name == name; });
  if (found == directives.end()) {
    directives.push_back({std::string(name), {}});
    // The push may have moved the elements, so the iterator is taken again.
    found = directives.end() - 1;
  }
  auto& list = found->sources;
  // A script-src directive replaces default-src for scripts instead of adding to it. Without
  // 'self', a newly created one would allow the hashed scripts but block the script files of the
  // page's own origin.
  if (std::find(list.begin(), list.end(), self_source) == list.end()) {
    list.insert(list.begin(), std::string(self_source));
  }
  for (const auto& source : sources) {
    if (std::find(list.begin(), list.end(), source) == list.end()) list.push_back(source);
  }
}

// The end of the first "<head>" or "<head ...>" tag, compared without letter case.
std::size_t end_of_head_tag(std::string_view html) {
  // Offsets found in this copy are applied to the original text, so lower-casing must keep the
  // length.
  const std::string lower = ascii_lower(html);
  std::size_t at = 0;
  while ((at = lower.find("<head", at)) != std::string::npos) {
    std::size_t after = at + 5;
    // The character after the name tells "<head>" from "<header>", which is passed over and the
    // search goes on.
    if (after < lower.size() && (lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after])))) {
      std::size_t close = lower.find('>', after);
      if (close != std::string::npos) return close + 1;
      // A head tag that is never closed counts as no head tag, and the caller falls back to the
      // document type.
      return std::string::npos;
    }
    at = after;
  }
  return std::string::npos;
}

// Where the policy goes in a page without a head tag: after its document type, else first.
std::size_t end_of_doctype(std::string_view html) {
  std::size_t at = 0;
  while (at < html.size() && std::isspace(static_cast<unsigned char>(html[at]))) ++at;
  constexpr std::string_view doctype = "<!doctype";
  // The skipped white space never exceeds the text, so this subtraction cannot wrap around.
  if (html.size() - at < doctype.size()) return 0;
  for (std::size_t i = 0; i < doctype.size(); ++i) {
    if (ascii_lower(html[at + i]) != doctype[i]) return 0;
  }
  std::size_t close = html.find('>', at);
  // For "<!DOCTYPE html><p>" the bracket is at 14 and the result is 15; an unclosed document type
  // gives 0, the start of the page.
  return close == std::string_view::npos ? 0 : close + 1;
}

}  // namespace

std::string page_content_security_policy() {
  auto directives = parse_policy(release_content_security_policy);
  for (auto& directive : directives) {
    if (directive.name != "connect-src") continue;
    // Both sources of the configured connect-src are removed here, which leaves the application
    // origin as its only one.
    std::erase_if(directive.sources, [](const std::string& source) {
      return std::find(std::begin(foreign_ipc_sources), std::end(foreign_ipc_sources), source) !=
             std::end(foreign_ipc_sources);
    });
    directive.sources.emplace_back(application_origin);
  }
  return write_policy(directives);
}

// With the release policy, one script hash H and no style hash, the result ends in "; script-src
// 'self' H" and style-src stays unchanged.
std::string extend_content_security_policy(std::string_view policy,
                                           std::span<const std::string> script_hashes,
                                           std::span<const std::string> style_hashes) {
  auto directives = parse_policy(policy);
  add_sources(directives, "script-src", script_hashes);
  add_sources(directives, "style-src", style_hashes);
  return write_policy(directives);
}

std::string insert_content_security_policy_meta(std::string_view html, std::string_view policy) {
  // The value stands between double quotes, so it is escaped to keep a character of the policy
  // from ending the attribute early.
  std::string meta = std::string(meta_open) + escape_html_attribute(policy) + std::string(meta_close);
  // A policy in a meta element does not govern content that precedes it, so it has to come before
  // the page's scripts and styles.
  std::size_t at = end_of_head_tag(html);
  if (at == std::string::npos) at = end_of_doctype(html);
  std::string page;
  page.reserve(html.size() + meta.size());
  page.append(html.substr(0, at));
  page.append(meta);
  page.append(html.substr(at));
  return page;
}

}  // namespace tavren
