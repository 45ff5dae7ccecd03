// The driver frame of ferrodrv.sys in the emulated kernel, as the system and client drivers
// meet it: service and device names, the entry point's own checks, the requests it answers,
// unloading while handles are open, the two tables and their shared initialisation count,
// what the status table answers, and the pools it allocates from.
#include <gtest/gtest.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "capability_words_offset.h"
#include "kernel/tests/driver_fixture.h"
#include "tests/common/table_slots.h"

namespace ferro_test::driver {
namespace {

using ferrokern::Completion;
using ferrokern::Kernel;
using ferrokern::LoadOptions;
using ferrokern::LoadResult;
using ferrokern::PoolBlock;
using ferrokern::PoolZeroing;
using ferrokern::RequestorMode;
using ferrokern::WindowsVersion;

constexpr uint32_t kFileDeviceUnknown = 0x22, kFileDeviceSecureOpen = 0x100;

// A digest object of `table` in `buffer`; null if it could not be made.
CM_HANDLE Sha256(const ExportTable& table, std::vector<uint8_t>& buffer) {
  uint32_t size = 0;
  table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  buffer.assign(size, 0);
  CM_HANDLE digest = nullptr;
  return table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &digest) >= 0 ? digest : nullptr;
}

// --- Service names and device names ---------------------------------------------------------

struct NameCase {
  const char* name;
  bool underServices;  // the path is a name under the services key, else the whole path
  const wchar_t* path;
  int32_t status;
  const wchar_t* device;  // the device created; null when the load must fail without one
};

class ServiceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ServiceNames, ChooseTheDeviceName) {
  const NameCase& c = GetParam();
  Kernel kernel;
  const LoadResult load = kernel.Load(DriverPath(), c.underServices ? Service(c.path) : RegistryPath(c.path));
  ASSERT_TRUE(load.entryCalled) << load.message;
  EXPECT_EQ(load.status, c.status) << ferrokern::StatusText(load.status);
  // A name of its own is built in pool of its own, freed before the entry point returns.
  std::vector<PoolBlock> names;
  for (const PoolBlock& block : kernel.Allocations()) {
    if (block.tag == kDeviceNameTag) names.push_back(block);
  }
  if (c.device == nullptr) {
    EXPECT_EQ(load.driver, nullptr);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(kernel.Open(kDefaultDevice).status, ferrokern::kStatusObjectNameNotFound);
  } else {
    ASSERT_NE(load.driver, nullptr);
    const std::vector<ferrokern::DeviceInfo> devices = load.driver->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, c.device);  // letter case as written
    EXPECT_EQ(devices[0].type, kFileDeviceUnknown);
    EXPECT_EQ(devices[0].characteristics, kFileDeviceSecureOpen);
    EXPECT_FALSE(devices[0].exclusive);
    const bool ownName = std::wstring(c.device) != kDefaultDevice;
    ASSERT_EQ(names.size(), ownName ? 1u : 0u);
    if (ownName) {
      const size_t service = std::wstring(c.device).size() - std::wstring(L"\\Device").size();
      EXPECT_EQ(names[0].size, service * sizeof(wchar_t) + 16);
      EXPECT_EQ(names[0].type, kNonPagedPoolNx);
    }
    const ferrokern::OpenResult open = kernel.Open(c.device);
    ASSERT_EQ(open.status, kStatusSuccess);
    EXPECT_NE(FetchTable(kernel, open.handle, kGetDirectTable), nullptr);
    EXPECT_EQ(kernel.Close(open.handle), kStatusSuccess);
    EXPECT_EQ(kernel.Unload(load.driver), kStatusSuccess);
  }
  // Nothing stays behind after a failed entry either: no device, no pool block.
  ExpectNothingReported(kernel);
}

constexpr int32_t kNameInvalid = kStatusObjectNameInvalid;
INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceNames,
    ::testing::Values(
        NameCase{"Ferrodrv", true, L"ferrodrv", kStatusSuccess, kDefaultDevice},
        NameCase{"FerrodrvInCapitals", true, L"FERRODRV", kStatusSuccess, kDefaultDevice},
        NameCase{"CapitalsAndOneMore", true, L"FERRODRVx", kStatusSuccess, L"\\Device\\FERRODRVx"},
        NameCase{"LongerName", true, L"ferrodrv_second", kStatusSuccess, L"\\Device\\ferrodrv_second"},
        NameCase{"OtherName", true, L"ferrokrv", kNameInvalid, nullptr},
        NameCase{"PrefixCutShort", true, L"ferrodr", kNameInvalid, nullptr},
        NameCase{"PrefixLater", true, L"x_ferrodrv", kNameInvalid, nullptr},
        NameCase{"EndsInBackslash", true, L"ferrodrv\\", kNameInvalid, nullptr},
        // Without a backslash the whole path is the service name, which then lacks the prefix's.
        NameCase{"NoBackslash", false, L"ferrodrv", kNameInvalid, nullptr},
        NameCase{"NoBackslashSameLength", false, L"xferrodrv", kNameInvalid, nullptr},
        NameCase{"NoBackslashLonger", false, L"ferrodrv_second", kNameInvalid, nullptr},
        // A path whose only backslash is its first character is the service name as it is.
        NameCase{"OnlyLeadingBackslash", false, L"\\ferrodrv", kStatusSuccess, kDefaultDevice},
        NameCase{"OnlyLeadingBackslashLonger", false, L"\\FerroDrv2", kStatusSuccess, L"\\Device\\FerroDrv2"},
        NameCase{"OneCharacter", false, L"\\", kNameInvalid, nullptr}),
    CaseName);

// --- The entry point's own checks -------------------------------------------------------------

struct EntryCase {
  const char* name;
  void (*deviate)(ferrokern::EntryArguments& arguments);
  int32_t status;
};

class EntryChecks : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryChecks, RefuseTheLoadAndLeaveNothing) {
  Kernel kernel;
  LoadOptions options = Service(L"ferrodrv");
  GetParam().deviate(options.entry);
  const LoadResult load = kernel.Load(DriverPath(), options);
  ASSERT_TRUE(load.entryCalled) << load.message;
  EXPECT_EQ(load.status, GetParam().status) << ferrokern::StatusText(load.status);
  EXPECT_EQ(load.driver, nullptr);
  ExpectNothingReported(kernel);
}

using Arguments = ferrokern::EntryArguments;
INSTANTIATE_TEST_SUITE_P(
    Deviations, EntryChecks,
    ::testing::Values(
        EntryCase{"NullDriverObject", [](Arguments& a) { a.nullDriverObject = true; }, kBadDriverObject},
        EntryCase{"NullRegistryPath", [](Arguments& a) { a.nullRegistryPath = true; }, kStatusInvalidParameter},
        EntryCase{"LengthZero", [](Arguments& a) { a.length = 0; }, kStatusInvalidParameter},
        EntryCase{"NullBuffer", [](Arguments& a) { a.nullBuffer = true; }, kStatusInvalidParameter},
        EntryCase{"OddLength", [](Arguments& a) { a.length = 7; }, kStatusInvalidParameter},
        EntryCase{"OddMaximumLength", [](Arguments& a) { a.maximumLength = 301; }, kStatusInvalidParameter},
        EntryCase{"LengthAboveMaximum", [](Arguments& a) { a.maximumLength = 2; }, kStatusInvalidParameter}),
    CaseName);

class Frame : public DriverTest {};

TEST_F(Frame, ASecondEntryIsRefusedAndChangesNothing) {
  LoadOptions options = Service(L"ferrodrv");
  options.discardInit = false;
  Start({}, options);
  const size_t allocations = kernel_->Allocations(driver_).size();
  EXPECT_EQ(kernel_->CallEntry(driver_, options), kStatusUnsuccessful);
  EXPECT_EQ(kernel_->Allocations(driver_).size(), allocations);
  EXPECT_EQ(driver_->Devices().size(), 1u);
  EXPECT_FALSE(driver_->Unloadable());  // the handle is still open
  EXPECT_EQ(FetchTable(*kernel_, handle_, kGetDirectTable), direct_);
  Finish();
}

// A second image of the driver under the same service name finds its device name taken: its
// entry fails with the collision and leaves nothing. Under another name it is a module of its
// own, with its own device, tables and initialisation.
TEST_F(Frame, ASecondImageIsAModuleOfItsOwnOrRefused) {
  Start();
  const LoadResult same = kernel_->Load(DriverPath(), Service(L"ferrodrv"));
  EXPECT_EQ(same.status, Status(0xC0000035));  // STATUS_OBJECT_NAME_COLLISION
  EXPECT_EQ(same.driver, nullptr);
  EXPECT_TRUE(kernel_->Reports().empty());

  const LoadResult other = kernel_->Load(DriverPath(), Service(L"ferrodrv2"));
  ASSERT_EQ(other.status, kStatusSuccess);
  const ferrokern::OpenResult open = kernel_->Open(L"\\Device\\ferrodrv2");
  ASSERT_EQ(open.status, kStatusSuccess);
  const ExportTable* otherDirect = FetchTable(*kernel_, open.handle, kGetDirectTable);
  ASSERT_NE(otherDirect, nullptr);
  EXPECT_NE(otherDirect, direct_);
  ASSERT_EQ(otherDirect->ModuleInitialize(), CM_OK);
  int32_t mode = 0;
  EXPECT_EQ(direct_->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &mode), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(otherDirect->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &mode), CM_OK);
  EXPECT_EQ(otherDirect->ModuleDeinitialize(), CM_OK);
  EXPECT_EQ(kernel_->Close(open.handle), kStatusSuccess);
  EXPECT_EQ(kernel_->Unload(other.driver), kStatusSuccess);
  EXPECT_EQ(FetchTable(*kernel_, handle_, kGetDirectTable), direct_);
  Finish();
}

// --- Requests ---------------------------------------------------------------------------------

enum class Delivers { Nothing, StatusTable, DirectTable };

struct RequestCase {
  const char* name;
  uint8_t major;
  uint32_t code;
  uint32_t outputLength;  // of a 16-byte buffer filled with 0xCC; 0 with no buffer at all
  RequestorMode requestor;
  bool withFileObject;
  int32_t status;
  Delivers delivers;
};

class Requests : public DriverTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreAnsweredAndCompletedInPlace) {
  Start();
  const RequestCase& c = GetParam();
  uint8_t output[16];
  std::memset(output, 0xCC, sizeof(output));
  ferrokern::Request request;
  request.major = c.major;
  request.ioControlCode = c.code;
  request.output = c.outputLength != 0 ? output : nullptr;
  request.outputLength = c.outputLength != 0 ? c.outputLength : sizeof(output);
  request.requestor = c.requestor;
  request.withFileObject = c.withFileObject;
  const Completion completion = kernel_->Send(handle_, request);
  EXPECT_TRUE(completion.completed);
  EXPECT_EQ(completion.returned, c.status) << ferrokern::StatusText(completion.returned);
  EXPECT_EQ(completion.status, c.status);
  EXPECT_EQ(completion.information, 0u);
  if (c.delivers == Delivers::Nothing) {
    for (uint8_t b : output) ASSERT_EQ(b, 0xCC) << "a refused request wrote its output";
  } else {
    ExportTableReference reference;
    std::memcpy(&reference, output, sizeof(reference));
    EXPECT_EQ(reference.size, 16u);
    EXPECT_EQ(reference.untouched, 0xCCCCCCCCu);
    EXPECT_EQ(reference.table, c.delivers == Delivers::StatusTable ? status_ : direct_);
  }
  // No request but create and cleanup changes whether the driver can be unloaded.
  EXPECT_FALSE(driver_->Unloadable());
  EXPECT_EQ(kernel_->Cleanup(handle_), kStatusSuccess);
  EXPECT_TRUE(driver_->Unloadable());
  Finish();
}

constexpr uint8_t kCreate = 0, kClose = 2, kRead = 3, kDeviceControl = 14, kInternal = 15;
constexpr RequestorMode kKernelMode = RequestorMode::Kernel, kUserMode = RequestorMode::User;
constexpr int32_t kInvalidRequest = kStatusInvalidDeviceRequest;
INSTANTIATE_TEST_SUITE_P(
    Kinds, Requests,
    ::testing::Values(
        RequestCase{"StatusTable", kInternal, kGetStatusTable, 16, kKernelMode, true, kStatusSuccess,
                    Delivers::StatusTable},
        RequestCase{"DirectTable", kInternal, kGetDirectTable, 16, kKernelMode, true, kStatusSuccess,
                    Delivers::DirectTable},
        RequestCase{"StatusTableWithoutFileObject", kInternal, kGetStatusTable, 16, kKernelMode, false,
                    kStatusSuccess, Delivers::StatusTable},
        RequestCase{"StatusTableInto15Bytes", kInternal, kGetStatusTable, 15, kKernelMode, true,
                    kStatusInvalidParameter, Delivers::Nothing},
        RequestCase{"DirectTableInto15Bytes", kInternal, kGetDirectTable, 15, kKernelMode, true,
                    kStatusInvalidParameter, Delivers::Nothing},
        RequestCase{"DirectTableWithoutBuffer", kInternal, kGetDirectTable, 0, kKernelMode, true,
                    kStatusInvalidParameter, Delivers::Nothing},
        RequestCase{"StatusTableFromUserMode", kInternal, kGetStatusTable, 16, kUserMode, true, kStatusAccessDenied,
                    Delivers::Nothing},
        RequestCase{"DirectTableFromUserMode", kInternal, kGetDirectTable, 16, kUserMode, true, kStatusAccessDenied,
                    Delivers::Nothing},
        RequestCase{"UnknownInternalCode", kInternal, 0x22180F, 16, kKernelMode, true, kInvalidRequest,
                    Delivers::Nothing},
        RequestCase{"StatusTableAsDeviceControl", kDeviceControl, kGetStatusTable, 16, kKernelMode, true,
                    kInvalidRequest, Delivers::Nothing},
        RequestCase{"DirectTableAsDeviceControl", kDeviceControl, kGetDirectTable, 16, kKernelMode, true,
                    kInvalidRequest, Delivers::Nothing},
        RequestCase{"Read", kRead, 0, 16, kKernelMode, true, kInvalidRequest, Delivers::Nothing},
        RequestCase{"CreateWithoutFileObject", kCreate, 0, 16, kKernelMode, false, kInvalidRequest,
                    Delivers::Nothing},
        RequestCase{"CloseWithoutFileObject", kClose, 0, 16, kKernelMode, false, kInvalidRequest,
                    Delivers::Nothing}),
    CaseName);

// Every major function the driver does not serve, with and without a file object.
TEST_F(Frame, EveryOtherMajorFunctionIsAnInvalidRequest) {
  Start();
  constexpr uint8_t kCleanup = 18, kServed[] = {kCreate, kClose, kInternal, kCleanup};
  for (uint8_t major = 0; major < 28; ++major) {
    if (std::find(std::begin(kServed), std::end(kServed), major) != std::end(kServed)) continue;
    for (const bool withFileObject : {true, false}) {
      ferrokern::Request request;
      request.major = major;
      request.withFileObject = withFileObject;
      const Completion c = kernel_->Send(handle_, request);
      EXPECT_TRUE(c.completed) << "major " << int{major};
      EXPECT_EQ(c.returned, kStatusInvalidDeviceRequest) << "major " << int{major};
      EXPECT_EQ(c.status, kStatusInvalidDeviceRequest) << "major " << int{major};
    }
  }
  Finish();
}

// --- Unloading --------------------------------------------------------------------------------

TEST_F(Frame, UnloadWaitsForTheLastCleanup) {
  Start();
  const ferrokern::OpenResult second = kernel_->Open(kDefaultDevice);
  ASSERT_EQ(second.status, kStatusSuccess);
  EXPECT_EQ(kernel_->Unload(driver_), kStatusInvalidDeviceRequest);
  EXPECT_EQ(kernel_->Close(second.handle), kStatusSuccess);
  EXPECT_FALSE(driver_->Unloadable());
  EXPECT_EQ(kernel_->Unload(driver_), kStatusInvalidDeviceRequest);
  EXPECT_TRUE(driver_->Loaded());
  // The last cleanup gives the unload routine back, and the next create takes it again.
  EXPECT_EQ(kernel_->Cleanup(handle_), kStatusSuccess);
  EXPECT_TRUE(driver_->Unloadable());
  const ferrokern::OpenResult third = kernel_->Open(kDefaultDevice);
  ASSERT_EQ(third.status, kStatusSuccess);
  EXPECT_FALSE(driver_->Unloadable());
  EXPECT_EQ(kernel_->Close(third.handle), kStatusSuccess);
  EXPECT_TRUE(driver_->Unloadable());
  Finish();
  EXPECT_FALSE(driver_->Loaded());
  EXPECT_TRUE(driver_->Devices().empty());
}

TEST_F(Frame, AModuleLeftInitialisedLeavesNothingAtUnload) {
  Start();
  ASSERT_EQ(direct_->ModuleInitialize(), CM_OK);
  uint32_t size = 0;
  EXPECT_EQ(direct_->DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr), CM_E_BUFFER_TOO_SMALL);
  Finish();
}

// Client drivers on several threads at once, each opening a handle, fetching a table, using
// the module through it and closing again: whatever the interleaving, the open count's moves
// between 0 and 1 keep the unload routine, and the table count the module's initialisation.
TEST_F(Frame, ClientsOnSeveralThreadsAtOnce) {
  Start();
  ASSERT_EQ(kernel_->Close(handle_), kStatusSuccess);
  constexpr uint8_t kAbcDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  std::atomic<int> failures{0};
  const auto client = [&](int thread) {
    for (int round = 0; round < 40; ++round) {
      const ferrokern::OpenResult open = kernel_->Open(kDefaultDevice);
      const bool status = (thread + round) % 2 == 0;
      const ExportTable* table =
          open.status == kStatusSuccess ? FetchTable(*kernel_, open.handle, status ? kGetStatusTable : kGetDirectTable)
                                        : nullptr;
      if (table != nullptr && table->ModuleInitialize() == CM_OK) {
        std::vector<uint8_t> buffer;
        CM_HANDLE digest = Sha256(*table, buffer);
        uint8_t out[32] = {};
        if (digest == nullptr || table->DigestUpdate(digest, "abc", 3) != CM_OK ||
            table->DigestFinal(digest, out, sizeof(out)) != CM_OK || std::memcmp(out, kAbcDigest, 32) != 0 ||
            table->DigestDestroy(digest) != CM_OK) {
          ++failures;
        }
        if (table->ModuleDeinitialize() != CM_OK) ++failures;
      } else {
        ++failures;
      }
      if (open.status != kStatusSuccess || kernel_->Close(open.handle) != kStatusSuccess) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) threads.emplace_back(client, thread);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  int32_t mode = 0;
  EXPECT_EQ(direct_->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &mode), CM_E_NOT_INITIALIZED);
  EXPECT_TRUE(driver_->Unloadable());
  EXPECT_EQ(kernel_->Unload(driver_), kStatusSuccess);
  ExpectNothingReported(*kernel_);
}

// --- The tables -------------------------------------------------------------------------------

struct TableCase {
  const char* name;
  uint32_t code;
};

class Tables : public DriverTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Tables, HoldEveryServiceButTheCurveOnes) {
  Start();
  const ExportTable& table = *FetchTable(*kernel_, handle_, GetParam().code);
  EXPECT_EQ(table.Size, CM_EXPORT_TABLE_SIZE);
  EXPECT_EQ(table.Version, CM_EXPORT_TABLE_VERSION);
  EXPECT_EQ(table.Reserved, 0u);
  EXPECT_EQ(table.Reserved2, 0u);
  const auto inImage = [&](const void* address) {
    return reinterpret_cast<uint64_t>(address) - driver_->Base() < driver_->ImageSize();
  };
  EXPECT_TRUE(inImage(&table));
  const std::vector<const void*> slots = SlotAddresses(table), direct = SlotAddresses(*direct_);
  for (uint32_t i = 0; i < CM_EXPORT_TABLE_SLOTS; ++i) {
    const uint32_t offset = 8 + 8 * i;
    if (offset >= offsetof(ExportTable, EcParamsCreate)) {
      EXPECT_EQ(slots[i], nullptr) << "offset " << offset;
      continue;
    }
    EXPECT_NE(slots[i], nullptr) << "offset " << offset;
    EXPECT_TRUE(inImage(slots[i])) << "offset " << offset;
    // The status table holds wrappers, never the direct entry points themselves.
    if (&table == status_) {
      EXPECT_NE(slots[i], direct[i]) << "offset " << offset;
    }
  }
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Both, Tables,
                         ::testing::Values(TableCase{"Status", kGetStatusTable}, TableCase{"Direct", kGetDirectTable}),
                         CaseName);

// The kernel build's version comes from its "qxver" section (code, not paged, executable,
// readable): build 840 at 0, patch at 4, minor at 8, major at 12, 16 bits each. Neither call
// needs an initialised module.
TEST_F(Frame, VersionAndInformationComeFromTheVersionSection) {
  Start();
  const ferrokern::SectionInfo* section = driver_->Section("qxver");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->virtualSize, 14u);
  EXPECT_EQ(section->characteristics, 0x68000020u);
  const uint8_t kVersion[14] = {0x48, 0x03, 0, 0, 0, 0, 0, 0, 0xcf, 0x04, 0, 0, 30, 0};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(driver_->Base() + section->rva), kVersion, 14), 0);
  for (const ExportTable* table : {status_, direct_}) {
    uint16_t major = 0, minor = 0, patch = 1, build = 0;
    EXPECT_EQ(table->ModuleGetVersion(&major, &minor, &patch, &build), CM_OK);
    EXPECT_EQ(major, 30);
    EXPECT_EQ(minor, 1231);
    EXPECT_EQ(patch, 0);
    EXPECT_EQ(build, CM_VERSION_BUILD_KERNEL);
    ModuleInfo info{};
    info.Size = sizeof(info);
    EXPECT_EQ(table->ModuleGetInfo(&info), CM_OK);
    EXPECT_EQ(info.Build, CM_VERSION_BUILD_KERNEL);
    EXPECT_EQ(info.Major, 30);
    EXPECT_EQ(info.ModuleType, CM_MODULE_TYPE);
    ASSERT_NE(info.Name, nullptr);
    EXPECT_STREQ(info.Name, "FIPS");
    info.Size = sizeof(info) - 1;
    EXPECT_EQ(table->ModuleGetInfo(&info), table == status_ ? kStatusBufferTooSmall : CM_E_BUFFER_TOO_SMALL);
  }
  Finish();
}

// Two client drivers, each with its own handle and table: the module is initialised by the
// first ModuleInitialize and released by the last ModuleDeinitialize, whichever table each uses.
struct CountCase {
  const char* name;
  bool statusFirst;  // the first client uses the status table, the second the direct one
};

class TableCount : public DriverTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(TableCount, IsSharedByBothTables) {
  Start();
  const ferrokern::OpenResult second = kernel_->Open(kDefaultDevice);
  ASSERT_EQ(second.status, kStatusSuccess);
  const bool statusFirst = GetParam().statusFirst;
  const ExportTable* first = FetchTable(*kernel_, handle_, statusFirst ? kGetStatusTable : kGetDirectTable);
  const ExportTable* other = FetchTable(*kernel_, second.handle, statusFirst ? kGetDirectTable : kGetStatusTable);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  // Through the direct table: whether the module is initialised, and its modes.
  const auto initialised = [&] {
    int32_t mode = -1;
    const CM_RESULT r = direct_->ModuleGetAttribute(CM_ATTR_OPERATING_MODE, &mode);
    EXPECT_TRUE(r == CM_OK || r == CM_E_NOT_INITIALIZED) << std::hex << r;
    if (r == CM_OK) {
      EXPECT_EQ(mode, CM_MODE_OPERATIONAL);
    }
    return r == CM_OK;
  };
  EXPECT_FALSE(initialised());
  EXPECT_EQ(first->ModuleInitialize(), CM_OK);
  EXPECT_TRUE(initialised());
  int32_t allocation = -1;
  EXPECT_EQ(direct_->ModuleGetAttribute(CM_ATTR_ALLOCATION_MODE, &allocation), CM_OK);
  EXPECT_EQ(allocation, CM_ALLOC_RESTRICTED);
  EXPECT_EQ(other->ModuleInitialize(), CM_OK);
  EXPECT_EQ(first->ModuleDeinitialize(), CM_OK);
  EXPECT_TRUE(initialised());
  EXPECT_EQ(other->ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(initialised());  // so the module itself was initialised once
  // A release with the count at 0 is refused, in either table's terms, and harms nothing.
  EXPECT_EQ(direct_->ModuleDeinitialize(), CM_E_NOT_INITIALIZED);
  EXPECT_EQ(status_->ModuleDeinitialize(), kStatusBadInitialPc);
  EXPECT_EQ(other->ModuleInitialize(), CM_OK);
  EXPECT_TRUE(initialised());
  EXPECT_EQ(other->ModuleDeinitialize(), CM_OK);
  EXPECT_FALSE(initialised());
  EXPECT_EQ(kernel_->Close(second.handle), kStatusSuccess);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Orders, TableCount,
                         ::testing::Values(CountCase{"StatusFirst", true}, CountCase{"DirectFirst", false}),
                         CaseName);

// --- What the status table answers ------------------------------------------------------------

TEST_F(Frame, EveryServiceBeforeInitialisationIsABadInitialPc) {
  Start();
  const std::vector<ServiceSlot> status = ServiceSlots(*status_), direct = ServiceSlots(*direct_);
  ASSERT_EQ(status.size(), direct.size());
  for (size_t i = 0; i < status.size(); ++i) {
    ASSERT_EQ(status[i].present, direct[i].present) << status[i].name;
    if (!status[i].present) continue;
    EXPECT_EQ(direct[i].callWithZeros(), CM_E_NOT_INITIALIZED) << direct[i].name;
    EXPECT_EQ(status[i].callWithZeros(), kStatusBadInitialPc) << status[i].name;
  }
  Finish();
}

// A call made through both tables on an initialised module: the result word of the direct
// table and the status code of the status table.
struct AnswerCase {
  const char* name;
  CM_RESULT (*call)(const ExportTable& table);
  CM_RESULT word;
  int32_t status;
};

class StatusAnswers : public DriverTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(StatusAnswers, AreTheDirectAnswersTranslated) {
  Start();
  ASSERT_EQ(direct_->ModuleInitialize(), CM_OK);
  EXPECT_EQ(GetParam().call(*direct_), GetParam().word);
  EXPECT_EQ(GetParam().call(*status_), GetParam().status);
  EXPECT_EQ(direct_->ModuleDeinitialize(), CM_OK);
  Finish();
}

// CipherCompare of two AES-128-CBC objects with the keys given, both destroyed afterwards.
CM_RESULT CompareCiphers(const ExportTable& table, uint8_t firstKeyByte, uint8_t secondKeyByte) {
  std::vector<uint8_t> buffers[2];
  CM_HANDLE ciphers[2] = {};
  const uint8_t keyBytes[2] = {firstKeyByte, secondKeyByte};
  for (int i = 0; i < 2; ++i) {
    uint32_t size = 0;
    table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, nullptr, 0, nullptr, &size, nullptr);
    buffers[i].assign(size, 0);
    const std::vector<uint8_t> key(16, keyBytes[i]);
    if (table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_CBC, 128, key.data(), 16, buffers[i].data(), &size,
                           &ciphers[i]) < 0) {
      return CM_E_UNEXPECTED;
    }
  }
  const CM_RESULT compared = table.CipherCompare(ciphers[0], ciphers[1]);
  for (CM_HANDLE cipher : ciphers) table.CipherDestroy(cipher);
  return compared;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StatusAnswers,
    ::testing::Values(
        AnswerCase{"DigestUpdateOfNothing",
                   [](const ExportTable& table) {
                     std::vector<uint8_t> buffer;
                     CM_HANDLE digest = Sha256(table, buffer);
                     const CM_RESULT r = table.DigestUpdate(digest, nullptr, 0);
                     table.DigestDestroy(digest);
                     return r;
                   },
                   CM_S_FALSE, kStatusFalse},
        AnswerCase{"CipherCompareEqual",
                   [](const ExportTable& table) { return CompareCiphers(table, 0x5a, 0x5a); }, CM_OK, kStatusSuccess},
        AnswerCase{"CipherCompareDifferent",
                   [](const ExportTable& table) { return CompareCiphers(table, 0x5a, 0x5b); }, CM_S_FALSE,
                   kStatusFalse},
        AnswerCase{"UnknownDigestSize",
                   [](const ExportTable& table) {
                     uint32_t size = 0;
                     return table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 257, nullptr, &size, nullptr);
                   },
                   CM_E_INVALID_ARGUMENT, kStatusInvalidParameter},
        AnswerCase{"RsaWhileRestricted",
                   [](const ExportTable& table) {
                     uint32_t length = 0;
                     return table.RsaKeyGenerate(CM_RSA_KEY_TYPE, 1024, 65537, nullptr, nullptr, &length);
                   },
                   CM_E_RESOURCES_RESTRICTED, Status(0xC000009A)},
        AnswerCase{"ReservedOperatingMode",
                   [](const ExportTable& table) {
                     return table.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_RESERVED);
                   },
                   CM_E_ACCESS_DENIED, kStatusAccessDenied},
        AnswerCase{"DigestFinalTwice",
                   [](const ExportTable& table) {
                     std::vector<uint8_t> buffer;
                     CM_HANDLE digest = Sha256(table, buffer);
                     uint8_t out[32];
                     table.DigestFinal(digest, out, sizeof(out));
                     const CM_RESULT r = table.DigestFinal(digest, out, sizeof(out));
                     table.DigestDestroy(digest);
                     return r;
                   },
                   CM_E_INVALID_STATE, Status(0xC0000184)}),
    CaseName);

// A size query through the status table writes the size as the direct table does.
TEST_F(Frame, ASizeQueryWritesTheSizeAndReportsBufferTooSmall) {
  Start();
  ASSERT_EQ(status_->ModuleInitialize(), kStatusSuccess);
  for (const int32_t bits : {224, 256, 384, 512}) {
    uint32_t direct = 0, status = 0;
    EXPECT_EQ(direct_->DigestCreate(CM_DIGEST_FAMILY_SHA3, bits, nullptr, &direct, nullptr), CM_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(status_->DigestCreate(CM_DIGEST_FAMILY_SHA3, bits, nullptr, &status, nullptr), kStatusBufferTooSmall);
    EXPECT_NE(status, 0u);
    EXPECT_EQ(status, direct) << "SHA3-" << bits;
  }
  EXPECT_EQ(status_->ModuleDeinitialize(), kStatusSuccess);
  Finish();
}

// --- Pool -------------------------------------------------------------------------------------

// What the driver allocates from on a Windows version, whatever the system says of zeroing.
struct PoolCase {
  const char* name;
  WindowsVersion version;
  PoolZeroing zeroing;
  uint32_t nonPaged;
};

bool Contains(const std::vector<PoolBlock>& blocks, const PoolBlock& block) {
  return std::any_of(blocks.begin(), blocks.end(), [&](const PoolBlock& b) { return b.address == block.address; });
}

class Pools : public DriverTest, public ::testing::WithParamInterface<PoolCase> {
 protected:
  // An RSA key imported under `mode`: the module's numbers then live in working memory.
  void ImportKeyUnder(int32_t mode, uint32_t tag, uint32_t type) {
    ASSERT_EQ(direct_->ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, mode), CM_OK);
    // A public key: e = 65537 and a 512-bit odd modulus.
    std::vector<uint8_t> e = {0x01, 0x00, 0x01}, n(64, 0xc5);
    RsaKeyComponents components{};
    components.ModulusBits = 512;
    components.Component[CM_RSA_COMPONENT_E] = {e.data(), 3};
    components.Component[CM_RSA_COMPONENT_N] = {n.data(), 64};
    uint32_t length = 0;
    const ByteBlob none{};
    ASSERT_EQ(direct_->RsaKeyBlobBuild(&components, &none, &length), CM_E_BUFFER_TOO_SMALL);
    std::vector<uint8_t> blob(length);
    const ByteBlob out{blob.data(), length};
    ASSERT_EQ(direct_->RsaKeyBlobBuild(&components, &out, &length), CM_OK);
    alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
    uint32_t size = sizeof(object);
    CM_HANDLE key = nullptr;
    const std::vector<PoolBlock> before = kernel_->PoolBlocks(driver_);
    ASSERT_EQ(direct_->RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), length, object, &size, &key), CM_OK);
    const std::vector<PoolBlock> live = kernel_->PoolBlocks(driver_);
    EXPECT_GT(live.size(), before.size());
    for (const PoolBlock& block : live) {
      if (Contains(before, block)) continue;
      EXPECT_EQ(block.tag, tag);
      EXPECT_EQ(block.type, type | kZeroAllocation);
      // Zeroed when it came, by the system or by the driver: no byte of fresh pool is left.
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.address);
      const uint8_t fresh[4] = {0xA5, 0xA5, 0xA5, 0xA5};
      EXPECT_EQ(std::search(bytes, bytes + block.size, fresh, fresh + 4), bytes + block.size)
          << "unwritten pool in a block of " << block.size << " bytes";
    }
    ASSERT_EQ(direct_->RsaKeyDestroy(key), CM_OK);
    EXPECT_EQ(kernel_->PoolBlocks(driver_).size(), before.size()) << "a key left working memory behind";
  }
};

TEST_P(Pools, FollowTheVersionAndTheAllocationMode) {
  const PoolCase& c = GetParam();
  Start({.version = c.version, .poolZeroing = c.zeroing}, Service(L"ferrodrv_pools"));
  // Entry: the image copies, the power-up tests' working memory and the device name.
  const std::vector<PoolBlock> images = Allocations(kImageTag);
  EXPECT_EQ(images.size(), 3u);  // the loaded image's copy, the mapped copy, the file image
  for (const PoolBlock& block : images) EXPECT_EQ(block.type & ~kZeroAllocation, c.nonPaged);
  const std::vector<PoolBlock> working = Allocations(kNonPageableTag);
  EXPECT_FALSE(working.empty());
  for (const PoolBlock& block : working) EXPECT_EQ(block.type, c.nonPaged | kZeroAllocation);
  const std::vector<PoolBlock> names = Allocations(kDeviceNameTag);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].type, c.nonPaged);
  EXPECT_EQ(images.size() + working.size() + names.size(), kernel_->Allocations(driver_).size());
  // What stays allocated after the entry (the library's state for the driver's lifetime) is
  // non-paged: any call may reach it, at any level a client may call at.
  for (const PoolBlock& block : kernel_->PoolBlocks(driver_)) {
    EXPECT_EQ(block.tag, kNonPageableTag);
    EXPECT_EQ(block.type, c.nonPaged | kZeroAllocation);
  }

  ASSERT_EQ(direct_->ModuleInitialize(), CM_OK);
  ImportKeyUnder(CM_ALLOC_PAGEABLE, kPageableTag, kPagedPool);
  ImportKeyUnder(CM_ALLOC_NONPAGED, kNonPageableTag, c.nonPaged);
  ASSERT_EQ(direct_->ModuleDeinitialize(), CM_OK);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Pools,
    ::testing::Values(PoolCase{"Windows10", WindowsVersion::Windows10, PoolZeroing::ByVersion, kNonPagedPoolNx},
                      PoolCase{"Windows10ZeroingNotReported", WindowsVersion::Windows10, PoolZeroing::NotReported,
                               kNonPagedPoolNx},
                      PoolCase{"Windows10ZeroingUnsupported", WindowsVersion::Windows10, PoolZeroing::Unsupported,
                               kNonPagedPoolNx},
                      PoolCase{"Windows7", WindowsVersion::Windows7, PoolZeroing::ByVersion, kNonPagedPool},
                      PoolCase{"Windows7ZeroingReported", WindowsVersion::Windows7, PoolZeroing::Reported,
                               kNonPagedPool}),
    CaseName);

// --- Section protections -----------------------------------------------------------------------

// Nothing but the driver's variables is writable: code, constants (its own and OpenSSL's
// tables), unwind data, relocations and the integrity record keep the protection their
// headers ask for, which the emulated kernel applies.
TEST_F(Frame, OnlyTheVariablesAreWritable) {
  Start();
  constexpr uint32_t kWritable = 0x80000000;
  for (const ferrokern::SectionInfo& section : driver_->Sections()) {
    const bool variables = section.name == ".data" || section.name == ".bss" || section.name == ".idata";
    EXPECT_EQ((section.characteristics & kWritable) != 0, variables) << section.name;
  }
  ASSERT_NE(driver_->Section(".rodata"), nullptr);
  Finish();
}

// --- The processor extensions OpenSSL may use in the driver ---------------------------------

// OpenSSL's capability words as the driver set them, read from its image: no extension that
// writes YMM, ZMM or opmask state (nor any VEX or EVEX form), which a driver would have to save
// first; the XMM-only ones the processor has stay.
TEST_F(Frame, TheCapabilityWordsHideEveryWideExtension) {
  Start();
  uint32_t words[10];
  std::memcpy(words, reinterpret_cast<const void*>(driver_->Base() + kCapabilityWordsOffset), sizeof(words));
  const auto bit = [&](int word, int n) { return (words[word] >> n) & 1; };
  const struct {
    const char* name;
    int word, bit;
  } kHidden[] = {{"AVX", 1, 28},        {"FMA", 1, 12},       {"F16C", 1, 29},       {"AVX2", 2, 5},
                 {"AVX-512F", 2, 16},   {"AVX-512DQ", 2, 17}, {"AVX-512IFMA", 2, 21}, {"AVX-512CD", 2, 28},
                 {"AVX-512BW", 2, 30},  {"AVX-512VL", 2, 31}, {"AVX-512VBMI", 3, 1}, {"VAES", 3, 9},
                 {"VPCLMULQDQ", 3, 10}, {"AVX-512VNNI", 3, 11}, {"AVX-512FP16", 4, 23}, {"AMX-TILE", 4, 24},
                 {"SHA512", 5, 0},      {"AVX-VNNI", 5, 4},   {"AVX-IFMA", 5, 23},   {"AVX10", 6, 19}};
  for (const auto& hidden : kHidden) EXPECT_EQ(bit(hidden.word, hidden.bit), 0u) << hidden.name;
  // What the processor has of the XMM-only extensions is left to OpenSSL.
  int leaf1[4], leaf7[4];
  __cpuid(leaf1, 1);
  __cpuidex(leaf7, 7, 0);
  EXPECT_EQ(bit(0, 26), 1u) << "SSE2";
  EXPECT_EQ(bit(1, 25), (static_cast<uint32_t>(leaf1[2]) >> 25) & 1) << "AES-NI";
  EXPECT_EQ(bit(1, 1), (static_cast<uint32_t>(leaf1[2]) >> 1) & 1) << "PCLMULQDQ";
  EXPECT_EQ(bit(2, 29), (static_cast<uint32_t>(leaf7[1]) >> 29) & 1) << "SHA";
  Finish();
}

}  // namespace
}  // namespace ferro_test::driver
