// The emulated kernel proved on a real driver, fktest.sys: loading at any base, the loader's
// words, INIT, every request kind, the unload rules, pool bookkeeping, Windows 7 against 10, and
// the kernel-only reads it serves.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_driver/fktest.h"
#include "tools/ferrokern/ferrokern.h"

namespace {

// Parameterised cases are named by their name field.
constexpr auto CaseName = [](const auto& testCase) { return std::string(testCase.param.name); };

using ferrokern::Completion;
using ferrokern::Driver;
using ferrokern::Handle;
using ferrokern::Kernel;
using ferrokern::KernelOptions;
using ferrokern::LoadOptions;
using ferrokern::LoadResult;
using ferrokern::PoolZeroing;
using ferrokern::ReportKind;
using ferrokern::RequestorMode;
using ferrokern::WindowsVersion;

constexpr wchar_t kDevice[] = L"\\Device\\fktest";
// The cookie word holds this value before the entry stub runs, as the beforeEntry test reads it.
// After loading, the tests expect a different value whose top 16 bits are clear.
constexpr uint64_t kDefaultCookie = 0x00002B992DDFA232ULL;
// Compared against Query's zeroing status. The Windows 7 and Unsupported cases expect it there.
constexpr int32_t kStatusInvalidInfoClass = static_cast<int32_t>(0xC0000003);
// The result Allocate expects when an Nx pool type is asked for under Windows 7.
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);
// Pool types and the zero flag are bits, combined with OR. For example, kNonPagedPoolNx | kZero is
// 0x600, which is the type the leak test expects to find recorded on the block.
constexpr uint32_t kNonPagedPool = 0, kNonPagedPoolNx = 0x200, kZero = 0x400;

// GetModuleFileNameW with a null module gives the running executable's path. Everything after its
// last slash or backslash is replaced by the file, so "C:\t\kernel_test.exe" with "fktest.sys"
// gives "C:\t\fktest.sys". With no separator, find_last_of yields npos, npos + 1 wraps to 0, and
// the file name alone is returned.
std::wstring BesideThisProgram(const wchar_t* file) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1) + file;
}

// The registry path is kServicesKey followed by the name. The service name decides the device
// name, so "fktest2" gives \Device\fktest2, and it also decides which variant of behaviour
// fktest.sys takes.
LoadOptions Service(const wchar_t* name) {
  LoadOptions options;
  options.registryPath = std::wstring(ferrokern::kServicesKey) + name;
  return options;
}

// The FILETIME halves are joined into one 64-bit count of 100 ns units. That count is the scale
// the driver's system time values are compared on.
uint64_t HostSystemTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Sixty seconds times 10,000,000 units per second gives 600,000,000.
constexpr uint64_t kMinute = 600000000;  // in 100 ns units

// A kernel with fktest.sys loaded and one handle open to its device.
class FkTest : public ::testing::Test {
 protected:
  // Must run before any other helper, since kernel_, driver_ and handle_ are unset until it does.
  // The device parameter lets a service with another device name open its own.
  void Start(KernelOptions kernelOptions = {}, LoadOptions options = Service(L"fktest"),
             const std::wstring& device = kDevice) {
    // A fresh kernel per Start, so no state carries over between tests or parameter cases.
    kernel_ = std::make_unique<Kernel>(kernelOptions);
    const LoadResult load = kernel_->Load(BesideThisProgram(L"fktest.sys"), options);
    ASSERT_EQ(load.status, 0) << load.message;
    ASSERT_NE(load.driver, nullptr);
    driver_ = load.driver;
    // This handle is the one every fixture helper sends its requests on.
    const ferrokern::OpenResult open = kernel_->Open(device);
    ASSERT_EQ(open.status, 0);
    handle_ = open.handle;
  }

  // Closes the handle, unloads, and expects nothing reported.
  void Finish() {
    // The handle is closed before the unload because Unload is refused while a handle is open.
    EXPECT_EQ(kernel_->Close(handle_), 0);
    EXPECT_EQ(kernel_->Unload(driver_), 0);
    // Any report fails the test, including blocks reported as left at unload. Tests that provoke
    // reports call ClearReports before Finish.
    for (const ferrokern::Report& report : kernel_->Reports()) ADD_FAILURE() << "reported: " << report.text;
    EXPECT_TRUE(kernel_->PoolBlocks().empty());
  }

  template <typename Out>
  Completion Internal(uint32_t code, Out& out, const void* input = nullptr, uint32_t inputLength = 0,
                      RequestorMode requestor = RequestorMode::Kernel) {
    // The output length is always sizeof(Out). The default requestor is Kernel because an internal
    // request from user mode is denied with access denied.
    return kernel_->InternalDeviceControl(handle_, code, input, inputLength, &out, sizeof(Out), requestor);
  }

  // Besides returning the answer, this checks that the driver succeeded and filled the whole
  // structure.
  fktest::Query Query() {
    fktest::Query query{};
    const Completion c = Internal(fktest::kQuery, query);
    EXPECT_EQ(c.returned, 0);
    EXPECT_EQ(c.information, sizeof(query));
    return query;
  }

  // The expected status lets a test expect a refusal, such as insufficient resources for Nx pool
  // on Windows 7. The returned block address stays zero when the allocation is refused.
  fktest::Allocated Allocate(uint32_t type, uint32_t tag, uint64_t size, int32_t expected = 0) {
    const fktest::Allocation allocation{type, tag, size};
    fktest::Allocated allocated{};
    EXPECT_EQ(Internal(fktest::kAllocate, allocated, &allocation, sizeof(allocation)).returned, expected);
    return allocated;
  }

  // The one-byte output exists only because Internal needs an output object; the driver is
  // expected to write nothing there.
  void Free(uint64_t address, uint32_t tag) {
    const fktest::Release release{address, tag};
    uint8_t none = 0;
    EXPECT_EQ(Internal(fktest::kFree, none, &release, sizeof(release)).returned, 0);
  }

  // Every call goes through this kernel, and the pointer is replaced on each Start.
  std::unique_ptr<Kernel> kernel_;
  // The driver Load returned. Tests still query it after Unload, for example Loaded() and
  // Devices().
  Driver* driver_ = nullptr;
  // The fixture's own open handle; Finish closes it.
  Handle handle_ = 0;
};

// Where the image goes: elsewhere (the default), its preferred base, or a given address far above
// 4 GiB. At each the relocated table, the loader's words and the stub's cookie must be right.
struct BaseCase {
  const char* name;
  // When true the image goes to its preferred base, and base is ignored.
  bool preferred;
  // Zero lets the kernel choose an address; any other value places the image exactly there.
  uint64_t base;
};

// The load options come from the parameter rather than from Start's default.
class Bases : public FkTest, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(Bases, LoadsRelocatedWithTheLoaderWordsWritten) {
  LoadOptions options = Service(L"fktest");
  options.preferredBase = GetParam().preferred;
  options.base = GetParam().base;
  Start({}, options);
  // end is one past the image's last byte, so an address lies inside the image when it is at least
  // base and below end.
  const uint64_t base = driver_->Base(), end = base + driver_->ImageSize();
  // The image asks for 0x140000000 whatever base it actually gets.
  EXPECT_EQ(driver_->PreferredBase(), 0x140000000u);
  if (GetParam().preferred) {
    EXPECT_EQ(base, driver_->PreferredBase());
  } else if (GetParam().base != 0) {
    EXPECT_EQ(base, GetParam().base);
  } else {
    EXPECT_NE(base, driver_->PreferredBase());
  }

  const fktest::Query query = Query();
  // The address the driver reads through its own table equals the routine's real address. Away
  // from the preferred base this holds only if relocations were applied.
  EXPECT_EQ(query.queryFromTable, query.queryAddress);
  EXPECT_GE(query.queryAddress, base);
  EXPECT_LT(query.queryAddress, end);

  // The stub set the cookie through the load configuration; the loader left it alone.
  const ferrokern::LoaderWords& words = driver_->Words();
  // securityCookie is the address of the cookie word inside the image, which is why the next line
  // dereferences it.
  ASSERT_NE(words.securityCookie, 0u);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(words.securityCookie), query.cookie);
  EXPECT_NE(query.cookie, kDefaultCookie);
  EXPECT_EQ(query.cookie >> 48, 0u);
  // The driver keeps the bitwise complement beside the cookie. A stack overrun bug check reports
  // both.
  EXPECT_EQ(query.cookieComplement, ~query.cookie);

  // The guard pointers name the kernel's routines, and calls through them arrive.
  ASSERT_NE(words.guardCheckFunction, 0u);
  ASSERT_NE(words.guardDispatchFunction, 0u);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(words.guardCheckFunction), query.guardCheck);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(words.guardDispatchFunction), query.guardDispatch);
  // Both guard routines lie outside the image, so they are the kernel's and not the driver's.
  EXPECT_TRUE(query.guardCheck < base || query.guardCheck >= end);
  EXPECT_TRUE(query.guardDispatch < base || query.guardDispatch >= end);
  // kGuard makes exactly one checked indirect call. Each counter must rise by one from these
  // snapshots, and the target must return the agreed answer.
  const uint64_t checks = kernel_->GuardChecks(), dispatches = kernel_->GuardDispatches();
  uint32_t answer = 0;
  EXPECT_EQ(Internal(fktest::kGuard, answer).returned, 0);
  EXPECT_EQ(answer, fktest::kGuardTargetAnswer);
  EXPECT_EQ(kernel_->GuardChecks(), checks + 1);
  EXPECT_EQ(kernel_->GuardDispatches(), dispatches + 1);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Placement, Bases,
                         ::testing::Values(BaseCase{"Elsewhere", false, 0}, BaseCase{"Preferred", true, 0},
                                           BaseCase{"High", false, 0x7d1234560000}),
                         CaseName);

struct InitCase {
  // Used in the parameterised case names.
  const char* name;
  // Passed to LoadOptions::discardInit; true means INIT is released once the entry point returns.
  bool discard;
};

class Init : public FkTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Init, IsInaccessibleOnceTheEntryPointHasReturned) {
  LoadOptions options = Service(L"fktest");
  options.discardInit = GetParam().discard;
  Start({}, options);
  // Section returns null when the image has no section of that name.
  const ferrokern::SectionInfo* init = driver_->Section("INIT");
  ASSERT_NE(init, nullptr);
  const fktest::Query query = Query();
  // The init routine sits at the very start of INIT, and the same address is the image's entry
  // point.
  EXPECT_EQ(query.initRoutine, driver_->Base() + init->rva);
  EXPECT_EQ(driver_->EntryPoint(), query.initRoutine);
  MEMORY_BASIC_INFORMATION region;
  ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(query.initRoutine), &region, sizeof(region)), 0u);
  // A discarded INIT is no longer committed; a kept one stays committed.
  EXPECT_EQ(region.State == MEM_COMMIT, !GetParam().discard);
  // A read from this process faults (ReadProcessMemory would not tell: Wine reads such pages).
  EXPECT_EQ(IsBadReadPtr(reinterpret_cast<void*>(query.initRoutine), 1) == FALSE, !GetParam().discard);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Sections, Init, ::testing::Values(InitCase{"Discarded", true}, InitCase{"Kept", false}),
                         CaseName);

// Every kind of request the I/O manager sends, with the answer the driver must give.
struct RequestCase {
  const char* name;
  // The IRP major function number sent, as listed in the constants after this test.
  uint8_t major;
  // Create and close are also sent without a file object, to check that the driver refuses them.
  bool withFileObject;
  RequestorMode requestor;
  uint32_t code;
  // Expected both as the dispatch routine's return value and in the completed request's status.
  int32_t status;
  // The byte count the completion must carry: the whole Query for the query case, the 6 echoed
  // bytes for echo, and 0 for every refusal.
  uint64_t information;
};

class Requests : public FkTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreBuiltAndCompletedAsOnWindows) {
  Start();
  const RequestCase& c = GetParam();
  const char input[] = "abcdef";
  // Sized to the largest answer, Query, and filled with 0xCC so that any write by a refused
  // request shows up.
  uint8_t output[sizeof(fktest::Query)];
  std::memset(output, 0xCC, sizeof(output));
  ferrokern::Request request;
  request.major = c.major;
  request.withFileObject = c.withFileObject;
  request.requestor = c.requestor;
  request.ioControlCode = c.code;
  request.input = input;
  // Six bytes, leaving out the array's terminating NUL.
  request.inputLength = 6;
  request.output = output;
  request.outputLength = sizeof(output);
  const Completion completion = kernel_->Send(handle_, request);
  EXPECT_TRUE(completion.completed);
  EXPECT_EQ(completion.returned, c.status);
  EXPECT_EQ(completion.status, c.status);
  EXPECT_EQ(completion.information, c.information);
  // Echo returns its input reversed: "abcdef" comes back as "fedcba", with information 6.
  if (c.code == fktest::kEcho && c.status == 0) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), 6), "fedcba");
  }
  if (c.status != 0) {
    EXPECT_EQ(output[0], 0xCC) << "a refused request wrote its output";
  }
  Finish();
}

// Major function numbers as the I/O manager numbers them.
constexpr uint8_t kCreate = 0, kClose = 2, kRead = 3, kFlush = 9, kDeviceControl = 14, kInternal = 15;
constexpr int32_t kDenied = ferrokern::kStatusAccessDenied, kInvalid = ferrokern::kStatusInvalidDeviceRequest;
constexpr RequestorMode kKernelMode = RequestorMode::Kernel, kUserMode = RequestorMode::User;

// Internal codes are accepted only as IRP_MJ_INTERNAL_DEVICE_CONTROL and only from kernel mode.
// Echo is accepted from either mode. Read, flush, and a create or close without a file object are
// all refused as invalid device requests.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Requests,
    ::testing::Values(
        RequestCase{"InternalFromKernelMode", kInternal, true, kKernelMode, fktest::kQuery, 0, sizeof(fktest::Query)},
        RequestCase{"InternalFromUserModeDenied", kInternal, true, kUserMode, fktest::kQuery, kDenied, 0},
        RequestCase{"InternalUnknownCode", kInternal, true, kKernelMode, 0x22FFFF, kInvalid, 0},
        RequestCase{"OrdinaryWithAnInternalCode", kDeviceControl, true, kKernelMode, fktest::kQuery, kInvalid, 0},
        RequestCase{"OrdinaryBuffered", kDeviceControl, true, kKernelMode, fktest::kEcho, 0, 6},
        RequestCase{"OrdinaryBufferedFromUserMode", kDeviceControl, true, kUserMode, fktest::kEcho, 0, 6},
        RequestCase{"Read", kRead, true, kKernelMode, 0, kInvalid, 0},
        RequestCase{"Flush", kFlush, true, kKernelMode, 0, kInvalid, 0},
        RequestCase{"CreateWithoutFileObject", kCreate, false, kKernelMode, 0, kInvalid, 0},
        RequestCase{"CloseWithoutFileObject", kClose, false, kKernelMode, 0, kInvalid, 0}),
    CaseName);

// Starts with the fixture's handle open, so the count begins at 1.
TEST_F(FkTest, CreateCleanupAndCloseCarryTheFileObject) {
  Start();
  // Create gave the file object a context block; a second handle gets its own.
  EXPECT_EQ(Query().openCount, 1);
  const ferrokern::OpenResult second = kernel_->Open(L"\\DEVICE\\FKTEST");  // names compare without case
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(Query().openCount, 2);
  // Counts the driver's live pool blocks carrying the file tag. Each open file object owns one
  // until its close.
  const auto fileBlocks = [&] {
    int count = 0;
    for (const ferrokern::PoolBlock& block : kernel_->PoolBlocks(driver_)) count += block.tag == fktest::kFileTag;
    return count;
  };
  EXPECT_EQ(fileBlocks(), 2);
  // Cleanup alone drops the open count but leaves the context block.
  EXPECT_EQ(kernel_->Cleanup(second.handle), 0);
  EXPECT_EQ(Query().openCount, 1);
  EXPECT_EQ(fileBlocks(), 2);  // close, not cleanup, frees it
  EXPECT_EQ(kernel_->Close(second.handle), 0);
  EXPECT_EQ(fileBlocks(), 1);
  // Closing the same handle again is refused as an invalid handle.
  EXPECT_EQ(kernel_->Close(second.handle), ferrokern::kStatusInvalidHandle);
  EXPECT_EQ(kernel_->Open(L"\\Device\\nothing").status, ferrokern::kStatusObjectNameNotFound);
  Finish();
}

// The unload rule here follows the count of file objects not yet cleaned up, not the count of
// handles not yet closed.
TEST_F(FkTest, UnloadIsRefusedWhileAHandleIsOpen) {
  Start();
  const ferrokern::OpenResult second = kernel_->Open(kDevice);
  ASSERT_EQ(second.status, 0);
  EXPECT_FALSE(driver_->Unloadable());
  // Refused while any file object is open, and the driver stays loaded.
  EXPECT_EQ(kernel_->Unload(driver_), ferrokern::kStatusInvalidDeviceRequest);
  EXPECT_TRUE(driver_->Loaded());
  EXPECT_EQ(kernel_->Close(second.handle), 0);
  EXPECT_FALSE(driver_->Unloadable());  // one handle is still open
  EXPECT_EQ(kernel_->Unload(driver_), ferrokern::kStatusInvalidDeviceRequest);
  // After cleanup of the last file object the driver is unloadable even though its handle is not
  // yet closed. Finish then closes it and unloads.
  EXPECT_EQ(kernel_->Cleanup(handle_), 0);
  EXPECT_TRUE(driver_->Unloadable());  // after the last cleanup
  Finish();
  EXPECT_FALSE(driver_->Loaded());
}

TEST_F(FkTest, AnUnloadWaitsForTheLastFileObject) {
  // Under this service the driver keeps its unload routine while handles are open: the I/O
  // manager holds the unload back instead.
  const std::wstring device = std::wstring(L"\\Device\\") + fktest::kKeepUnloadService;
  // The fixture is pointed at this service's own device name.
  Start({}, Service(fktest::kKeepUnloadService), device);
  const ferrokern::OpenResult second = kernel_->Open(device);
  ASSERT_EQ(second.status, 0);
  EXPECT_TRUE(driver_->Unloadable());
  // Here the unload is accepted but deferred, so Unload answers pending and the driver stays
  // loaded.
  EXPECT_EQ(kernel_->Unload(driver_), ferrokern::kStatusPending);
  EXPECT_TRUE(driver_->Loaded());
  EXPECT_TRUE(driver_->UnloadPending());
  // While the unload pends, new opens are refused with delete pending.
  EXPECT_EQ(kernel_->Open(device).status, ferrokern::kStatusDeletePending);
  EXPECT_EQ(kernel_->Unload(driver_), ferrokern::kStatusPending);
  // Counts DriverUnload entries among recorded calls. Zero shows that the pending unload has not
  // run the routine yet.
  const size_t unloads = [&] {
    size_t count = 0;
    for (const ferrokern::StackUse& use : kernel_->StackUses()) count += use.call == "DriverUnload";
    return count;
  }();
  EXPECT_EQ(unloads, 0u);
  EXPECT_EQ(kernel_->Close(second.handle), 0);
  EXPECT_TRUE(driver_->Loaded());  // one file object is left
  EXPECT_EQ(Query().openCount, 1);
  // Closing the last file object is what runs the deferred unload.
  EXPECT_EQ(kernel_->Close(handle_), 0);
  EXPECT_FALSE(driver_->Loaded());  // the unload routine ran with the last close
  EXPECT_EQ(kernel_->StackUses().back().call, "DriverUnload");
  // Finish is not used because the driver is already unloaded, so only its report and pool checks
  // are repeated.
  for (const ferrokern::Report& report : kernel_->Reports()) ADD_FAILURE() << "reported: " << report.text;
  EXPECT_TRUE(kernel_->PoolBlocks().empty());
}

TEST_F(FkTest, ClientsOnSeveralThreadsAtOnce) {
  Start();
  // Each client opens its own handle, takes the driver's fast mutex, reads the shared page and
  // raises its own IRQL, many times over; the open count and the unload rule must hold throughout.
  std::vector<std::thread> clients;
  // Four threads with fifty rounds each give 200 opens and closes racing the fixture's handle.
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([this] {
      for (int i = 0; i < 50; ++i) {
        const ferrokern::OpenResult open = kernel_->Open(kDevice);
        ASSERT_EQ(open.status, 0);
        uint8_t held = 0;
        EXPECT_EQ(kernel_->InternalDeviceControl(open.handle, fktest::kMutex, nullptr, 0, &held, 1).returned, 0);
        EXPECT_EQ(held, 1);
        fktest::IrqlTrace trace{};
        EXPECT_EQ(kernel_->InternalDeviceControl(open.handle, fktest::kIrql, nullptr, 0, &trace, sizeof(trace)).returned, 0);
        EXPECT_EQ(trace.raised, 2);
        // Offset 0x26C is the major version on the shared page, which reads 10 under the default
        // Windows 10 kernel.
        const uint32_t offset = 0x26C;
        fktest::SharedRead read{};
        EXPECT_EQ(kernel_->InternalDeviceControl(open.handle, fktest::kReadShared, &offset, sizeof(offset), &read,
                                                 sizeof(read)).returned, 0);
        EXPECT_EQ(read.dword, 10u);
        // The fixture's handle and this thread's handle are both open, so unload must stay
        // refused.
        EXPECT_FALSE(driver_->Unloadable());
        EXPECT_EQ(kernel_->Close(open.handle), 0);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // With every client closed, only the fixture's handle counts.
  EXPECT_EQ(Query().openCount, 1);
  Finish();
}

TEST_F(FkTest, DevicesAreNamedAndDeletedWithTheirDriver) {
  Start();
  const std::vector<ferrokern::DeviceInfo> devices = driver_->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, kDevice);
  // 0x22 and 0x100 are the type and characteristics the driver gave its device.
  EXPECT_EQ(devices[0].type, 0x22u);
  EXPECT_EQ(devices[0].characteristics, 0x100u);
  EXPECT_EQ(devices[0].flags & 0x80u, 0u);  // DO_DEVICE_INITIALIZING cleared
  // A second instance under another service name has its own device and pool.
  const LoadResult other = kernel_->Load(BesideThisProgram(L"fktest.sys"), Service(L"fktest2"));
  ASSERT_EQ(other.status, 0) << other.message;
  EXPECT_EQ(other.driver->Devices().at(0).name, L"\\Device\\fktest2");
  // One block only, since no handle to the second device is open and so no file context exists.
  EXPECT_EQ(kernel_->PoolBlocks(other.driver).size(), 1u);
  EXPECT_EQ(kernel_->Unload(other.driver), 0);
  // Unloading deleted the second device, so its name no longer resolves.
  EXPECT_EQ(kernel_->Open(L"\\Device\\fktest2").status, ferrokern::kStatusObjectNameNotFound);
  Finish();
  // After Finish the first driver's device is gone as well.
  EXPECT_TRUE(driver_->Devices().empty());
}

TEST_F(FkTest, WrongTagFreeIsRefusedAndReported) {
  Start();
  // A 32-byte block allocated by the driver through kAllocate.
  const fktest::Allocated block = Allocate(kNonPagedPoolNx, 0x74744B46 /* "FKtt" */, 32);
  ASSERT_NE(block.address, 0u);
  // The driver frees with a tag different from the one it allocated with. The kernel refuses the
  // free and reports it.
  Free(block.address, 0x78784B46 /* "FKxx" */);
  const std::vector<ferrokern::Report> reports = kernel_->Reports(ReportKind::WrongTagFree);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].block.has_value());
  // The report describes the block as allocated, with its own tag, while its text names the wrong
  // tag.
  EXPECT_EQ(reports[0].block->address, block.address);
  EXPECT_EQ(reports[0].block->tag, 0x74744B46u);
  EXPECT_NE(reports[0].text.find("'FKxx'"), std::string::npos) << reports[0].text;
  EXPECT_EQ(kernel_->PoolBlocks(driver_).size(), 3u);  // state, file context, and the block still there
  // The right tag then frees the block, bringing the count back to two.
  Free(block.address, 0x74744B46);
  EXPECT_EQ(kernel_->PoolBlocks(driver_).size(), 2u);
  // The wrong-tag report is expected, so it is cleared for Finish's no-report check.
  kernel_->ClearReports();
  Finish();
}

// The block is deliberately left allocated, so Finish's expectations do not apply and the steps
// are done by hand.
TEST_F(FkTest, ABlockLeftAtUnloadIsReportedAndReclaimed) {
  Start();
  const fktest::Allocated block = Allocate(kNonPagedPoolNx | kZero, 0x6B6C4B46 /* "FKlk" */, 24);
  ASSERT_NE(block.address, 0u);
  EXPECT_EQ(kernel_->Close(handle_), 0);
  // Unload succeeds even though a block is left, and the kernel reclaims that block itself.
  EXPECT_EQ(kernel_->Unload(driver_), 0);
  const std::vector<ferrokern::Report> reports = kernel_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, ReportKind::BlockLeft);
  ASSERT_TRUE(reports[0].block.has_value());
  EXPECT_EQ(reports[0].block->tag, 0x6B6C4B46u);
  EXPECT_EQ(reports[0].block->size, 24u);
  // The recorded type keeps both bits the driver asked for: 0x200 | 0x400 = 0x600.
  EXPECT_EQ(reports[0].block->type, kNonPagedPoolNx | kZero);
  EXPECT_NE(reports[0].text.find("'FKlk'"), std::string::npos) << reports[0].text;
  EXPECT_TRUE(kernel_->PoolBlocks().empty());
}

TEST_F(FkTest, AllocationsKeepFreedBlocksInOrder) {
  Start();
  const fktest::Allocated block = Allocate(kNonPagedPool, 0x6D744B46 /* "FKtm" */, 40);
  ASSERT_NE(block.address, 0u);
  Free(block.address, 0x6D744B46);
  // PoolBlocks lists live blocks only, while Allocations keeps every block ever allocated, in
  // allocation order.
  const std::vector<ferrokern::PoolBlock> live = kernel_->PoolBlocks(driver_);
  const std::vector<ferrokern::PoolBlock> all = kernel_->Allocations(driver_);
  // Exactly one more entry than the live blocks: the one just freed.
  ASSERT_EQ(all.size(), live.size() + 1);
  EXPECT_EQ(all.front().tag, fktest::kStateTag);  // the entry point's state block came first
  EXPECT_EQ(all.back().address, block.address);
  EXPECT_EQ(all.back().tag, 0x6D744B46u);
  EXPECT_EQ(all.back().size, 40u);
  EXPECT_EQ(all.back().type, kNonPagedPool);
  Finish();
  // The allocation record survives the unload unchanged.
  EXPECT_EQ(kernel_->Allocations(driver_).size(), all.size());  // a record after unload as well
}

// Without a registry path the service is named after the file, and so is fktest's device.
TEST(FkTestEntry, TheDefaultServiceIsNamedAfterTheFile) {
  // Default options, and Load is given no registry path.
  Kernel kernel;
  const LoadResult load = kernel.Load(BesideThisProgram(L"fktest.sys"));
  ASSERT_EQ(load.status, 0) << load.message;
  const std::vector<ferrokern::DeviceInfo> devices = load.driver->Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, kDevice);
  EXPECT_EQ(kernel.Unload(load.driver), 0);
  EXPECT_TRUE(kernel.Reports().empty());
}

// beforeEntry runs after the image is mapped and its loader words written, but before the entry
// point is called.
TEST(FkTestEntry, BeforeEntrySeesTheImageTheStubFinds) {
  Kernel kernel;
  LoadOptions options = Service(L"fktest");
  uint64_t cookie = 0, base = 0;
  // Starts at 1 so that a callback that never ran would fail the check for zero devices.
  size_t devices = 1;
  options.beforeEntry = [&](const Driver& driver) {
    base = driver.Base();
    cookie = *reinterpret_cast<const uint64_t*>(driver.Words().securityCookie);
    devices = driver.Devices().size();
  };
  const LoadResult load = kernel.Load(BesideThisProgram(L"fktest.sys"), options);
  ASSERT_EQ(load.status, 0) << load.message;
  EXPECT_EQ(base, load.driver->Base());
  EXPECT_EQ(cookie, kDefaultCookie);  // the stub had not run yet
  EXPECT_EQ(devices, 0u);
  // After the entry point has run, the stub has replaced the default cookie.
  EXPECT_NE(*reinterpret_cast<const uint64_t*>(load.driver->Words().securityCookie), kDefaultCookie);
  EXPECT_EQ(kernel.Unload(load.driver), 0);
  EXPECT_TRUE(kernel.Reports().empty());
}

TEST(FkTestEntry, AFailedEntryPointHasWhatItLeftReported) {
  Kernel kernel;
  // Under this service fktest's entry point fails after creating a device and its state block.
  const LoadResult load = kernel.Load(BesideThisProgram(L"fktest.sys"), Service(fktest::kFailingService));
  EXPECT_EQ(load.status, fktest::kFailingStatus);
  EXPECT_TRUE(load.entryCalled);
  // A failed entry point leaves no driver to unload.
  EXPECT_EQ(load.driver, nullptr);
  // The kernel reports what the failed entry left, one device and one state block, and reclaims
  // both. That is why the pool ends up empty and the device name no longer resolves.
  EXPECT_EQ(kernel.Reports(ReportKind::DeviceLeft).size(), 1u);
  const std::vector<ferrokern::Report> blocks = kernel.Reports(ReportKind::BlockLeft);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].block->tag, fktest::kStateTag);
  EXPECT_TRUE(kernel.PoolBlocks().empty());
  EXPECT_EQ(kernel.Open(L"\\Device\\fktest_fail").status, ferrokern::kStatusObjectNameNotFound);
}

TEST(FkTestEntry, AMissingImportIsRefusedWithItsName) {
  Kernel kernel;
  const LoadResult load = kernel.Load(BesideThisProgram(L"fktest_absent.sys"), Service(L"fktest"));
  EXPECT_EQ(load.status, ferrokern::kStatusProcedureNotFound);
  EXPECT_FALSE(load.entryCalled);
  // The refusal names the unresolved import as module!routine. The entry point is never called.
  EXPECT_NE(load.message.find("ntoskrnl.exe!FerroKernTestAbsentRoutine"), std::string::npos) << load.message;
  EXPECT_TRUE(kernel.Reports().empty());
}

TEST(FkTestEntry, ASecondCallOfTheEntryPointNeedsINIT) {
  Kernel kernel;
  for (const bool discard : {true, false}) {
    // Two drivers live in the same kernel at once across the loop, so each pass needs its own
    // service name.
    LoadOptions options = Service(discard ? L"fktest" : L"fktest_kept");
    options.discardInit = discard;
    const LoadResult load = kernel.Load(BesideThisProgram(L"fktest.sys"), options);
    ASSERT_EQ(load.status, 0) << load.message;
    // Entered again, fktest's entry point refuses: it was entered once already.
    EXPECT_EQ(kernel.CallEntry(load.driver, options),
              discard ? ferrokern::kStatusInvalidParameter : ferrokern::kStatusUnsuccessful);
    EXPECT_EQ(kernel.Unload(load.driver), 0);
  }
  EXPECT_TRUE(kernel.Reports().empty());
  EXPECT_TRUE(kernel.PoolBlocks().empty());
}

// Calls of the entry point that no system makes, for a driver's own argument checks.
struct EntryCase {
  const char* name;
  // Changes the arguments the kernel passes to the entry point before the load calls it.
  void (*deviate)(ferrokern::EntryArguments& arguments);
  // The status the load must end with.
  int32_t status;
};

// No fixture is used, since the load itself is what is checked and it may leave no driver.
class EntryArguments : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryArguments, ReachTheEntryPointAsGiven) {
  Kernel kernel;
  LoadOptions options = Service(L"fktest");
  // The deviation changes options.entry before Load uses it.
  GetParam().deviate(options.entry);
  const LoadResult load = kernel.Load(BesideThisProgram(L"fktest.sys"), options);
  EXPECT_TRUE(load.entryCalled);
  EXPECT_EQ(load.status, GetParam().status);
  EXPECT_TRUE(kernel.Reports().empty());
  // Only a successful entry point leaves a driver to unload.
  if (load.driver != nullptr) {
    EXPECT_EQ(kernel.Unload(load.driver), 0);
  }
}

constexpr int32_t kInvalidParameter = ferrokern::kStatusInvalidParameter;
// The registry path is a counted wide string, so its lengths are in bytes. An odd length such as
// 7, or a length above a maximum of 2, is malformed, and the driver answers invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Deviations, EntryArguments,
    ::testing::Values(EntryCase{"AsTheSystemCallsIt", [](ferrokern::EntryArguments&) {}, 0},
                      EntryCase{"NullDriverObject", [](ferrokern::EntryArguments& a) { a.nullDriverObject = true; },
                                kInvalidParameter},
                      EntryCase{"NullRegistryPath", [](ferrokern::EntryArguments& a) { a.nullRegistryPath = true; },
                                kInvalidParameter},
                      EntryCase{"NullBuffer", [](ferrokern::EntryArguments& a) { a.nullBuffer = true; }, kInvalidParameter},
                      EntryCase{"OddLength", [](ferrokern::EntryArguments& a) { a.length = 7; }, kInvalidParameter},
                      EntryCase{"LengthAboveMaximum", [](ferrokern::EntryArguments& a) { a.maximumLength = 2; },
                                kInvalidParameter}),
    CaseName);

// What the driver sees of its Windows version: RtlGetVersion, the shared page, the pool-zeroing
// query, and the pool type it therefore allocates from.
struct VersionCase {
  const char* name;
  // The Windows version the kernel presents.
  WindowsVersion version;
  // Decides whether the kernel answers the pool-zeroing query and what it answers.
  PoolZeroing zeroing;
  uint32_t major, minor, build;
  // The status the driver's pool-zeroing query gets back.
  int32_t zeroingStatus;
  // Whether the kernel reports that it zeroes pool.
  bool zeroingReported;
  // The non-paged pool type the driver chooses: plain pool on Windows 7, Nx on Windows 10.
  uint32_t poolType;
};

class Versions : public FkTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Versions, AnswerAsThatWindowsDoes) {
  const VersionCase& c = GetParam();
  // The major version is also expected on the shared page, through sharedMajorVersion.
  Start(KernelOptions{c.version, c.zeroing, false});
  const fktest::Query query = Query();
  EXPECT_EQ(query.majorVersion, c.major);
  EXPECT_EQ(query.minorVersion, c.minor);
  EXPECT_EQ(query.buildNumber, c.build);
  EXPECT_EQ(query.sharedMajorVersion, c.major);
  EXPECT_EQ(query.zeroingStatus, c.zeroingStatus);
  EXPECT_EQ(query.zeroingReported != 0, c.zeroingReported);
  EXPECT_EQ(query.nonPagedPoolType, c.poolType);
  // Blocks asked for zeroed come zeroed only where the system says it zeroes them.
  EXPECT_EQ(query.stateArrivedZeroed != 0, c.zeroingReported);
  bool stateFound = false;
  for (const ferrokern::PoolBlock& block : kernel_->PoolBlocks(driver_)) {
    if (block.tag != fktest::kStateTag) continue;
    stateFound = true;
    // The state block's recorded type is the chosen pool type with the zero bit set.
    EXPECT_EQ(block.type, c.poolType | kZero);
    EXPECT_EQ(block.address, query.stateBlock);
  }
  EXPECT_TRUE(stateFound);
  // Windows 7 has no no-execute pool.
  const bool windows7 = c.version == WindowsVersion::Windows7;
  // An Nx allocation is refused on Windows 7 with one PoolTypeRefused report. Elsewhere it
  // succeeds and is freed again.
  const fktest::Allocated nx = Allocate(kNonPagedPoolNx, 0x784E4B46, 8, windows7 ? kStatusInsufficientResources : 0);
  EXPECT_EQ(kernel_->Reports(ReportKind::PoolTypeRefused).size(), windows7 ? 1u : 0u);
  if (!windows7) Free(nx.address, 0x784E4B46);
  // The Windows 7 refusal report is expected, so it is cleared before Finish.
  kernel_->ClearReports();
  Finish();
}

constexpr PoolZeroing kByVersion = PoolZeroing::ByVersion;
// Windows7Zeroing and Windows10NotZeroing show that the zeroing answer can be set apart from the
// version, while the pool type still follows the version.
INSTANTIATE_TEST_SUITE_P(
    Windows, Versions,
    ::testing::Values(
        VersionCase{"Windows7", WindowsVersion::Windows7, kByVersion, 6, 1, 7601, kStatusInvalidInfoClass, false, kNonPagedPool},
        VersionCase{"Windows10", WindowsVersion::Windows10, kByVersion, 10, 0, 19045, 0, true, kNonPagedPoolNx},
        VersionCase{"Windows10NotZeroing", WindowsVersion::Windows10, PoolZeroing::NotReported, 10, 0, 19045, 0, false,
                    kNonPagedPoolNx},
        VersionCase{"Windows10WithoutTheQuery", WindowsVersion::Windows10, PoolZeroing::Unsupported, 10, 0, 19045,
                    kStatusInvalidInfoClass, false, kNonPagedPoolNx},
        VersionCase{"Windows7Zeroing", WindowsVersion::Windows7, PoolZeroing::Reported, 6, 1, 7601, 0, true,
                    kNonPagedPool}),
    CaseName);

// Each instruction form a driver reads the shared user data page with, served at its kernel
// address; the values are the kernel's (the system time is the host's, to the minute).
struct SharedCase {
  const char* name;
  // The byte offset on the shared page that the driver reads, passed to it as input.
  uint32_t offset;
  WindowsVersion version;
  // Compared as a dword, and its low 16 and 8 bits as word and byte.
  uint32_t value;  // the expected 32 bits at offset; 0 for the system time
};

class SharedUserData : public FkTest, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedUserData, IsServedAtItsKernelAddress) {
  const SharedCase& c = GetParam();
  Start(KernelOptions{c.version, PoolZeroing::ByVersion, false});
  fktest::SharedRead read{};
  // Besides the chosen offset, the driver also reads the system time and the major version at
  // fixed offsets.
  EXPECT_EQ(Internal(fktest::kReadShared, read, &c.offset, sizeof(c.offset)).returned, 0);
  const uint64_t now = HostSystemTime();
  // Unsigned arithmetic makes this a window check. A value below now - kMinute wraps to a huge
  // number, so only values in [now - 1 min, now + 1 min) pass.
  EXPECT_LT(read.systemTimeAbsolute - (now - kMinute), 2 * kMinute);
  // Windows 7 presents major version 6 and Windows 10 presents 10.
  EXPECT_EQ(read.majorAbsolute, c.version == WindowsVersion::Windows7 ? 6u : 10u);
  if (c.value == 0) {
    EXPECT_LT(read.quad - (now - kMinute), 2 * kMinute);
  } else {
    EXPECT_EQ(read.dword, c.value);
    // For the build number 19045 = 0x4A65, the word is 0x4A65 and the byte is 0x65.
    EXPECT_EQ(read.word, c.value & 0xFFFF);
    EXPECT_EQ(read.byte, c.value & 0xFF);
  }
  const fktest::Query query = Query();
  // The time the entry point saw cannot be later than the time read during the query.
  EXPECT_LE(query.entrySystemTime, query.systemTime);
  EXPECT_LT(query.entrySystemTime - (now - kMinute), 2 * kMinute);
  Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SharedUserData,
    ::testing::Values(SharedCase{"SystemTime", 0x14, WindowsVersion::Windows10, 0},
                      SharedCase{"MajorVersion10", 0x26C, WindowsVersion::Windows10, 10},
                      SharedCase{"MajorVersion7", 0x26C, WindowsVersion::Windows7, 6},
                      SharedCase{"MinorVersion7", 0x270, WindowsVersion::Windows7, 1},
                      SharedCase{"BuildNumber10", 0x260, WindowsVersion::Windows10, 19045}),
    CaseName);

TEST_F(FkTest, TheInterruptLevelIsKeptPerThreadThroughCr8) {
  Start();
  // The entry point ran at IRQL 0.
  EXPECT_EQ(Query().entryIrql, 0);
  fktest::IrqlTrace trace{};
  // The trace gives the level before raising, while raised, and after lowering again.
  EXPECT_EQ(Internal(fktest::kIrql, trace).returned, 0);
  EXPECT_EQ(trace.before, 0);
  EXPECT_EQ(trace.raised, 2);
  EXPECT_EQ(trace.after, 0);
  uint8_t held = 0xFF;
  EXPECT_EQ(Internal(fktest::kMutex, held).returned, 0);
  EXPECT_EQ(held, 1);  // a fast mutex holds APC_LEVEL
  Finish();
}

// A driver that breaks the I/O manager's or the pool's rules is reported, not crashed.
struct MisbehaviourCase {
  const char* name;
  // The misbehaviour to perform, passed to kMisbehave as input.
  uint32_t how;
  // The single report kind the kernel must produce.
  ReportKind kind;
};

class Misbehaviour : public FkTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(Misbehaviour, IsReported) {
  Start();
  uint8_t none = 0;
  // The returned status is not checked, since the misbehaviour decides what comes back.
  Internal(fktest::kMisbehave, none, &GetParam().how, sizeof(GetParam().how));
  const std::vector<ferrokern::Report> reports = kernel_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, GetParam().kind) << reports[0].text;
  kernel_->ClearReports();
  Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Misbehaviour,
    ::testing::Values(MisbehaviourCase{"NotCompleted", fktest::kReturnWithoutCompleting, ReportKind::RequestNotCompleted},
                      MisbehaviourCase{"CompletedTwice", fktest::kCompleteTwice, ReportKind::RequestCompletedTwice},
                      MisbehaviourCase{"OtherStatus", fktest::kReturnOtherStatus, ReportKind::StatusMismatch},
                      MisbehaviourCase{"UnknownFree", fktest::kFreeUnknownAddress, ReportKind::UnknownFree}),
    CaseName);

}  // namespace

namespace {

// 12 KiB, that is 12,288 bytes of kernel stack per call.
constexpr uint32_t kStack = 12 * 1024;

// The request the driver answers last, as the kernel names it in stack uses and bug checks.
std::string InternalName(uint32_t code) { return "IRP_MJ_INTERNAL_DEVICE_CONTROL " + ferrokern::Hex(code); }

TEST_F(FkTest, EveryCallRunsOnAKernelStackMeasuredToItsDeepestByte) {
  // Each call into the driver runs on a stack of this size.
  Start({.kernelStack = kStack});
  // All three depths fit within 12,288 bytes.
  for (const uint32_t bytes : {1000u, 4000u, 8000u}) {
    uint8_t none = 0;
    EXPECT_EQ(Internal(fktest::kUseStack, none, &bytes, sizeof(bytes)).returned, 0);
    const ferrokern::StackUse use = kernel_->StackUses().back();
    EXPECT_EQ(use.call, InternalName(fktest::kUseStack));
    // The driver's frames (480 bytes of data each, with their overhead) and the dispatch
    // routine's above them.
    EXPECT_GE(use.bytes, bytes);
    // The upper bound allows frame overhead of an eighth plus 1 KiB. For 8000 bytes the use must
    // stay below 8000 + 1000 + 1024 = 10024.
    EXPECT_LT(use.bytes, bytes + bytes / 8 + 1024) << "for " << bytes;
  }
  const std::vector<ferrokern::StackUse> uses = kernel_->StackUses();
  ASSERT_GE(uses.size(), 2u);
  // The entry point is recorded first, then the create from Start's Open.
  EXPECT_EQ(uses[0].call, "DriverEntry");
  EXPECT_EQ(uses[1].call, "IRP_MJ_CREATE");
  EXPECT_GT(uses[0].bytes, 0u);
  Finish();
  EXPECT_EQ(kernel_->StackUses().back().call, "DriverUnload");
}

TEST_F(FkTest, AKernelStackOverflowIsADoubleFaultBugCheck) {
  Start({.kernelStack = kStack});
  // 12,288 + 2,048 = 14,336 bytes, more than the stack holds.
  const uint32_t bytes = kStack + 2048;
  uint8_t none = 0;
  const Completion c = Internal(fktest::kUseStack, none, &bytes, sizeof(bytes));
  EXPECT_EQ(c.returned, ferrokern::kStatusUnsuccessful);
  // The request is never completed, because the system stopped inside it.
  EXPECT_FALSE(c.completed);
  const std::optional<ferrokern::BugCheckInfo> bugCheck = kernel_->BugCheck();
  ASSERT_TRUE(bugCheck.has_value());
  EXPECT_EQ(bugCheck->code, 0x7Fu);  // UNEXPECTED_KERNEL_MODE_TRAP
  EXPECT_EQ(bugCheck->parameters[0], 8u);  // a double fault
  EXPECT_EQ(bugCheck->call, InternalName(fktest::kUseStack));
  // The bug check text places the fault inside the driver image, as fktest.sys plus an offset.
  EXPECT_NE(bugCheck->text.find("fktest.sys+"), std::string::npos) << bugCheck->text;
  EXPECT_EQ(kernel_->Reports(ReportKind::BugCheck).size(), 1u);
  // The system has stopped: no driver code runs after it.
  const size_t calls = kernel_->StackUses().size();
  // After the bug check, calls return unsuccessful and no new stack use is recorded.
  EXPECT_EQ(Internal(fktest::kQuery, none).returned, ferrokern::kStatusUnsuccessful);
  EXPECT_EQ(kernel_->StackUses().size(), calls);
}

// Each change of the wide register state, and the call that made it, is reported; an ordinary
// request (and the kernel's own routines it calls) leave the state alone.
struct WideCase {
  const char* name;
  fktest::WideRegister which;
  const char* reported;
};

class WideState : public FkTest, public ::testing::WithParamInterface<WideCase> {};

TEST_P(WideState, ChangedWithoutSavingIsReported) {
  Start();
  // The check covers zmm registers and opmasks only where the processor has AVX-512, so elsewhere
  // the test is skipped.
  if (std::string(ferrokern::ExtendedStateChecked()) != "zmm") GTEST_SKIP() << "the processor lacks AVX-512";
  // An ordinary query first, to show it leaves the wide state unchanged.
  Query();
  EXPECT_TRUE(kernel_->Reports(ReportKind::ExtendedStateChanged).empty());
  uint8_t none = 0;
  const uint32_t which = GetParam().which;
  EXPECT_EQ(Internal(fktest::kWideState, none, &which, sizeof(which)).returned, 0);
  const std::vector<ferrokern::Report> reports = kernel_->Reports(ReportKind::ExtendedStateChanged);
  ASSERT_EQ(reports.size(), 1u);
  // The report names both the request that made the change and the register.
  EXPECT_NE(reports[0].text.find(InternalName(fktest::kWideState)), std::string::npos) << reports[0].text;
  EXPECT_NE(reports[0].text.find(GetParam().reported), std::string::npos) << reports[0].text;
  kernel_->ClearReports();
  Finish();
}

INSTANTIATE_TEST_SUITE_P(Registers, WideState,
                         ::testing::Values(WideCase{"YmmUpperHalf", fktest::kYmmUpperHalf, "ymm1.hi"}, WideCase{"Zmm20", fktest::kZmm20, "zmm20"},
                                           WideCase{"Opmask3", fktest::kOpmask3, "k3"}),
                         CaseName);

TEST_F(FkTest, AStackBufferOverrunCaughtByTheProtectorIsABugCheck) {
  Start();
  uint8_t none = 0;
  // Writing 16 bytes stays within the driver's buffer, while writing 48 overruns it.
  const uint32_t fits = 16, overruns = 48;
  EXPECT_EQ(Internal(fktest::kOverrunStack, none, &fits, sizeof(fits)).returned, 0);
  EXPECT_FALSE(kernel_->BugCheck().has_value());
  // The cookie is read before the overrun so the bug check parameters can be compared with it.
  const uint64_t cookie = Query().cookie;
  EXPECT_EQ(Internal(fktest::kOverrunStack, none, &overruns, sizeof(overruns)).returned, ferrokern::kStatusUnsuccessful);
  const std::optional<ferrokern::BugCheckInfo> bugCheck = kernel_->BugCheck();
  ASSERT_TRUE(bugCheck.has_value());
  EXPECT_EQ(bugCheck->code, 0xF7u);  // DRIVER_OVERRAN_STACK_BUFFER, from __stack_chk_fail
  EXPECT_EQ(bugCheck->parameters[1], cookie);  // the guard is the cookie the entry stub set
  EXPECT_EQ(bugCheck->parameters[2], ~cookie);
  EXPECT_EQ(bugCheck->call, InternalName(fktest::kOverrunStack));
}

TEST_F(FkTest, AWriteToReadOnlyDataIsABugCheck) {
  Start();
  const ferrokern::SectionInfo* rdata = driver_->Section(".rdata");
  ASSERT_NE(rdata, nullptr);
  // 0x80000000 is the section's writable flag, which must be clear for .rdata.
  EXPECT_EQ(rdata->characteristics & 0x80000000u, 0u) << ".rdata is writable";
  uint8_t none = 0;
  EXPECT_EQ(Internal(fktest::kWriteReadOnly, none).returned, ferrokern::kStatusUnsuccessful);
  const std::optional<ferrokern::BugCheckInfo> bugCheck = kernel_->BugCheck();
  ASSERT_TRUE(bugCheck.has_value());
  EXPECT_EQ(bugCheck->code, 0xBEu);  // ATTEMPTED_WRITE_TO_READONLY_MEMORY
  // The first parameter is the faulting address, which must lie inside .rdata as mapped.
  EXPECT_GE(bugCheck->parameters[0], driver_->Base() + rdata->rva);
  EXPECT_LT(bugCheck->parameters[0], driver_->Base() + rdata->rva + rdata->virtualSize);
  EXPECT_EQ(bugCheck->call, InternalName(fktest::kWriteReadOnly));
}

}  // namespace
