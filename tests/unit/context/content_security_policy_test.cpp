/*
 * Checks how the page's content security policy comes about: fixed release and development texts,
 * a page policy with a narrowed connect-src, hashes merged into the script and style directives,
 * and the result written into the HTML as a meta element. The steps are tested separately here, on
 * small inputs whose full output is compared, so spacing and order of the policy text count too.
 */
#include "context/content_security_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavren {
namespace {

TEST(ContentSecurityPolicy, TheConfiguredPoliciesAreTheReleaseAndDevelopmentTexts) {
  EXPECT_EQ(release_content_security_policy.size(), 248u);
  // The lengths catch an edit anywhere in the texts, which the searches below would miss.
  EXPECT_EQ(development_content_security_policy.size(), 286u);
  EXPECT_NE(release_content_security_policy.find("media-src 'none'; worker-src 'none'"), std::string_view::npos);
  // Without a script-src, scripts fall under default-src until a hash adds the directive.
  EXPECT_EQ(release_content_security_policy.find("script-src"), std::string_view::npos);
  EXPECT_EQ(development_content_security_policy.find("media-src"), std::string_view::npos);
  EXPECT_NE(development_content_security_policy.find("script-src 'self' 'unsafe-eval'"), std::string_view::npos);
}

TEST(ContentSecurityPolicy, ThePagePolicyConnectsOnlyToTheApplicationOrigin) {
  EXPECT_EQ(page_content_security_policy(),
            "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; connect-src tavren://localhost; frame-src 'none'; object-src 'none'; "
            "base-uri 'self'; form-action 'none'; media-src 'none'; worker-src 'none'");
}

TEST(ContentSecurityPolicy, HashesGoIntoTheirDirectiveAfterSelf) {
  const std::vector<std::string> script = {"'sha256-AAAA'"};
  const std::vector<std::string> style = {"'sha256-BBBB'"};
  const std::vector<std::string> none;
  struct Case {
    std::string_view name, policy;
    // The cases refer to the three vectors above, which must outlive the table.
    const std::vector<std::string>& scripts;
    const std::vector<std::string>& styles;
    std::string_view extended;
  };
  // A missing directive is created with 'self' and the hash. An existing one gets 'self' in front
  // unless it already has it, and the hash at the end unless it is already listed. With no hashes
  // the directive stays as it was, and empty directives and extra spaces disappear.
  const Case cases[] = {
      {"created when missing", "default-src 'self'", script, none,
       "default-src 'self'; script-src 'self' 'sha256-AAAA'"},
      {"self put first", "script-src https://cdn.example", script, none,
       "script-src 'self' https://cdn.example 'sha256-AAAA'"},
      {"self kept where it is", "script-src 'none' 'self'", script, none,
       "script-src 'none' 'self' 'sha256-AAAA'"},
      {"nothing to add leaves the directive", "style-src 'self' 'unsafe-inline'", none, none,
       "style-src 'self' 'unsafe-inline'"},
      {"style hashes", "style-src 'unsafe-inline'", none, style,
       "style-src 'self' 'unsafe-inline' 'sha256-BBBB'"},
      {"no duplicate", "script-src 'self' 'sha256-AAAA'", script, none, "script-src 'self' 'sha256-AAAA'"},
      {"blank directives dropped", " ;default-src  'self' ;; ", none, none, "default-src 'self'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extend_content_security_policy(c.policy, c.scripts, c.styles), c.extended) << c.name;
  }
}

TEST(ContentSecurityPolicy, TheMetaElementGoesFirstInTheHead) {
  struct Case {
    std::string_view name, html;
    // Owns its text because the expected pages are concatenated at run time; a view would dangle.
    std::string page;
  };
  constexpr std::string_view meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"a 'b'\">";
  const std::string with_meta(meta);
  // The tag name matches in any case and must end there, so "<header>" does not count. Without a
  // head the element goes after the doctype, which has to stay first to keep the browser out of
  // quirks mode, or else at the very start.
  const Case cases[] = {
      {"plain head", "<html><head><title>t</title></head></html>",
       "<html><head>" + with_meta + "<title>t</title></head></html>"},
      {"head with attributes and case", "<HTML><Head id=\"h\">\n<meta charset=\"UTF-8\">",
       "<HTML><Head id=\"h\">" + with_meta + "\n<meta charset=\"UTF-8\">"},
      {"header is not head", "<!doctype html><header></header>", "<!doctype html>" + with_meta + "<header></header>"},
      {"no head", "<p>x</p>", with_meta + "<p>x</p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_content_security_policy_meta(c.html, "a 'b'"), c.page) << c.name;
  }
  // Quotes and angle brackets are escaped, so a policy text cannot close the attribute and begin
  // markup of its own.
  EXPECT_EQ(insert_content_security_policy_meta("<head>", "x\"><script>"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"x&quot;&gt;&lt;script&gt;\">");
}

}  // namespace
}  // namespace tavren
