/*
 * Turns text into a normalised Url, reports its parts and writes it back as text. parse_url checks
 * and cleans the input, then UrlParser walks it byte by byte through its states and stores results
 * straight in the Url's fields. Host text goes to parse_host, which picks IPv6, opaque, IPv4 or
 * domain form, with Punycode for non-ASCII labels. update_href then rebuilds the stored href from
 * the parts, so it has to run after a part changes; set_pathname re-enters the same state machine
 * at the path and does this too.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"

namespace tavren {
namespace {

// A scheme with its own parsing rules: backslashes count as slashes, and the host is read as a
// domain or IP address rather than kept opaque. default_port is empty for "file", so no port
// number compares equal to it.
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
// Looked up by exact match, so the names must be lowercase; the parser lowercases the scheme
// before storing it.
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};
// Schemes whose origin is the tuple (scheme, host, port); every other scheme's is opaque.
constexpr std::array<std::string_view, 5> tuple_origin_schemes{"http", "https", "ws", "wss", "ftp"};
constexpr std::string_view http_scheme = "http";
constexpr std::string_view https_scheme = "https";
constexpr std::string_view file_scheme = "file";
constexpr std::string_view blob_scheme = "blob";
constexpr std::string_view localhost_name = "localhost";
constexpr std::string_view opaque_origin_text = "null";
constexpr std::string_view punycode_prefix = "xn--";
constexpr std::string_view encoded_at_sign = "%40";

// Distinct from every input byte, because bytes are read as unsigned char (0 to 255) before they
// are widened to int.
constexpr int end_of_input = -1;

// Returns a pointer into the static table, or null for a scheme that is not special.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const auto& special : special_schemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Expects a character that already passed is_ascii_hex_digit; anything else yields a meaningless
// number.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The prefix must already be lowercase, since only the text is folded.
bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t index = 0; index < prefix.size(); ++index) {
    if (ascii_lower(text[index]) != prefix[index]) return false;
  }
  return true;
}

// Keeps empty parts and returns at least one part even for empty text, so callers may use back()
// without a check. "a..b" gives "a", "" and "b". The parts are views into the text and live no
// longer than it does.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

// ---- UTF-8 ----

// Strict UTF-8 (base/utf8.h) as code points; none for text that is not well-formed.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string decoded;
  decoded.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    // A length of 0 marks a malformed sequence. Returning there also keeps the loop from standing
    // still.
    const std::size_t length = utf8_sequence_length(text, index);
    if (length == 0) return std::nullopt;
    decoded.push_back(utf8_code_point(text, index, length));
    index += length;
  }
  return decoded;
}


// ---- percent-encoding ----

// `unreserved_only` keeps ASCII letters, digits and "-._~" and encodes every other byte: stricter
// than the standard's component set (it also encodes "!'()*"), for values handed to other programs.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, unreserved_only };

// Tells whether a byte must be written as %XX in the given part of a URL. '%' is in none of the
// listed sets, so escapes already in the input pass through unchanged; unreserved_only does encode
// it.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  // Every byte of a non-ASCII code point is above U+007E, so working on UTF-8 bytes encodes
  // whole code points.
  if (byte < 0x20 || byte > 0x7E) return true;
  const auto is_one_of = [byte](std::string_view bytes) {
    return bytes.find(static_cast<char>(byte)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return is_one_of(" \"<>`");
    case EncodeSet::query: return is_one_of(" \"#<>");
    case EncodeSet::special_query: return is_one_of(" \"#<>'");
    case EncodeSet::path: return is_one_of(" \"#<>?`{}");
    case EncodeSet::userinfo: return is_one_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::unreserved_only:
      return !((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               is_one_of("-._~"));
  }
  return true;
}

void append_percent_encoded(std::string& output, unsigned char byte, EncodeSet set) {
  static constexpr std::string_view hex_digits = "0123456789ABCDEF";
  if (!in_encode_set(byte, set)) {
    output.push_back(static_cast<char>(byte));
    return;
  }
  output.push_back('%');
  // High half of the byte first, in uppercase: 0xE9 becomes "%E9".
  output.push_back(hex_digits[byte >> 4]);
  output.push_back(hex_digits[byte & 0x0F]);
}

void append_percent_encoded(std::string& output, std::string_view bytes, EncodeSet set) {
  for (const char byte : bytes) append_percent_encoded(output, static_cast<unsigned char>(byte), set);
}

// Decodes one level only: "%2541" becomes "%41", because the scan continues after the decoded
// byte. A '%' without two hex digits after it is copied as it stands. The result may be invalid
// UTF-8, which domain_to_ascii refuses later.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '%' && index + 2 < text.size() && is_ascii_hex_digit(text[index + 1]) &&
        is_ascii_hex_digit(text[index + 2])) {
      decoded.push_back(static_cast<char>(hex_value(text[index + 1]) * 16 + hex_value(text[index + 2])));
      index += 2;
    } else {
      decoded.push_back(text[index]);
    }
  }
  return decoded;
}

// ---- Punycode (RFC 3492) ----

namespace punycode {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t t_min = 1;
constexpr std::uint32_t t_max = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
// Upper limit for the overflow checks in encode and decode, which compare before they multiply or
// add because the arithmetic is 32-bit.
constexpr std::uint32_t max_value = std::numeric_limits<std::uint32_t>::max();

// Computes the bias for the next delta from the size of the last one. The first delta is damped
// much harder. With delta 745, 6 code points and first_time set: 745 / 700 = 1, 1 / 6 adds 0, the
// loop is skipped, and 36 * 1 / 39 gives a bias of 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t point_count, bool first_time) {
  delta = first_time ? delta / damp : delta / 2;
  delta += delta / point_count;
  std::uint32_t k = 0;
  while (delta > ((base - t_min) * t_max) / 2) {
    delta /= base - t_min;
    k += base;
  }
  return k + (((base - t_min + 1) * delta) / (delta + skew));
}

// Digit threshold at position k, kept between t_min and t_max. With the initial bias of 72, k = 36
// and k = 72 give 1, and k = 108 gives 26. Comparing before subtracting keeps k - bias from
// wrapping.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return t_min;
  if (k >= bias + t_max) return t_max;
  return k - bias;
}

char encode_digit(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

// Returns base, which is no valid digit, for any other character; decode tests for that value.
std::uint32_t decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return base;
}

// Writes the ASCII code points first, then one variable-length number for each remaining code
// point, in ascending order of value. "bücher" gives "bcher-" and the delta (252 - 128) * 6 + 1 =
// 745, written as the digits 10, 21, 0, which are "kva". The "xn--" prefix is left to the caller.
std::optional<std::string> encode(const std::u32string& input) {
  std::string output;
  for (const char32_t code_point : input) {
    if (code_point < 0x80) output.push_back(static_cast<char>(code_point));
  }
  const auto basic_count = static_cast<std::uint32_t>(output.size());
  std::uint32_t handled = basic_count;
  // With no ASCII code points there is no delimiter either, so decode does not look for an empty
  // basic part.
  if (basic_count > 0) output.push_back('-');
  std::uint32_t n = initial_n;
  std::uint32_t delta = 0;
  std::uint32_t bias = initial_bias;
  while (handled < input.size()) {
    // Finds the smallest code point not yet handled. One exists, because handled is still below
    // the input size.
    std::uint32_t next = max_value;
    for (const char32_t code_point : input) {
      if (code_point >= n && code_point < next) next = code_point;
    }
    // Checks that the next line cannot overflow. Moving n up by one costs handled + 1 steps, one
    // for each possible insert position.
    if (next - n > (max_value - delta) / (handled + 1)) return std::nullopt;
    delta += (next - n) * (handled + 1);
    n = next;
    for (const char32_t code_point : input) {
      // Counts the already handled code points that stand before the insert position; a result of
      // 0 means the counter wrapped around.
      if (code_point < n && ++delta == 0) return std::nullopt;
      if (code_point != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        // Writes the low digit and carries the rest on. For q = 745 and t = 1 the digit is 1 + 744
        // % 35 = 10 ('k'), and q becomes 744 / 35 = 21.
        output.push_back(encode_digit(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      output.push_back(encode_digit(q));
      bias = adapt(delta, handled + 1, handled == basic_count);
      delta = 0;
      ++handled;
    }
    // Steps past the code point just handled, so the next round searches from n + 1.
    ++delta;
    ++n;
  }
  return output;
}

// Reverses encode, without the "xn--" prefix. For "bcher-kva" the digits 10, 21, 0 give i = 10 +
// 21 * 35 = 745. With 6 positions that means n = 128 + 745 / 6 = 252 at position 745 % 6 = 1:
// "bücher". Returns none for a bad digit, a truncated number or an overflow.
std::optional<std::u32string> decode(std::string_view input) {
  std::u32string output;
  // The last hyphen is the delimiter, as the ASCII part may hold hyphens of its own.
  const std::size_t delimiter = input.rfind('-');
  std::size_t in = 0;
  // A hyphen at index 0 is not taken as a delimiter. It is then read as a digit and fails the
  // decode.
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t index = 0; index < delimiter; ++index) {
      output.push_back(static_cast<unsigned char>(input[index]));
    }
    in = delimiter + 1;
  }
  std::uint32_t n = initial_n;
  std::uint32_t i = 0;
  std::uint32_t bias = initial_bias;
  while (in < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = base;; k += base) {
      // The text ended in the middle of a number.
      if (in >= input.size()) return std::nullopt;
      const std::uint32_t digit = decode_digit(input[in++]);
      if (digit >= base) return std::nullopt;
      if (digit > (max_value - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      // A digit below the threshold is the last one of its number; this is how numbers of varying
      // length are told apart without separators.
      if (digit < t) break;
      if (w > max_value / (base - t)) return std::nullopt;
      w *= base - t;
    }
    // Length after the insertion, which is also the number of positions where the new code point
    // can go.
    const auto length = static_cast<std::uint32_t>(output.size()) + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > max_value - n) return std::nullopt;
    n += i / length;
    i %= length;
    // Refuses ASCII, which belongs before the delimiter, and values that are not Unicode scalar
    // values: surrogates and those above U+10FFFF.
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    // Moves past the inserted code point, so the next one with the same value goes after it.
    ++i;
  }
  return output;
}

}  // namespace punycode

// ---- domain to ASCII ----

// The UTS #46 mapping (non-transitional, no STD3 rules) of the code points this parser can map
// exactly as the web engine does; none for every other code point, which fails the parse.
std::optional<char32_t> map_domain_code_point(char32_t code_point) {
  if (code_point < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(code_point)));
  // Latin-1 capital letters.
  if (code_point >= 0xC0 && code_point <= 0xDE && code_point != 0xD7) return code_point + 0x20;
  // Latin-1 small letters (sharp s is kept: non-transitional processing) and the signs × and ÷.
  if (code_point >= 0xD7 && code_point <= 0xFF) return code_point;
  if (code_point >= 0x400 && code_point <= 0x40F) return code_point + 0x50;  // Cyrillic capitals
  if (code_point >= 0x410 && code_point <= 0x42F) return code_point + 0x20;
  if (code_point >= 0x430 && code_point <= 0x45F) return code_point;  // Cyrillic small letters
  if (code_point >= 0xFF10 && code_point <= 0xFF19) return code_point - 0xFF10 + U'0';  // full width
  if (code_point >= 0xFF21 && code_point <= 0xFF3A) return code_point - 0xFF21 + U'a';
  if (code_point >= 0xFF41 && code_point <= 0xFF5A) return code_point - 0xFF41 + U'a';
  if (code_point == 0x3002 || code_point == 0xFF0E || code_point == 0xFF61) return U'.';
  return std::nullopt;
}

// A code point that maps to itself above: what a label decoded from Punycode may hold. The same
// set on both sides, so that every label this parser encodes it also reads back. ASCII punctuation
// is valid here (no STD3 rules); the host parser refuses the forbidden domain code points among it
// afterwards, in the ASCII form, whichever side they came from.
bool is_known_valid_label_code_point(char32_t code_point) {
  // A decoded dot would add a label boundary that the encoded text did not have.
  if (code_point == U'.') return false;
  const auto mapped = map_domain_code_point(code_point);
  return mapped && *mapped == code_point;
}

// An ASCII label that begins with "xn--" is kept when its Punycode part decodes to a label of
// known-valid code points with at least one above ASCII and encodes back to the same text.
bool is_known_valid_punycode_label(std::string_view label) {
  // The label must already begin with the lowercase prefix; domain_to_ascii maps the text to
  // lowercase and checks this first.
  const std::string_view encoded = label.substr(punycode_prefix.size());
  const auto decoded = punycode::decode(encoded);
  if (!decoded || decoded->empty()) return false;
  if (!std::all_of(decoded->begin(), decoded->end(), is_known_valid_label_code_point)) return false;
  if (std::none_of(decoded->begin(), decoded->end(), [](char32_t c) { return c >= 0x80; })) return false;
  // Encoding again refuses a spelling that encode would not produce, so one Unicode label has one
  // accepted ASCII form.
  const auto encoded_again = punycode::encode(*decoded);
  return encoded_again && *encoded_again == encoded;
}

// The label must be pure ASCII, since the cast drops the upper bits.
void append_utf32_as_ascii(std::string& output, const std::u32string& ascii_label) {
  for (const char32_t code_point : ascii_label) output.push_back(static_cast<char>(code_point));
}

// Lowercases or maps the domain, then encodes the labels that still hold non-ASCII code points.
// "Bücher.Example" becomes "xn--bcher-kva.example". Returns none if one code point or one label is
// refused. Forbidden ASCII characters pass through here and are checked by parse_host.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const auto code_points = decode_utf8(domain);
  if (!code_points) return std::nullopt;  // invalid UTF-8 decodes to U+FFFD, which is disallowed
  const bool is_ascii =
      std::all_of(code_points->begin(), code_points->end(), [](char32_t c) { return c < 0x80; });
  // Plain ASCII without a Punycode label needs lowercasing alone. A label such as "XN--..." takes
  // the long way so that its content is validated.
  if (is_ascii) {
    const auto labels = split_on(domain, '.');
    const bool has_punycode_label = std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
      return starts_with_ascii_case_insensitive(label, punycode_prefix);
    });
    if (!has_punycode_label) return ascii_lower(domain);
  }

  // Map before splitting: the ideographic and full-width dots become '.', and so they separate
  // labels too.
  std::u32string mapped;
  mapped.reserve(code_points->size());
  for (const char32_t code_point : *code_points) {
    const auto mapped_code_point = map_domain_code_point(code_point);
    if (!mapped_code_point) return std::nullopt;
    mapped.push_back(*mapped_code_point);
  }

  std::string result;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = mapped.find(U'.', start);
    const std::u32string label =
        mapped.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    // Tested after the mapping, so a label in full-width letters has become ASCII here and needs
    // no Punycode.
    if (std::any_of(label.begin(), label.end(), [](char32_t c) { return c >= 0x80; })) {
      if (label.starts_with(U"xn--")) return std::nullopt;  // a Punycode prefix on a Unicode label
      const auto encoded = punycode::encode(label);
      if (!encoded) return std::nullopt;
      result += punycode_prefix;
      result += *encoded;
    } else {
      std::string ascii_label;
      append_utf32_as_ascii(ascii_label, label);
      if (ascii_label.starts_with(punycode_prefix) && !is_known_valid_punycode_label(ascii_label)) {
        return std::nullopt;
      }
      result += ascii_label;
    }
    if (dot == std::u32string::npos) break;
    result.push_back('.');
    start = dot + 1;
  }
  return result;
}

// ---- hosts ----

bool is_forbidden_host_code_point(unsigned char byte) {
  // The length is given explicitly because the list starts with a NUL character, which would
  // otherwise end the string at once.
  static constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return forbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

// Stricter than the opaque host rule: '%' is refused because the domain has already been
// percent-decoded, and the control characters are refused as well.
bool is_forbidden_domain_code_point(unsigned char byte) {
  return is_forbidden_host_code_point(byte) || byte <= 0x1F || byte == '%' || byte == 0x7F;
}

// Result of the host parsers, handed to UrlParser::set_host. The address fields stay zero unless
// kind names their address type.
struct Host {
  UrlHostKind kind;
  std::string text;
  std::uint32_t ipv4_address = 0;                 // of an ipv4 host
  std::array<std::uint16_t, 8> ipv6_address{};  // of an ipv6 host
};

// Value of one IPv4 part (decimal, "0x" hexadecimal or "0" octal); values above 2^32 saturate,
// which the IPv4 parser refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is no number, but "0x" alone is: with the prefix removed no digits remain and
  // the value is 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // Above the largest limit parse_ipv4 tests (2^32), yet small enough that 2^33 * 16 + 15 still
  // fits in 64 bits. Digit strings of any length therefore cannot overflow.
  constexpr std::uint64_t saturated = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (const char c : text) {
    std::uint64_t digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<std::uint64_t>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<std::uint64_t>(c - '0') < radix) {
      digit = static_cast<std::uint64_t>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, saturated);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. The last label settles it, ignoring one
// trailing dot. "a.08" counts although 08 is not valid octal, so parse_ipv4 then refuses the host
// instead of letting it pass as a domain.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_on(text, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts; the last part fills all the bytes that the earlier ones leave.
// "127.1" has the numbers 127 and 1, so the address is 1 + (127 << 24), which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_on(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
    if (numbers[index] > 255) return std::nullopt;
  }
  // The last of n parts covers 5 - n bytes: below 2^32 for a single part, below 256 for the
  // fourth.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t index = 0; index + 1 < numbers.size(); ++index) {
    address += numbers[index] << (8 * (3 - index));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) text.push_back('.');
  }
  return text;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Fills eight 16-bit pieces from left to right, remembers in compress where "::" stood, and moves
// the pieces behind it to the end afterwards. The text comes without the square brackets.
std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t index) -> int {
    return index < text.size() ? static_cast<unsigned char>(text[index]) : end_of_input;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" takes up one zero piece at once, and compress points just behind it. A "::"
    // therefore stands for at least one piece.
    compress = ++piece_index;
  }
  while (at(pointer) != end_of_input) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave the number of zeros on each side undecided.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {  // an IPv4 address in the last 32 bits
      if (length == 0) return std::nullopt;
      // Goes back over the digits just read as hexadecimal, so they are read again as the first
      // decimal number.
      pointer -= length;
      // The IPv4 address needs two pieces, so it may start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != end_of_input) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<std::uint32_t>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A further digit after a leading zero: "01" is refused here, unlike in a plain IPv4
            // host, where it is octal.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers share one piece: 1.2 gives 1 * 256 + 2 = 0x0102. piece_index moves
        // on after the second and fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon must be followed by something, so "1:" is refused. For "::" the second
      // colon stays unread and the next round takes it.
      if (at(pointer) == end_of_input) return std::nullopt;
    } else if (at(pointer) != end_of_input) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after "::" to the end, last one first. For "1::2" compress is 2 and
  // piece_index 3, so one swap exchanges pieces 7 and 2 and leaves 1, six zeros and 2.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece written as "0"; the strict comparison below keeps the
  // first of equally long runs.
  std::size_t longest = 1;
  for (std::size_t index = 0; index < address.size();) {
    if (address[index] != 0) {
      ++index;
      continue;
    }
    std::size_t end = index;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - index > longest) {
      longest = end - index;
      compress = index;
    }
    index = end;
  }
  static constexpr std::string_view hex_digits = "0123456789abcdef";
  std::string text = "[";
  bool ignore_zero = false;
  for (std::size_t index = 0; index < address.size(); ++index) {
    if (ignore_zero && address[index] == 0) continue;
    ignore_zero = false;
    // The piece before has already written its colon, so one more completes "::". At index 0 there
    // is none before it, and both are written here.
    if (compress == index) {
      text += index == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Builds the hexadecimal digits from the lowest up, without leading zeros. The value 0 gives
    // an empty piece, written as "0" below.
    for (std::uint16_t value = address[index]; value != 0; value = static_cast<std::uint16_t>(value >> 4)) {
      piece.insert(piece.begin(), hex_digits[value & 0x0F]);
    }
    text += piece.empty() ? "0" : piece;
    if (index != 7) text.push_back(':');
  }
  text.push_back(']');
  return text;
}

// Host of a non-special scheme: neither decoded nor lowercased. Control and non-ASCII bytes are
// percent-encoded, and '%' stays as it is. Empty text is valid and gives the empty kind.
std::optional<Host> parse_opaque_host(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  Host host{text.empty() ? UrlHostKind::empty : UrlHostKind::opaque, {}};
  append_percent_encoded(host.text, text, EncodeSet::c0_control);
  return host;
}

// Brackets are tested first, so IPv6 works for special and other schemes alike. The remaining text
// is opaque, or is decoded, converted to ASCII and then taken as an IPv4 address or a domain.
std::optional<Host> parse_host(std::string_view text, bool is_opaque) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return std::nullopt;
    return Host{UrlHostKind::ipv6, serialize_ipv6(*address), 0, *address};
  }
  if (is_opaque) return parse_opaque_host(text);
  // Percent-decoding comes before the forbidden character check, so "a%2Fb" is refused for the
  // slash it hides.
  const auto ascii_domain = domain_to_ascii(percent_decode(text));
  if (!ascii_domain) return std::nullopt;
  if (std::any_of(ascii_domain->begin(), ascii_domain->end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // Runs on the ASCII form, so full-width digits and dots are recognised as an IPv4 address as
  // well.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return Host{UrlHostKind::ipv4, serialize_ipv4(*address), *address, {}};
  }
  return Host{UrlHostKind::domain, *ascii_domain};
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view text) {
  // Accepts the old spelling "C|" too; path() rewrites it to "C:" when it is the first segment of
  // a file URL.
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

// Percent-encoded dots count as dots. They arrive here still encoded because the path state leaves
// '%' alone.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || ascii_lower(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
  const std::string lowered = ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

std::string remove_tab_and_newline(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

std::string_view trim_c0_control_or_space(std::string_view text) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The basic URL parser's state machine, without a base URL and with the one state override
// that the pathname setter needs. Works on UTF-8 bytes: every non-ASCII byte is percent-encoded
// or goes to the host parser, so the outcome equals the code-point algorithm's.
class UrlParser {
 public:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // The parser keeps a view of the input and a reference to the url, so both must outlive it.
  UrlParser(std::string_view input, Url& url, State state, bool state_override)
      : input_(input), url_(url), state_(state), state_override_(state_override) {}

  // Feeds one byte at a time to step(), then end_of_input. A state that decrements pointer_ has
  // the same byte read again by the next state. Returns false on failure, with the url possibly
  // half filled.
  bool run() {
    const auto length = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      const int c =
          (pointer_ >= 0 && pointer_ < length) ? static_cast<unsigned char>(input_[pointer_]) : end_of_input;
      if (!step(c)) return false;
      if (pointer_ >= length) return true;
    }
  }

 private:
  // Depends on url_.scheme_, so it is meaningful once the scheme state has stored the scheme, or
  // when the url already had one.
  bool special() const { return find_special_scheme(url_.scheme_) != nullptr; }
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? input_.substr(next) : std::string_view{};
  }
  bool is_special_backslash(int c) const { return c == '\\' && special(); }
  // Replaces all four host fields together, so no address of an earlier host stays behind.
  void set_host(Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    url_.ipv4_address_ = host.ipv4_address;
    url_.ipv6_address_ = host.ipv6_address;
  }

  // A slash moves on to `next`; anything else is read again as the start of the path.
  void on_slash_go_to(bool is_slash, State next) {
    if (is_slash) {
      state_ = next;
    } else {
      state_ = State::path;
      --pointer_;
    }
  }

  bool step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return true;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        return true;
      case State::path_or_authority: on_slash_go_to(c == '/', State::authority); return true;
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file:
        // The empty host set here remains for paths such as "file:/x"; file_host may replace it
        // later.
        url_.scheme_ = file_scheme;
        set_host({UrlHostKind::empty, {}});
        on_slash_go_to(c == '/' || c == '\\', State::file_slash);
        return true;
      case State::file_slash: on_slash_go_to(c == '/' || c == '\\', State::file_host); return true;
      case State::file_host: return file_host(c);
      case State::path_start: path_start(c); break;
      case State::path: path(c); break;
      case State::opaque_path: opaque_path(c); break;
      case State::query: query(c); break;
      case State::fragment: fragment(c); break;
    }
    return true;  // the path, query and fragment states take every code point
  }

  bool scheme_start(int c) {
    // Without a base URL, text that does not begin with a scheme is not an absolute URL.
    if (!is_ascii_alpha(c)) return false;
    buffer_.push_back(ascii_lower(static_cast<char>(c)));
    state_ = State::scheme;
    return true;
  }

  bool scheme(int c) {
    if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(ascii_lower(static_cast<char>(c)));
      return true;
    }
    if (c != ':') return false;  // no scheme, and no base URL to resolve against
    url_.scheme_ = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is cleared before the next state
    // collects text in it.
    buffer_.clear();
    if (url_.scheme_ == file_scheme) {
      state_ = State::file;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      // Skips the slash that was just seen ahead.
      ++pointer_;
    } else {
      // Must hold a string before the opaque_path state appends to it. Its presence also marks the
      // url as one without path segments, as in "mailto:a".
      url_.opaque_path_ = std::string{};
      state_ = State::opaque_path;
    }
    return true;
  }

  // Collects text until it is known whether it holds credentials. Up to an '@' it is user name and
  // password; what remains at the end of the authority is the host, which is read again by the
  // host state.
  bool authority(int c) {
    if (c == '@') {
      // An earlier '@' belonged to the credentials after all, since the last one counts. "a@b@h"
      // first stores "a", then appends "%40b", which gives the user name "a%40b".
      if (at_sign_seen_) buffer_.insert(0, encoded_at_sign);
      at_sign_seen_ = true;
      for (const char byte : buffer_) {
        // The first colon separates the user name from the password; later ones are part of the
        // password and get encoded, so "u:p:q@" has the password "p%3Aq".
        if (byte == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                               static_cast<unsigned char>(byte), EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // Goes back to the byte before the buffered text, and the loop's increment then lands on its
      // first byte. This needs the buffer to hold the raw bytes one for one.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool host(int c) {
    // Inside brackets a colon belongs to the IPv6 address: in "[::1]:80" only the last one starts
    // the port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::port;
    } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || is_special_backslash(c)) {
      --pointer_;
      if (special() && buffer_.empty()) return false;
      auto parsed = parse_host(buffer_, !special());
      if (!parsed) return false;
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
    }
    return true;
  }

  bool port(int c) {
    if (is_ascii_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return true;
    }
    if (c != end_of_input && c != '/' && c != '?' && c != '#' && !is_special_backslash(c)) return false;
    if (!buffer_.empty()) {
      std::uint32_t value = 0;
      for (const char digit : buffer_) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        // Checked after each digit, so value stays small however long the text is, and leading
        // zeros do no harm.
        if (value > 65535) return false;
      }
      const auto* scheme = find_special_scheme(url_.scheme_);
      const auto port = static_cast<std::uint16_t>(value);
      if (scheme && scheme->default_port == port) {
        url_.port_.reset();
      } else {
        url_.port_ = port;
      }
      buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
    return true;
  }

  // Reads up to the next slash, '?' or '#' before deciding whether the text is a host or a drive
  // letter. There is no port or credentials state for file URLs; a colon elsewhere in the text
  // makes parse_host refuse it.
  bool file_host(int c) {
    if (c != end_of_input && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_.push_back(static_cast<char>(c));
      return true;
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter stays in the buffer as the first path segment.
      state_ = State::path;
    } else if (buffer_.empty()) {
      set_host({UrlHostKind::empty, {}});
      state_ = State::path_start;
    } else {
      auto parsed = parse_host(buffer_, false);
      if (!parsed) return false;
      if (parsed->text == localhost_name) parsed = Host{UrlHostKind::empty, {}};
      set_host(std::move(*parsed));
      buffer_.clear();
      state_ = State::path_start;
    }
    return true;
  }

  // Consumes a leading slash, or steps back so that the path state reads the byte itself. A
  // special URL enters the path state even at the end of the input and so gets at least "/".
  void path_start(int c) {
    if (special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (!state_override_ && start_query_or_fragment(c)) {
      return;
    } else if (c != end_of_input) {
      state_ = State::path;
      if (c != '/') --pointer_;
    } else if (state_override_ && !url_.has_host()) {
      // Setting an empty pathname on a url without a host leaves one empty segment, so its
      // pathname reads "/".
      url_.path_.emplace_back();
    }
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == file_scheme && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  // Gathers one segment, already percent-encoded, and resolves it when it ends: "/a/b/../c"
  // becomes "/a/c". With the state override '?' and '#' do not end a segment; they are encoded as
  // "%3F" and "%23".
  void path(int c) {
    const bool slash = c == '/' || is_special_backslash(c);
    const bool ends_segment = c == end_of_input || slash || (!state_override_ && (c == '?' || c == '#'));
    if (!ends_segment) {
      append_percent_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
      return;
    }
    if (is_double_dot_segment(buffer_)) {
      shorten_path();
      // A dot segment at the end still leaves a trailing slash: "/a/.." becomes "/", held as one
      // empty segment.
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!slash) url_.path_.emplace_back();
    } else {
      if (url_.scheme_ == file_scheme && url_.path_.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    start_query_or_fragment(c);
  }

  // "?" starts the query, "#" the fragment; false for any other code point.
  bool start_query_or_fragment(int c) {
    // Creates the string even if nothing follows, so that "x?" differs from "x" and the query and
    // fragment states have a value to append to.
    if (c == '?') {
      url_.query_ = std::string{};
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_ = std::string{};
      state_ = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  void opaque_path(int c) {
    if (start_query_or_fragment(c)) return;
    if (c != end_of_input) {
      append_percent_encoded(*url_.opaque_path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
    }
  }

  // Collects the raw query and encodes it in one go at '#' or the end. Special schemes encode the
  // apostrophe as well.
  void query(int c) {
    if (c != '#' && c != end_of_input) {
      buffer_.push_back(static_cast<char>(c));
      return;
    }
    append_percent_encoded(*url_.query_, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
    buffer_.clear();
    start_query_or_fragment(c);
  }

  void fragment(int c) {
    if (c != end_of_input)
      append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
  }

  std::string_view input_;
  Url& url_;
  State state_;
  bool state_override_;
  // Signed because a state may step back from index 0 to -1 before the loop's increment, as
  // set_pathname("a") does.
  std::ptrdiff_t pointer_ = 0;
  // Text of the token being read, shared by the states. It is empty when a new state starts,
  // except that scheme_start passes on the first letter and file_host a drive letter.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

// Returns none for invalid UTF-8, for text without a scheme and for a host or port that is
// refused. The partly filled url is dropped on failure.
std::optional<Url> parse_url(std::string_view input) {
  if (!is_valid_utf8(input)) return std::nullopt;
  // Trim the ends first, then remove tabs and line breaks anywhere in the text. The string has to
  // stay alive while the parser runs, as the parser views it.
  const std::string cleaned = remove_tab_and_newline(trim_c0_control_or_space(input));
  Url url;
  UrlParser parser(cleaned, url, UrlParser::State::scheme_start, false);
  if (!parser.run()) return std::nullopt;
  url.update_href();
  return url;
}

// An opaque origin equals no other, not even its own: two "null" texts compare as different here.
bool same_origin(const Url& first, const Url& second) {
  const std::string origin = first.origin();
  return origin != opaque_origin_text && origin == second.origin();
}

std::string Url::origin() const {
  if (scheme_ == blob_scheme) {
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == http_scheme || inner->scheme_ == https_scheme)) return inner->origin();
    return std::string(opaque_origin_text);
  }
  if (std::find(tuple_origin_schemes.begin(), tuple_origin_schemes.end(), scheme_) ==
      tuple_origin_schemes.end()) {
    return std::string(opaque_origin_text);
  }
  return scheme_ + "://" + host();
}

// A default port was removed while parsing, so a port shown here differs from the scheme's own.
std::string Url::host() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

bool Url::is_special() const { return find_special_scheme(scheme_) != nullptr; }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string text;
  for (const auto& segment : path_) {
    text.push_back('/');
    text += segment;
  }
  return text;
}

// Empty both without a query and for a bare "?"; query() tells the two apart. hash() and
// fragment() differ in the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string{}; }
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  // A view into this Url, valid until the query changes or the Url is gone.
  return std::string_view(*query_);
}

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{}; }
std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

// Does nothing for an opaque path or invalid UTF-8. Other text replaces the whole path, with '?'
// and '#' encoded into it, so the query and fragment stay as they were.
void Url::set_pathname(std::string_view pathname) {
  if (opaque_path_) return;
  if (!is_valid_utf8(pathname)) return;
  const std::string cleaned = remove_tab_and_newline(pathname);
  // The path state appends segments, so the old ones have to go first.
  path_.clear();
  UrlParser parser(cleaned, *this, UrlParser::State::path_start, true);
  parser.run();  // from the path start state nothing fails
  update_href();
}

// Joins the stored parts, which are already encoded, so nothing is escaped again here. The query
// and fragment are tested for presence rather than content, which keeps a bare "?" or "#".
void Url::update_href() {
  href_ = scheme_ + ":";
  if (has_host()) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_.push_back('@');
    }
    href_ += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    href_ += "/.";  // keeps "x:/.//p" from reading as a URL with a host
  }
  href_ += pathname();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

// Encodes '%' as well, so encoding twice changes the text again: "a b" becomes "a%20b", then
// "a%2520b". Non-ASCII text is encoded byte by byte.
std::string percent_encode_component(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  append_percent_encoded(encoded, text, EncodeSet::unreserved_only);
  return encoded;
}

}  // namespace tavren
