#pragma once

#include <gtest/gtest.h>

// The desktop's HTTPS client takes the suite's test certificate authority from CURL_CA_BUNDLE only
// in builds with the test hooks; any other build trusts libcurl's own store alone. Tests whose
// client must reach a server of the test authority skip, with this reason, in a build without them.
#ifdef TAVREN_TEST_HOOKS
#define TAVREN_SKIP_UNLESS_TEST_AUTHORITY_IS_TRUSTED() static_cast<void>(0)
#else
#define TAVREN_SKIP_UNLESS_TEST_AUTHORITY_IS_TRUSTED() \
  GTEST_SKIP() << "the test authority is trusted through CURL_CA_BUNDLE only in builds with TAVREN_TEST_HOOKS"
#endif
