// Fixture of the driver tests: an emulated kernel with ferrodrv.sys loaded, one client handle
// open to its device and both tables fetched through it. Finish() closes, unloads and expects
// the kernel to have caught nothing: no wrong free, no block or device left, no misuse.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kernel/tests/driver_client.h"

namespace ferro_test::driver {

// Parameterised cases are named by their name field.
inline constexpr auto CaseName = [](const auto& testCase) { return std::string(testCase.param.name); };

// What the kernel caught (wrong frees, blocks or devices left, misuse) is a failure; no pool
// block may be live.
inline void ExpectNothingReported(const ferrokern::Kernel& kernel) {
  for (const ferrokern::Report& report : kernel.Reports()) ADD_FAILURE() << "kernel report: " << report.text;
  EXPECT_TRUE(kernel.PoolBlocks().empty());
}

class DriverTest : public ::testing::Test {
 protected:
  void Start(ferrokern::KernelOptions kernelOptions = {},
             const ferrokern::LoadOptions& options = Service(L"ferrodrv")) {
    kernel_ = std::make_unique<ferrokern::Kernel>(kernelOptions);
    const ferrokern::LoadResult load = kernel_->Load(DriverPath(), options);
    ASSERT_TRUE(load.entryCalled) << load.message;
    ASSERT_EQ(load.status, kStatusSuccess) << ferrokern::StatusText(load.status);
    driver_ = load.driver;
    const std::vector<ferrokern::DeviceInfo> devices = driver_->Devices();
    ASSERT_EQ(devices.size(), 1u);
    const ferrokern::OpenResult open = kernel_->Open(devices[0].name);
    ASSERT_EQ(open.status, kStatusSuccess);
    handle_ = open.handle;
    status_ = FetchTable(*kernel_, handle_, kGetStatusTable);
    direct_ = FetchTable(*kernel_, handle_, kGetDirectTable);
    ASSERT_NE(status_, nullptr);
    ASSERT_NE(direct_, nullptr);
  }

  void Finish() {
    EXPECT_EQ(kernel_->Close(handle_), kStatusSuccess);
    EXPECT_EQ(kernel_->Unload(driver_), kStatusSuccess);
    ExpectNothingReported(*kernel_);
  }

  // The blocks the driver has allocated with `tag` so far, freed ones included.
  std::vector<ferrokern::PoolBlock> Allocations(uint32_t tag) const {
    std::vector<ferrokern::PoolBlock> blocks;
    for (const ferrokern::PoolBlock& block : kernel_->Allocations(driver_)) {
      if (block.tag == tag) blocks.push_back(block);
    }
    return blocks;
  }

  std::unique_ptr<ferrokern::Kernel> kernel_;
  ferrokern::Driver* driver_ = nullptr;
  ferrokern::Handle handle_ = 0;
  const ExportTable* status_ = nullptr;
  const ExportTable* direct_ = nullptr;
};

}  // namespace ferro_test::driver
