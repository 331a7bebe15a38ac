#include "platform/private_page.h"

#include "base/text_escapes.h"

namespace tavren::platform {
namespace {

constexpr std::string_view page_start =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<title>Orvel Tavren</title>\n<meta http-equiv=\"refresh\" content=\"0;url=";
constexpr std::string_view page_script = "\">\n<script>location.replace(\"";
constexpr std::string_view page_end = "\");</script>\n</head><body></body></html>\n";

// In the script string every byte that could end the string or the element ("\"", "\\", "<", a
// line end, ...) becomes a \u escape; a byte above 0x7f stands for itself (a validated address
// has none).
constexpr std::string_view script_plain_marks = "-_.~:/?#[]@!$()*+,;=%";
constexpr std::string_view script_escape_prefix = "\\u00";
constexpr std::string_view path_plain_marks = "/-._~";

}  // namespace

std::string private_page_html(std::string_view address) {
  std::string page(page_start);
  page += escape_html_attribute(address);
  page += page_script;
  page += escape_bytes(address, script_plain_marks, script_escape_prefix, true);
  page += page_end;
  return page;
}

std::string private_page_address(const std::filesystem::path& page) {
  return "file://" + escape_bytes(page.string(), path_plain_marks, "%", false);
}

}  // namespace tavren::platform
