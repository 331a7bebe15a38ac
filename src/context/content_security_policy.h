#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavren {

// The application's own origin: pages and page calls use the custom scheme "tavren" with the
// host "localhost", e.g. "tavren://localhost/index.html".
inline constexpr std::string_view application_scheme = "tavren";
inline constexpr std::string_view application_host = "localhost";
inline constexpr std::string_view application_origin = "tavren://localhost";

// The policy the release program applies to its pages, as configured.
extern const std::string_view release_content_security_policy;
// The policy of a development build, which loads the page from the development server.
extern const std::string_view development_content_security_policy;

// The release policy in the form this program's web view enforces: the page reaches native code
// by requests on its own origin, so connect-src names that origin in place of the "ipc:" sources.
std::string page_content_security_policy();

// Adds hash sources to a policy: each list goes into its directive ("script-src",
// "style-src") after "'self'", which is put first when missing; a directive is created when the
// policy has none. A directive that receives nothing is left as it is.
std::string extend_content_security_policy(std::string_view policy,
                                           std::span<const std::string> script_hashes,
                                           std::span<const std::string> style_hashes);

// Puts the policy into an HTML page as <meta http-equiv="Content-Security-Policy"> first in its
// head (right after the <head> tag; after the document type when the page has no head tag).
std::string insert_content_security_policy_meta(std::string_view html, std::string_view policy);

}  // namespace tavren
