// A promotion in a process of its own, for the test that kills it at random moments:
// promotion_child <app data dir> <source file> <sha256>. Exits 0 when the promotion succeeded.
#include <cstdio>

#include "updates/core_update/promotion.h"
#include "updates/core_update/support.h"

int main(int argc, char** argv) {
  using namespace tavren;
  if (argc != 4) return 2;
  const std::filesystem::path source = argv[2];
  BundledPromotionInputs inputs;
  inputs.verify_bundled = [source]() -> CoreResult<std::filesystem::path> { return source; };
  inputs.expected_digest = argv[3];
  inputs.reviewed_version = ReviewedCoreVersion{"3.0.193", parse_core_version("3.0.193").value()};
  inputs.commit_build_text = "7c3e91a04b5d28f6e0a9c1d7b4f3e2a8d6c5b0f1";
  auto installed = install_bundled_as_managed(core_update_paths_in(argv[1]), inputs);
  if (!installed) {
    std::fprintf(stderr, "%s\n", core_update_error_message(installed.error()).c_str());
    return 1;
  }
  return 0;
}
