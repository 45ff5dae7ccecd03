// The table-level wrappers over the core's counted initialisation, including the error state,
// which a client cannot reach through the libraries' table.
#include <gtest/gtest.h>

#include "core/module_state.h"
#include "usermode/table_export.h"

namespace cm::usermode {
namespace {

class TableExportTest : public ::testing::Test {
 protected:
  void SetUp() override { core::testing::ResetModuleState(); }
  void TearDown() override {
    while (TableDeinitialize() == CM_OK) {
    }
    core::testing::ResetModuleState();
  }
};

TEST_F(TableExportTest, SlotsHoldTheWrappers) {
  const ExportTable* table = CryptoGetExportTable();
  EXPECT_EQ(table, CryptoGetExportTable());
  EXPECT_EQ(table->ModuleInitialize, &TableInitialize);
  EXPECT_EQ(table->ModuleDeinitialize, &TableDeinitialize);
}

TEST_F(TableExportTest, ErrorStateAfterTheFirstInitialisation) {
  ASSERT_EQ(TableInitialize(), CM_OK);
  core::ModuleEnterErrorState();
  EXPECT_EQ(TableInitialize(), CM_OK);  // the core is not called again
  int32_t value = 0;
  EXPECT_EQ(core::ModuleGetAttribute(CM_ATTR_MODULE_TYPE, &value), CM_E_MODULE_ERROR);
  EXPECT_EQ(TableDeinitialize(), CM_OK);
  EXPECT_EQ(TableDeinitialize(), CM_OK);
  EXPECT_FALSE(core::ModuleIsInitialized());
  EXPECT_EQ(TableDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(TableInitialize(), CM_E_MODULE_ERROR);  // count stays 0
  EXPECT_EQ(TableDeinitialize(), CM_E_NOT_INITIALIZED);
}

}  // namespace
}  // namespace cm::usermode
