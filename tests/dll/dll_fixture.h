// Fixture of the library tests: each test loads a library afresh by path and unloads it
// afterwards, so every test starts from a just-loaded module; clients reach it only through
// CryptoGetExportTable.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ferrolib.h"
#include "tests/common/beside_program.h"
#include "tests/common/module_objects.h"

namespace ferro_test {

class DllTest : public ::testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override {
    library_ = LoadLibraryW(BesideThisProgram(GetParam()).c_str());
    ASSERT_NE(library_, nullptr) << "LoadLibraryW failed: " << GetLastError();
    getTable_ = reinterpret_cast<PFN_CryptoGetExportTable>(
        reinterpret_cast<void*>(GetProcAddress(library_, CM_EXPORT_TABLE_EXPORT_NAME)));
    ASSERT_NE(getTable_, nullptr);
    table_ = getTable_();
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    if (library_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(library_));
    }
  }

  // An object made as the contract has it: the size query named a size, and creation succeeded.
  static void ExpectMade(const ModuleObject& object) {
    EXPECT_EQ(object.query(), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(object.result(), CM_OK);
  }

  int32_t Attribute(int32_t attribute) {
    int32_t value = -1;
    EXPECT_EQ(table_->ModuleGetAttribute(attribute, &value), CM_OK);
    return value;
  }

  HMODULE library_ = nullptr;
  PFN_CryptoGetExportTable getTable_ = nullptr;
  const ExportTable* table_ = nullptr;
};

// A library loaded and initialised through its table for the whole test.
class InitializedDllTest : public DllTest {
 protected:
  // A library that refused to load (its self-tests failed) fails the test; it has no table.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DllTest::SetUp());
    ASSERT_EQ(table_->ModuleInitialize(), CM_OK);
  }
  void TearDown() override {
    if (table_ != nullptr) {
      EXPECT_EQ(table_->ModuleDeinitialize(), CM_OK);
    }
    DllTest::TearDown();
  }
};

// The same, switched to the test mode: the published vectors and fixed entropy these tests
// use are of the generators' test form (the library loads operational).
class TestModeDllTest : public InitializedDllTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InitializedDllTest::SetUp());
    ASSERT_EQ(table_->ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST), CM_OK);
  }
};

// The same, with a generator of fixed inputs that the tests draw keys from (made by the suite's
// SetUp); it is destroyed before the library goes.
class GeneratorDllTest : public TestModeDllTest {
 protected:
  void MakeGenerator(uint32_t type, uint32_t size, const std::vector<uint8_t>& entropy,
                     const std::vector<uint8_t>& nonce) {
    generator_ = std::make_unique<Generator>(*table_, type, size, entropy, nonce);
    ASSERT_EQ(generator_->query(), CM_E_BUFFER_TOO_SMALL);
    ASSERT_EQ(generator_->result(), CM_OK);
    drbg_ = generator_->handle();
  }
  void TearDown() override {
    if (generator_ != nullptr) {
      EXPECT_EQ(generator_->Destroy(), CM_OK);
    }
    generator_.reset();
    TestModeDllTest::TearDown();
  }

  std::unique_ptr<Generator> generator_;
  CM_HANDLE drbg_ = nullptr;
};

// Runs a DllTest-derived suite against both libraries.
#define FERRO_INSTANTIATE_FOR_BOTH_LIBRARIES(Suite)                                        \
  INSTANTIATE_TEST_SUITE_P(Libraries, Suite, ::testing::Values(L"ferrolib.dll", L"ferrolib2.dll"), \
                           [](const auto& param) { return param.index == 0 ? "ferrolib" : "ferrolib2"; })

}  // namespace ferro_test
