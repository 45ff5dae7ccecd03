// Unit-test fixture: a freshly loaded, initialised module for every test.
#pragma once

#include <gtest/gtest.h>

#include "core/module_state.h"

namespace ferro_test {

class InitializedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    cm::core::testing::ResetModuleState();
    ASSERT_EQ(cm::core::ModuleInitialize(), CM_OK);
  }
  void TearDown() override { cm::core::testing::ResetModuleState(); }
};

}  // namespace ferro_test
