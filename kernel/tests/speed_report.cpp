// ferrodrv_speed: what loading ferrodrv.sys and calling through its tables costs, as figures to
// read (medians of several rounds on a shared machine), never as a pass mark. It fails only
// when a step itself fails.
//
//   load      the whole load into the emulated kernel, and its two parts: mapping (relocation,
//             imports, loader words) and the entry point (image rebuild, integrity test,
//             known-answer tests, device)
//   parts     the steps of the entry point that can be run on their own, from the same sources
//             built for user mode: the rebuild over the image the loader mapped, the integrity
//             digest over the rebuilt image, and each family's known-answer tests
//   calls     DigestUpdate of 0 to 1024 bytes through the status table against the direct
//             one (and against ferrolib.dll), nanoseconds per call and the ratio
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/kernel_rebuild.h"
#include "kernel/tests/driver_client.h"
#include "selftest/kat_runners.h"
#include "tests/common/user_mode_table.h"

namespace {

using namespace ferro_test::driver;
using Clock = std::chrono::steady_clock;

constexpr int kLoads = 5;
constexpr int kRounds = 5;
constexpr int kCalls = 1000000;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool failed = false;

bool Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    failed = true;
  }
  return ok;
}

// Median milliseconds of `rounds` runs of `step`; a failing run fails the report.
double TimeMs(const char* what, int rounds, const std::function<bool()>& step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    const bool ok = step();
    times.push_back(Milliseconds(Clock::now() - start));
    if (!Check(ok, what)) break;
  }
  return Median(times);
}

void ReportLoad() {
  std::vector<double> total, mapping, entry, rebuild, digest;
  for (int i = 0; i < kLoads; ++i) {
    ferrokern::Kernel kernel;
    ferrokern::LoadOptions options = Service(L"ferrodrv");
    // The hook's own work (the steps timed on their own) falls between mapping and entry.
    Clock::time_point mapped, entered;
    CM_RESULT rebuilt = CM_E_UNEXPECTED, digested = CM_E_UNEXPECTED;
    options.beforeEntry = [&](const ferrokern::Driver& driver) {
      mapped = Clock::now();
      const ferrokern::SectionInfo* record = driver.Section("!QXcmid");
      const auto* base = reinterpret_cast<const uint8_t*>(driver.Base());
      uint8_t* image = nullptr;
      uint32_t length = 0;
      if (record != nullptr) {
        Clock::time_point start = Clock::now();
        rebuilt = cm::integrity::RebuildFileImageAt(base, driver.ImageSize(), base + record->rva, record->virtualSize,
                                                    &image, &length);
        rebuild.push_back(Milliseconds(Clock::now() - start));
      }
      if (rebuilt == CM_OK && cm::core::ModuleInitialize() == CM_OK) {
        uint8_t value[cm::integrity::kIntegrityValueSize];
        const Clock::time_point start = Clock::now();
        digested = cm::integrity::DigestImage(image, length, cm::integrity::IntegrityKey(true), value);
        digest.push_back(Milliseconds(Clock::now() - start));
        cm::core::ModuleDeinitialize();
      }
      cm::core::FreeImageMemory(image);
      entered = Clock::now();
    };
    const Clock::time_point start = Clock::now();
    const ferrokern::LoadResult load = kernel.Load(DriverPath(), options);
    const Clock::time_point end = Clock::now();
    if (!Check(load.status == kStatusSuccess && rebuilt == CM_OK && digested == CM_OK, "load")) return;
    mapping.push_back(Milliseconds(mapped - start));
    entry.push_back(Milliseconds(end - entered));
    total.push_back(mapping.back() + entry.back());
    Check(kernel.Unload(load.driver) == kStatusSuccess && kernel.Reports().empty(), "unload");
  }
  std::printf("load of ferrodrv.sys into the emulated kernel, median of %d:\n", kLoads);
  std::printf("  whole load          %9.1f ms\n", Median(total));
  std::printf("  mapping             %9.1f ms\n", Median(mapping));
  std::printf("  entry point         %9.1f ms\n", Median(entry));
  std::printf("its steps, the same sources built for user mode, over the image the loader mapped:\n");
  std::printf("  image rebuild       %9.1f ms\n", Median(rebuild));
  std::printf("  integrity digest    %9.1f ms\n", Median(digest));
}

void ReportKnownAnswers() {
  if (!Check(cm::core::ModuleInitialize() == CM_OK, "initialise") ||
      !Check(cm::core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK, "allocation mode")) {
    return;
  }
  const ExportTable& table = ferro_test::Table();
  double sum = 0;
  for (const auto& test : cm::selftest::kKnownAnswerTests) {
    const double ms = TimeMs(test.family, kRounds, [&] { return test.run(table) == CM_OK; });
    std::printf("  %-9s known answers %7.2f ms\n", test.family, ms);
    sum += ms;
  }
  std::printf("  all known answers   %9.1f ms\n", sum);
  cm::core::ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_RESTRICTED);
  cm::core::ModuleDeinitialize();
}

// Nanoseconds per DigestUpdate of `length` bytes through `table`, median of the rounds.
double NsPerUpdate(const ExportTable& table, uint32_t length) {
  uint32_t size = 0;
  table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  std::vector<uint8_t> buffer(size);
  CM_HANDLE digest = nullptr;
  if (!Check(table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &digest) >= 0, "digest")) return 0;
  static const uint8_t data[1024] = {};
  std::vector<double> times;
  bool ok = true;
  const int calls = length > 64 ? kCalls / 16 : kCalls;  // rounds of similar length
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) ok &= table.DigestUpdate(digest, data, length) >= 0;
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
  }
  Check(ok, "DigestUpdate");
  table.DigestDestroy(digest);
  return Median(times);
}

void ReportCalls() {
  HMODULE library = LoadLibraryW(ferro_test::BesideThisProgram(L"ferrolib.dll").c_str());
  const auto get = library != nullptr ? reinterpret_cast<PFN_CryptoGetExportTable>(reinterpret_cast<void*>(
                                            GetProcAddress(library, CM_EXPORT_TABLE_EXPORT_NAME)))
                                      : nullptr;
  const ExportTable* user = get != nullptr ? get() : nullptr;
  ferrokern::Kernel kernel;
  const ferrokern::LoadResult load = kernel.Load(DriverPath(), Service(L"ferrodrv"));
  const ferrokern::OpenResult open =
      load.driver != nullptr ? kernel.Open(kDefaultDevice) : ferrokern::OpenResult{kStatusUnsuccessful, 0};
  const ExportTable* status = open.handle != 0 ? FetchTable(kernel, open.handle, kGetStatusTable) : nullptr;
  const ExportTable* direct = open.handle != 0 ? FetchTable(kernel, open.handle, kGetDirectTable) : nullptr;
  if (Check(user != nullptr && status != nullptr && direct != nullptr, "tables") &&
      Check(user->ModuleInitialize() == CM_OK && direct->ModuleInitialize() == CM_OK, "initialise")) {
    std::printf("DigestUpdate (SHA-256), ns per call, median of %d rounds:\n", kRounds);
    std::printf("  %-6s %12s %12s %12s %16s\n", "bytes", "direct", "status", "ferrolib.dll", "status/direct");
    for (const uint32_t length : {0u, 16u, 64u, 1024u}) {
      // Interleaved, so that a busy moment of the machine falls on all three alike.
      std::vector<double> d, s, u;
      for (int i = 0; i < 3; ++i) {
        d.push_back(NsPerUpdate(*direct, length));
        s.push_back(NsPerUpdate(*status, length));
        u.push_back(NsPerUpdate(*user, length));
      }
      const double dm = Median(d), sm = Median(s), um = Median(u);
      std::printf("  %-6u %12.2f %12.2f %12.2f %15.3fx\n", length, dm, sm, um, sm / dm);
    }
    Check(user->ModuleDeinitialize() == CM_OK && direct->ModuleDeinitialize() == CM_OK, "release");
  }
  if (open.handle != 0) kernel.Close(open.handle);
  if (load.driver != nullptr) Check(kernel.Unload(load.driver) == kStatusSuccess, "unload");
  if (library != nullptr) FreeLibrary(library);
}

}  // namespace

int main() {
  ReportLoad();
  std::printf("known-answer tests, the same sources built for user mode, median of %d:\n", kRounds);
  ReportKnownAnswers();
  ReportCalls();
  std::fflush(stdout);
  return failed ? 1 : 0;
}
