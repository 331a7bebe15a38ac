/*
 * Checks parse_url and the Url it returns against two kinds of expectation: results recorded from
 * Node for a JSON corpus, and tables written out here. The two corpus tests share a loader and a
 * JSON description of a Url, so agreement with Node and the round trip through href() are judged
 * on the same set of fields. The remaining tests parse one short input at a time and look at
 * hosts, ports, origins, path changes, malformed bytes and very long text. A refused input is an
 * empty result throughout, so most tests assert success before they dereference it.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavren {
namespace {

using nlohmann::json;

// The URL API fields, in the form Node's URL class gives them.
json describe(const Url& url) {
  // The object is compared as a whole with Node's record, so both the text and the JSON type of a
  // field count. A missing port therefore becomes an empty string and port 443 becomes "443", not
  // a number.
  return {
      {"href", url.href()},
      {"protocol", url.protocol()},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"host", url.host()},
      {"hostname", std::string(url.hostname())},
      {"port", url.port() ? std::to_string(*url.port()) : std::string()},
      {"pathname", url.pathname()},
      {"search", url.search()},
      {"hash", url.hash()},
      {"origin", url.origin()},
  };
}

// Dumping the input as JSON quotes it and escapes control characters, so spaces, tabs and line
// ends in a case stay visible in the failure text. The pathname is named only for cases that also
// set one.
std::string case_name(const json& entry) {
  std::string name = entry.at("group").get<std::string>() + " " + json(entry.at("input")).dump();
  if (entry.contains("pathname")) name += " with pathname " + json(entry.at("pathname")).dump();
  return name;
}

// Gives a value that is not an object on any failure: null when the file does not open, and a
// discarded value when the text is not JSON, since parse is told not to throw. The callers check
// is_object() first and turn either into one readable assertion.
json load_oracle_results() {
  std::ifstream file(TAVREN_URL_ORACLE_FILE);
  if (!file) return json();
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// Every corpus case (tests/unit/base/url_corpus/cases.json) was parsed by Node's URL class at
// build time. Our parser must give the same fields, or refuse when Node refuses. The cases that
// the corpus lists as refused by our parser must be accepted by Node and refused by ours; those
// on which Node departs from the URL Standard must give the standard's href, which Node does not.
TEST(UrlDifferentialTest, EveryCorpusCaseAgreesWithNode) {
  const json results = load_oracle_results();
  ASSERT_TRUE(results.is_object() && results.contains("cases")) << "unreadable " << TAVREN_URL_ORACLE_FILE;
  const auto& cases = results.at("cases");
  // Without a lower bound, an empty or cut-down corpus would pass, as the loop below would have
  // nothing to compare.
  ASSERT_GT(cases.size(), 1000u);

  int mismatches = 0;
  for (const auto& entry : cases) {
    const std::string input = entry.at("input").get<std::string>();
    auto ours = parse_url(input);
    // The setter runs on the parsed URL, before any comparison, so Node's record for such a case
    // describes the URL after the change. A refused input has nothing to set.
    if (ours && entry.contains("pathname")) ours->set_pathname(entry.at("pathname").get<std::string>());
    const json& node = entry.at("node");

    if (entry.at("expect") == "standard") {
      const std::string expected = entry.at("href").get<std::string>();
      // This keeps the list of departures honest: the case fails as soon as Node gives the
      // standard's href. The null test must come first, because at() throws on a null value.
      EXPECT_TRUE(node.is_null() || node.at("href") != expected)
          << case_name(entry) << ": listed as a departure of Node from the standard, but Node agrees now";
      // A refusal is turned into text so that it shows up as a plain difference from the expected
      // href.
      EXPECT_EQ(ours ? ours->href() : std::string("(refused)"), expected) << case_name(entry);
      continue;
    }
    if (entry.at("expect") == "refused") {
      EXPECT_FALSE(node.is_null()) << case_name(entry)
                                   << ": listed as refused by our parser, but Node refuses it too";
      // The streamed text is evaluated only when the expectation fails, which here means that ours
      // holds a value. That is what makes dereferencing it in the message valid.
      EXPECT_FALSE(ours.has_value()) << case_name(entry) << ": listed as refused ("
                                     << entry.value("reason", "") << ") but parsed as "
                                     << describe(*ours).dump();
      continue;
    }
    // A refusal by our parser becomes JSON null, the same form in which Node's refusal is
    // recorded, so two refusals compare equal and a one-sided refusal is a mismatch.
    const json actual = ours ? describe(*ours) : json();
    if (actual != node) {
      ++mismatches;
      ADD_FAILURE() << case_name(entry) << "\n  node: " << node.dump() << "\n  ours: " << actual.dump();
      // FAIL() returns from the test, so a broad breakage prints 100 cases and not the whole
      // corpus. Only plain comparisons are counted; the two listed kinds left the loop body
      // earlier.
      if (mismatches >= 100) FAIL() << "stopping after 100 mismatches";
    }
  }
  std::cout << "[ corpus   ] " << cases.size() << " cases against Node " << results.value("node", "?")
            << "\n";
}

// What the parser writes it reads back as the same address: an opener or a comparison that parses
// a serialisation again must neither refuse it nor see another URL.
TEST(UrlDifferentialTest, EverySerialisationReadsBackAsTheSameAddress) {
  const json results = load_oracle_results();
  ASSERT_TRUE(results.is_object() && results.contains("cases")) << "unreadable " << TAVREN_URL_ORACLE_FILE;
  int failures = 0;
  for (const auto& entry : results.at("cases")) {
    auto first = parse_url(entry.at("input").get<std::string>());
    // Setting the path first means that the href written after a path change is read back too, not
    // only the one that comes straight from parsing.
    if (first && entry.contains("pathname")) first->set_pathname(entry.at("pathname").get<std::string>());
    if (!first) continue;
    const auto again = parse_url(first->href());
    const json expected = describe(*first);
    // If the second parse refuses, actual is null, which can't equal the object in expected, so a
    // refusal is reported by the same comparison as a changed field.
    const json actual = again ? describe(*again) : json();
    if (actual != expected) {
      ADD_FAILURE() << case_name(entry) << "\n  first: " << expected.dump() << "\n  again: " << actual.dump();
      if (++failures >= 100) FAIL() << "stopping after 100 failures";
    }
  }
}

// Punycode writes the ASCII characters of a label first, then a hyphen, then the others as numbers
// that hold both code point and position. For {ñ} the number is (0xF1 - 0x80) * 3 + 1 = 340,
// written zja; for a!ñ the letter stands one place later, which gives 341, written 0ja. The rows
// also show that an escaped apostrophe and an upper-case XN-- prefix end in the same host as the
// plain spelling.
TEST(UrlTest, AsciiPunctuationBesideAUnicodeLetterSurvivesPunycode) {
  const struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"http://'\u00f1/", "http://xn--'-rga/"},
      {"http://xn--'-rga/", "http://xn--'-rga/"},
      {"http://XN--'-RGA/", "http://xn--'-rga/"},
      {"http://%27\u00f1/", "http://xn--'-rga/"},
      {"http://a!\u00f1/", "http://xn--a!-0ja/"},
      {"http://{\u00f1}/", "http://xn--{}-zja/"},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << test.input;
    EXPECT_EQ(url->href(), test.href) << test.input;
    EXPECT_EQ(url->host_kind(), UrlHostKind::domain) << test.input;
  }
  // A code point the host may not hold stays refused, whether it comes before or inside Punycode.
  for (const char* input : {"http://xn--<-rga/", "http://xn--%-rga/", "http://%25\u00f1/", "http://xn--a%25-0ja/"}) {
    // Percent escapes in a host are decoded before the check, so %25 puts a bare percent sign into
    // the label and is refused just like the one written directly.
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

TEST(UrlTest, DashboardHandOffAddressComponents) {
  const auto url = parse_url("http://127.0.0.1:43117/?desktop_embed=1#tavren-token=tvds.abc_1.def-2");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->hostname(), "127.0.0.1");
  EXPECT_EQ(url->host_kind(), UrlHostKind::ipv4);
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(43117));
  EXPECT_EQ(url->pathname(), "/");
  // query() and fragment() leave out the leading ? and #, which search() and hash() include.
  EXPECT_EQ(url->query(), std::optional<std::string_view>("desktop_embed=1"));
  EXPECT_EQ(url->fragment(), std::optional<std::string_view>("tavren-token=tvds.abc_1.def-2"));
  EXPECT_FALSE(url->has_credentials());
  EXPECT_EQ(url->origin(), "http://127.0.0.1:43117");
}

// The loopback and credential checks of the callers compare the normalised host, so every
// spelling of a loopback address must come out as one text.
TEST(UrlTest, LoopbackSpellingsNormalise) {
  struct Case {
    const char* input;
    const char* hostname;
  };
  // Numeric hosts follow the old IPv4 forms: the last part fills all bytes that remain, 0x means
  // hexadecimal and a leading 0 octal. So 0177 is 64 + 56 + 7 = 127, and 2130706433 is 127 * 2^24
  // + 1. Full-width digits and the ideographic full stop map to ASCII first. In the last row the
  // backslash ends the authority as a slash would, so the second @ belongs to the path. Names and
  // IPv6 forms keep their own text: localhost does not become 127.0.0.1.
  const Case cases[] = {
      {"https://127.1/", "127.0.0.1"},
      {"https://0x7f.0.0.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://0177.0.0.1/", "127.0.0.1"},
      {"https://127.0.0.1./", "127.0.0.1"},
      {"https://%31%32%37.0.0.1/", "127.0.0.1"},
      {"https://\uff11\uff12\uff17.0.0.1/", "127.0.0.1"},
      {"https://127\u30020\u30020\u30021/", "127.0.0.1"},
      {"https://LOCALHOST/", "localhost"},
      {"https://[0:0::1]/", "[::1]"},
      {"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"https://user@127.0.0.1:8080\\@evil.example/", "127.0.0.1"},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << test.input;
    EXPECT_EQ(url->hostname(), test.hostname) << test.input;
  }
}

// The parsed address of an IP host, as the parser read it: the same number for every spelling.
TEST(UrlTest, IpHostsGiveTheirParsedAddress) {
  using Pieces = std::array<std::uint16_t, 8>;
  struct Case {
    const char* input;
    std::optional<std::uint32_t> ipv4;
    std::optional<Pieces> ipv6;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5/", 0x7F000001u, std::nullopt},
      {"https://0x7f.1/", 0x7F000001u, std::nullopt},
      {"https://4294967295/", 0xFFFFFFFFu, std::nullopt},
      {"https://0.0.0.0/", 0u, std::nullopt},
      {"https://[::1]/", std::nullopt, Pieces{0, 0, 0, 0, 0, 0, 0, 1}},
      {"https://[::ffff:127.0.0.1]/", std::nullopt, Pieces{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
      {"https://[2001:DB8::8:800:200C:417A]/", std::nullopt, Pieces{0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a}},
      {"https://localhost/", std::nullopt, std::nullopt},
      {"https://example.com/", std::nullopt, std::nullopt},
      {"tavren://127.0.0.1/", std::nullopt, std::nullopt},  // an opaque host is no address
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << test.input;
    EXPECT_EQ(url->ipv4_address(), test.ipv4) << test.input;
    EXPECT_EQ(url->ipv6_address(), test.ipv6) << test.input;
  }
}

TEST(UrlTest, ExplicitPortOnlyWhenNotTheSchemeDefault) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
  };
  // The port is compared as a number, so 0080 counts as 80 and vanishes under http. Port 0 is kept
  // and differs from no port. The tavren scheme has no default, so its 80 stays.
  const Case cases[] = {
      {"http://127.0.0.1:80/", std::nullopt},
      {"http://127.0.0.1:0080/", std::nullopt},
      {"https://h:443/", std::nullopt},
      {"ws://h:80/", std::nullopt},
      {"http://127.0.0.1:0/", 0},
      {"http://127.0.0.1:443/", 443},
      {"https://h:80/", 80},
      {"http://h:65535/", 65535},
      {"tavren://localhost:80/", 80},
      {"file:///x", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << test.input;
    EXPECT_EQ(url->port(), test.port) << test.input;
  }
  // One above the largest 16-bit value is refused; it must not wrap round to port 0.
  EXPECT_FALSE(parse_url("http://h:65536/"));
}

TEST(UrlTest, HostKinds) {
  struct Case {
    const char* input;
    UrlHostKind kind;
    const char* hostname;
  };
  // An opaque host keeps its letter case, while a domain is lowered. Two slashes followed by no
  // host give the kind empty, and no slashes at all give none. For a file URL, localhost is
  // dropped and also counts as empty.
  const Case cases[] = {
      {"https://Example.COM/", UrlHostKind::domain, "example.com"},
      {"http://0x7f.1/", UrlHostKind::ipv4, "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]/", UrlHostKind::ipv6, "[::ffff:7f00:1]"},
      {"tavren://LocalHost/index.html", UrlHostKind::opaque, "LocalHost"},
      {"tavren:///index.html", UrlHostKind::empty, ""},
      {"file://localhost/x", UrlHostKind::empty, ""},
      {"mailto:someone@example.com", UrlHostKind::none, ""},
      {"tavren:/x", UrlHostKind::none, ""},
  };
  for (const auto& test : cases) {
    const auto url = parse_url(test.input);
    ASSERT_TRUE(url) << test.input;
    EXPECT_EQ(url->host_kind(), test.kind) << test.input;
    // An empty host still counts as a host. The hostname is "" for both empty and none, so only
    // the kind or has_host() tells them apart.
    EXPECT_EQ(url->has_host(), test.kind != UrlHostKind::none) << test.input;
    EXPECT_EQ(url->hostname(), test.hostname) << test.input;
  }
}

TEST(UrlTest, AbsentAndEmptyQueryAndFragmentAreTold) {
  const auto bare = parse_url("http://h/");
  const auto empty = parse_url("http://h/?#");
  ASSERT_TRUE(bare && empty);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
  EXPECT_EQ(empty->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string_view>(""));
  // search() and hash() give "" for an empty part as well as for an absent one, as in Node. Code
  // that must tell the two apart has to use the optionals, or href(), which keeps the bare ? and
  // #.
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->href(), "http://h/?#");
}

TEST(UrlTest, SameOrigin) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  // Scheme, host and port decide, after normalising; credentials, path, query and fragment do not.
  // A blob URL takes the origin of the URL inside it. The last three rows have opaque origins,
  // which match nothing, not even the same text parsed twice.
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/inbox?x#y", true},
      {"http://127.0.0.1:8080/", "http://127.1:8080/", true},
      {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "https://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
      {"http://127.0.0.1:8080/", "http://u:p@127.0.0.1:8080/", true},
      {"blob:http://127.0.0.1:8080/x", "http://127.0.0.1:8080/", true},
      {"file:///a", "file:///a", false},
      {"mailto:x", "mailto:x", false},
      {"tavren://localhost/", "tavren://localhost/", false},
  };
  for (const auto& test : cases) {
    const auto first = parse_url(test.first);
    const auto second = parse_url(test.second);
    ASSERT_TRUE(first && second) << test.first << " " << test.second;
    EXPECT_EQ(same_origin(*first, *second), test.same) << test.first << " " << test.second;
    // The swapped call checks that the answer does not depend on the order of the arguments.
    EXPECT_EQ(same_origin(*second, *first), test.same) << test.second << " " << test.first;
  }
}

TEST(UrlTest, SetPathnameKeepsQueryAndFragment) {
  auto url = parse_url("http://127.0.0.1:8080/?desktop_embed=1#tavren-token=tvds.a.b");
  ASSERT_TRUE(url);
  url->set_pathname("/inbox");
  EXPECT_EQ(url->href(), "http://127.0.0.1:8080/inbox?desktop_embed=1#tavren-token=tvds.a.b");
  EXPECT_EQ(url->pathname(), "/inbox");

  // A mailto URL has an opaque path, with no segments to replace, so the setter leaves the whole
  // URL as it was.
  auto opaque = parse_url("mailto:x?y");
  ASSERT_TRUE(opaque);
  opaque->set_pathname("/inbox");
  EXPECT_EQ(opaque->href(), "mailto:x?y");

  // The byte 0xFF can't occur in UTF-8. The path expected afterwards is the one set earlier in
  // this test, so this step relies on that order.
  url->set_pathname("/a\xff");
  EXPECT_EQ(url->pathname(), "/inbox") << "text that is not UTF-8 leaves the path alone";
}

TEST(UrlTest, RefusesTextThatIsNotUtf8) {
  const char* const cases[] = {
      "http://h/\xff",              // not a UTF-8 byte
      "http://h/\xc3",              // truncated sequence
      "http://h/\xc3(",             // bad continuation byte
      "http://h/\xc0\xaf",          // overlong "/"
      "http://h/\xed\xa0\x80",      // surrogate
      "http://h/\xf4\x90\x80\x80",  // above U+10FFFF
      "http://h/?\xe2\x82",         // truncated in the query
      "http://\xc3\xa9\xff.com/",   // in the host
  };
  for (const char* input : cases) {
    // The failing input is by design not UTF-8, and a default dump() would throw on it. The
    // replace handler lets the message be printed.
    EXPECT_FALSE(parse_url(input))
        << json(std::string(input)).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(UrlTest, EmbeddedNulIsEncodedNotATerminator) {
  // The length is given because a plain literal would end at the first NUL. The 18 bytes include
  // three NULs, one each in the path, the query and the fragment, and each comes out as %00. In a
  // host a NUL is refused.
  const auto url = parse_url(std::string_view("http://h/a\0b?c\0#\0x", 18));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/a%00b?c%00#%00x");
  EXPECT_FALSE(parse_url(std::string_view("http://h\0/", 10)));
}

TEST(UrlTest, LongAndDeepInputs) {
  std::string deep = "http://h";
  // At the root a ".." segment has nothing to remove, so 20000 of them leave the path empty and
  // only the final /x remains.
  for (int i = 0; i < 20000; ++i) deep += "/..";
  deep += "/x";
  const auto shortened = parse_url(deep);
  ASSERT_TRUE(shortened);
  EXPECT_EQ(shortened->href(), "http://h/x");

  // Host length is not limited by the parser: a single label of 100000 letters passes, although
  // DNS would not accept it.
  const std::string long_host = "http://" + std::string(100000, 'a') + "/";
  const auto long_url = parse_url(long_host);
  ASSERT_TRUE(long_url);
  EXPECT_EQ(long_url->hostname().size(), 100000u);

  EXPECT_FALSE(parse_url("http://[" + std::string(100000, ':') + "]/"));
  // The last part is all digits, so the host is read as IPv4. Its first part is far above 255, and
  // it must be refused without the overflowing number wrapping into range.
  EXPECT_FALSE(parse_url("http://" + std::string(50000, '1') + "." + std::string(50000, '0') + "/"));
}

}  // namespace
}  // namespace tavren
