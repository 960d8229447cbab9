#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "pam/pam_sandbox.hpp"

namespace quarvel::testing {

// The users, groups and services the wrapped tests expect in the sandbox.
PamSandbox::Options wrapped_sandbox_options();

// Base for tests that need the sandbox: skipped when the binary runs on the
// machine's own PAM (QUARVEL_PAM_REAL=1).
class WrappedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUARVEL_PAM_SANDBOX") == nullptr)
      GTEST_SKIP() << "needs the pam_wrapper sandbox; run without "
                      "QUARVEL_PAM_REAL";
  }
};

}  // namespace quarvel::testing
