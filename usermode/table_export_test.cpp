// The libraries' table: filled once, and its table-level initialise and release counted over
// the core's initialisation, including the error state, which a client cannot reach through
// the libraries' table.
#include <gtest/gtest.h>

#include "core/module_state.h"
#include "usermode/table_export.h"

namespace cm::usermode {
namespace {

class TableExportTest : public ::testing::Test {
 protected:
  void SetUp() override { core::testing::ResetModuleState(); }
  void TearDown() override {
    while (table_->ModuleDeinitialize() == CM_OK) {
    }
    core::testing::ResetModuleState();
  }
  const ExportTable* table_ = CryptoGetExportTable();
};

TEST_F(TableExportTest, SlotsHoldTheCountedWrappers) {
  EXPECT_EQ(table_, CryptoGetExportTable());
  EXPECT_NE(table_->ModuleInitialize, &core::ModuleInitialize);
  EXPECT_NE(table_->ModuleDeinitialize, &core::ModuleDeinitialize);
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  EXPECT_TRUE(core::ModuleIsInitialized());
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(core::ModuleIsInitialized());
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
}

TEST_F(TableExportTest, ErrorStateAfterTheFirstInitialisation) {
  ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  core::ModuleEnterErrorState();
  EXPECT_EQ(table_->ModuleInitialize(), CM_OK);  // the core is not called again
  int32_t value = 0;
  EXPECT_EQ(table_->ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_E_MODULE_ERROR);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(core::ModuleIsInitialized());
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(table_->ModuleInitialize(), CM_E_MODULE_ERROR);  // count stays 0
  EXPECT_EQ(table_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
}

}  // namespace
}  // namespace cm::usermode
