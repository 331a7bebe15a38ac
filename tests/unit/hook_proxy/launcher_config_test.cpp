/*
 * Tests how the launcher's configuration is read and which values are accepted. parse_proxy_config
 * turns JSON text, in object or array form, into a record, and is_accepted_proxy_config then
 * judges that record. Most cases start from Fields, a configuration that passes, and change one
 * thing, so that a rejection points to that change. The last test checks the POSIX and Windows
 * path rules directly.
 */
#include "hook_proxy/launcher_config.h"

#include <gtest/gtest.h>

#include <string>

namespace tavren::hook_proxy {
namespace {

// The members of an accepted configuration, each as JSON text, in field order.
struct Fields {
  // Strings carry their own JSON quotes, so a case can also put in a value of the wrong type, such
  // as null or a quoted number.
  std::string python_executable = R"("/usr/bin/python3")";
  std::string package_root = R"("/opt/tavren/lib")";
  std::string tavren_home = R"("/home/ada/.orvel-tavren")";
  // Repeats tavren_home and harness, and the check requires them to agree; changing either of
  // those fields alone breaks this match as well.
  std::string cli_args = R"(["tavren","hook","--tavren-home","/home/ada/.orvel-tavren","--harness","pi"])";
  std::string harness = R"("pi")";
  std::string timeout_seconds = "30";
  std::string frozen_launcher = "true";

  std::string object() const {
    return R"({"python_executable":)" + python_executable + R"(,"package_root":)" + package_root +
           R"(,"tavren_home":)" + tavren_home + R"(,"cli_args":)" + cli_args + R"(,"harness":)" + harness +
           R"(,"timeout_seconds":)" + timeout_seconds + R"(,"frozen_launcher":)" + frozen_launcher + "}";
  }
  // The array form has no keys, so position alone gives each value its meaning. The order here
  // must stay the one the parser expects.
  std::string array() const {
    return "[" + python_executable + "," + package_root + "," + tavren_home + "," + cli_args + "," + harness + "," +
           timeout_seconds + "," + frozen_launcher + "]";
  }
};

// Runs both stages as a caller would. A false result does not tell whether parsing or the value
// check refused the text.
bool accepted(const std::string& text) {
  const auto config = parse_proxy_config(text);
  return config && is_accepted_proxy_config(*config);
}

// A plain function pointer is enough because the lambdas passed in capture nothing. Each call
// starts from fresh defaults, so changes do not carry over between cases.
Fields with(void (*change)(Fields&)) {
  Fields fields;
  change(fields);
  return fields;
}

TEST(LauncherConfig, ParsesBothFormsIntoTheSameRecord) {
  const Fields fields;
  const auto from_object = parse_proxy_config(fields.object());
  // White space around the value is added on purpose; it must not affect the result.
  const auto from_array = parse_proxy_config(" \r\n\t" + fields.array() + " \n");
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array);
  // Points at the values inside both optionals, which the assertions above have shown to be set,
  // so that one list of checks serves both forms.
  for (const auto* config : {&*from_object, &*from_array}) {
    EXPECT_EQ(config->python_executable, "/usr/bin/python3");
    EXPECT_EQ(config->package_root, "/opt/tavren/lib");
    EXPECT_EQ(config->tavren_home, "/home/ada/.orvel-tavren");
    EXPECT_EQ(config->cli_args.size(), 6u);
    EXPECT_EQ(config->harness, "pi");
    EXPECT_EQ(config->timeout_seconds, 30.0);
    EXPECT_TRUE(config->frozen_launcher);
  }
}

TEST(LauncherConfig, FormsKeysAndTypes) {
  const Fields base;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string reordered =
      R"({"frozen_launcher":true,"timeout_seconds":30,"harness":"pi","cli_args":["tavren","hook","--tavren-home","/home/ada/.orvel-tavren","--harness","pi"],"tavren_home":"/home/ada/.orvel-tavren","package_root":"/opt/tavren/lib","python_executable":"/usr/bin/python3"})";
  std::string object = base.object();
  // With the closing brace cut off, a case can append one more member and close the object again;
  // array_open does the same for the array form.
  const std::string without_last_brace = object.substr(0, object.size() - 1);
  std::string array = base.array();
  const std::string array_open = array.substr(0, array.size() - 1);
  const Case cases[] = {
      {"object form", object, true},
      {"keys in another order", reordered, true},
      {"array form", array, true},
      {"array of eight items", array_open + ",true]", false},
      {"array of six items", "[" + base.python_executable + "," + base.package_root + "," + base.tavren_home + "," +
                                 base.cli_args + "," + base.harness + "," + base.timeout_seconds + "]",
       false},
      {"array with the number and boolean swapped", "[" + base.python_executable + "," + base.package_root + "," +
                                                        base.tavren_home + "," + base.cli_args + "," + base.harness +
                                                        ",true,30]",
       false},
      {"extra comment key", without_last_brace + R"(,"comment":"x"})", false},
      {"repeated key with the same value", without_last_brace + R"(,"harness":"pi"})", false},
      {"missing key", R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavren/lib","tavren_home":"/home/ada/.orvel-tavren","cli_args":["tavren","hook","--tavren-home","/home/ada/.orvel-tavren","--harness","pi"],"harness":"pi","timeout_seconds":30})",
       false},
      {"null field", with([](Fields& f) { f.package_root = "null"; }).object(), false},
      {"number as string", with([](Fields& f) { f.timeout_seconds = R"("30")"; }).object(), false},
      {"frozen launcher as string", with([](Fields& f) { f.frozen_launcher = R"("true")"; }).object(), false},
      {"cli args with a number", with([](Fields& f) { f.cli_args = R"(["tavren",1])"; }).object(), false},
      {"cli args as string", with([](Fields& f) { f.cli_args = R"("tavren hook")"; }).object(), false},
      {"escaped key names still count", R"({"python_executable":"/usr/bin/python3","package_root":"/opt/tavren/lib","tavren_home":"/home/ada/.orvel-tavren","cli_args":["tavren","hook","--tavren-home","/home/ada/.orvel-tavren","--harness","pi"],"harness":"pi","timeout_seconds":30,"frozen_l\u0061uncher":true})",
       true},
      {"text after the value", object + " x", false},
      {"two objects", object + object, false},
      {"string value", R"("config")", false},
      {"number value", "7", false},
      {"empty text", "", false},
      {"invalid json", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepted(c.text), c.accepted) << c.name;
}

TEST(LauncherConfig, ChecksOfTheValues) {
  struct Case {
    const char* name;
    void (*change)(Fields&);
    bool accepted;
  };
  // The timeout must be above 0 and at most 120. 120.00000000001 is still distinct from 120 as a
  // double, so the upper limit has no tolerance. 1e400 is too large for a double and 1e-400 too
  // small to be told from zero, and both are refused. Harness names must match exactly, including
  // case and spaces. The drive path case expects the tests to run on a POSIX system.
  const Case cases[] = {
      {"frozen launcher false", [](Fields& f) { f.frozen_launcher = "false"; }, false},
      {"timeout 120", [](Fields& f) { f.timeout_seconds = "120"; }, true},
      {"timeout 120.0", [](Fields& f) { f.timeout_seconds = "120.0"; }, true},
      {"timeout 0.001", [](Fields& f) { f.timeout_seconds = "0.001"; }, true},
      {"timeout 1e1", [](Fields& f) { f.timeout_seconds = "1e1"; }, true},
      {"timeout 0", [](Fields& f) { f.timeout_seconds = "0"; }, false},
      {"timeout -0.0", [](Fields& f) { f.timeout_seconds = "-0.0"; }, false},
      {"timeout -1", [](Fields& f) { f.timeout_seconds = "-1"; }, false},
      {"timeout 120.5", [](Fields& f) { f.timeout_seconds = "120.5"; }, false},
      {"timeout 120.00000000001", [](Fields& f) { f.timeout_seconds = "120.00000000001"; }, false},
      {"timeout 1e400", [](Fields& f) { f.timeout_seconds = "1e400"; }, false},
      {"timeout 1e-400", [](Fields& f) { f.timeout_seconds = "1e-400"; }, false},
      {"harness capitalised", [](Fields& f) { f.harness = R"("Pi")"; }, false},
      {"harness with a space", [](Fields& f) { f.harness = R"(" pi")"; }, false},
      {"unknown harness", [](Fields& f) { f.harness = R"("cursor")"; }, false},
      {"relative interpreter", [](Fields& f) { f.python_executable = R"("python3")"; }, false},
      {"empty package root", [](Fields& f) { f.package_root = R"("")"; }, false},
      {"relative home",
       [](Fields& f) {
         // Both fields change together so that they still agree; the rejection then comes from the
         // relative path and not from a mismatch with cli_args.
         f.tavren_home = R"("home")";
         f.cli_args = R"(["tavren","hook","--tavren-home","home","--harness","pi"])";
       },
       false},
      {"windows drive path on this system", [](Fields& f) { f.package_root = R"("C:\\tavren")"; }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(accepted(with(c.change).object()), c.accepted) << c.name;
}

TEST(LauncherConfig, CliArgsRule) {
  const std::string home = "/home/ada/.orvel-tavren";
  // Left without its closing bracket so that cases can append further items.
  const std::string start = R"(["tavren","hook","--tavren-home",")" + home + R"(","--harness","pi")";
  struct Case {
    const char* name;
    std::string cli_args;
    bool accepted;
  };
  // The six required items come first in a fixed order. After them may follow a --home pair and a
  // --workspace pair, in either order and each at most once, and then --json as the very last
  // item. The home is compared as plain text: another case or a trailing slash is a mismatch, even
  // where a file system would reach the same directory. "kimi" is a known harness but is refused
  // here because the harness field says "pi".
  const Case cases[] = {
      {"the six required items", start + "]", true},
      {"with --json last", start + R"(,"--json"])", true},
      {"with a workspace pair", start + R"(,"--workspace","/work/app"])", true},
      {"with both pairs and --json", start + R"(,"--home","/home/ada","--workspace","/work/app","--json"])", true},
      {"pairs in the other order", start + R"(,"--workspace","/work/app","--home","/home/ada"])", true},
      {"--json before a pair", start + R"(,"--json","--workspace","/work/app"])", false},
      {"--json twice", start + R"(,"--json","--json"])", false},
      {"--home twice", start + R"(,"--home","/a","--home","/b"])", false},
      {"relative workspace", start + R"(,"--workspace","work/app"])", false},
      {"flag without value", start + R"(,"--workspace"])", false},
      {"unknown flag", start + R"(,"--verbose","/x"])", false},
      {"five items", R"(["tavren","hook","--tavren-home",")" + home + R"(","--harness"])", false},
      {"other program", R"(["Tavren","hook","--tavren-home",")" + home + R"(","--harness","pi"])", false},
      {"home spelled with another case", R"(["tavren","hook","--tavren-home","/home/ada/.Orvel-tavren","--harness","pi"])", false},
      {"home with a trailing separator", R"(["tavren","hook","--tavren-home",")" + home + R"(/","--harness","pi"])", false},
      {"other harness", R"(["tavren","hook","--tavren-home",")" + home + R"(","--harness","kimi"])", false},
      {"items swapped", R"(["tavren","hook","--harness","pi","--tavren-home",")" + home + R"("])", false},
  };
  for (const Case& c : cases) {
    Fields fields;
    // Only cli_args is replaced; tavren_home and harness keep the defaults that the items are
    // matched against.
    fields.cli_args = c.cli_args;
    EXPECT_EQ(accepted(fields.object()), c.accepted) << c.name;
  }
}

TEST(LauncherConfig, AbsolutePathRules) {
  struct Case {
    const char* path;
    bool posix;
    bool windows;
  };
  // Both functions look only at the text, so the Windows rule can be tested on any system. A POSIX
  // path is absolute if it starts with a slash. A Windows path needs a letter, a colon and a
  // separator, or two leading separators, which is why //server/share passes both. C:Users depends
  // on the current directory of that drive and \Users\ada on the current drive, so neither is
  // absolute.
  const Case cases[] = {
      {"/usr/bin", true, false},
      {"/", true, false},
      {"//server/share", true, true},
      {"relative/path", false, false},
      {"", false, false},
      {"C:\\Users\\ada", false, true},
      {"c:/Users/ada", false, true},
      {"C:Users", false, false},
      {"C:", false, false},
      {"\\Users\\ada", false, false},
      {"\\\\server\\share\\x", false, true},
      {"\\\\?\\C:\\x", false, true},
      {"\\\\.\\pipe\\x", false, true},
      {"1:\\x", false, false},
  };
  for (const Case& c : cases) {
    // The two rules are checked separately, as a path may satisfy one, both or neither.
    EXPECT_EQ(is_absolute_posix_path(c.path), c.posix) << c.path;
    EXPECT_EQ(is_absolute_windows_path(c.path), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace tavren::hook_proxy
