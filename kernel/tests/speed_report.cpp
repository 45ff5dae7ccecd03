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
//   wide      what the kernel build gives up by using XMM state only (no AVX, AVX2, AVX-512,
//             VAES): AES-256-XTS and SHA-256 of 16 KiB and an RSA-2048 PSS signature through
//             the driver's direct table against ferrolib.dll, the same sources, and the ratio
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
#include "tests/common/test_inputs.h"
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

// Median nanoseconds per `operation` over the rounds, `count` operations a round.
double NsPer(int count, const std::function<bool()>& operation) {
  std::vector<double> times;
  bool ok = true;
  for (int round = 0; round < kRounds; ++round) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) ok &= operation();
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count);
  }
  Check(ok, "operation");
  return Median(times);
}

// The three operations through one table: AES-256-XTS encryption and SHA-256 of 16 KiB, an
// RSA-2048 PSS signature with SHA-256; nanoseconds each.
struct WideFigures {
  double xts = 0, sha256 = 0, rsaSign = 0;
};

WideFigures MeasureWide(const ExportTable& t, int32_t allocationMode, const std::vector<uint8_t>& blob) {
  WideFigures figures;
  constexpr uint32_t kLength = 16 * 1024;
  static uint8_t in[kLength], out[kLength];
  uint8_t key[64], iv[16] = {};
  for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);  // two different halves
  uint32_t size = 0;
  t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, nullptr, 0, nullptr, &size, nullptr);
  std::vector<uint8_t> cipherBuffer(size);
  CM_HANDLE cipher = nullptr;
  if (Check(t.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_XTS, 256, key, 64, cipherBuffer.data(), &size, &cipher) ==
                CM_OK,
            "AES-256-XTS")) {
    figures.xts = NsPer(2000, [&] {
      uint32_t length = kLength;
      return t.CipherEncrypt(cipher, in, kLength, iv, sizeof(iv), out, &length) == CM_OK;
    });
    t.CipherDestroy(cipher);
  }
  size = 0;
  t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  std::vector<uint8_t> digestBuffer(size);
  CM_HANDLE digest = nullptr;
  if (!Check(t.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, digestBuffer.data(), &size, &digest) == CM_OK, "SHA-256")) {
    return figures;
  }
  figures.sha256 = NsPer(2000, [&] { return t.DigestUpdate(digest, in, kLength) == CM_OK; });
  alignas(8) uint8_t object[CM_RSA_KEY_OBJECT_SIZE];
  size = sizeof(object);
  CM_HANDLE key2048 = nullptr;
  if (Check(t.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, allocationMode) == CM_OK && !blob.empty() &&
                t.RsaKeyImport(CM_RSA_KEY_TYPE, 0, blob.data(), static_cast<uint32_t>(blob.size()), object, &size,
                               &key2048) == CM_OK,
            "RSA-2048 key")) {
    uint8_t hashValue[32] = {1}, saltValue[32] = {2}, signatureValue[256];
    const ByteBlob hash{hashValue, 32}, salt{saltValue, 32}, signature{signatureValue, 256};
    figures.rsaSign = NsPer(100, [&] {
      return t.RsaSign(key2048, CM_RSA_PAD_PSS, &salt, digest, nullptr, &hash, &signature, nullptr) == CM_OK;
    });
    t.RsaKeyDestroy(key2048);
  }
  t.DigestDestroy(digest);
  return figures;
}

void ReportWide(const ExportTable& kernel, const ExportTable& user) {
  std::printf("the kernel build (XMM state only) against user mode (every extension), microseconds, median:\n");
  std::printf("  %-26s %12s %12s %14s\n", "", "ferrodrv.sys", "ferrolib.dll", "kernel/user");
  // The key pair, drawn once by the module's layers linked here.
  const ExportTable& local = ferro_test::Table();
  Check(local.ModuleInitialize() == CM_OK && local.ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK &&
            local.ModuleSetAttribute(CM_ATTR_OPERATING_MODE, CM_MODE_TEST) == CM_OK,
        "the linked module");
  const std::vector<uint8_t>& blob = ferro_test::RsaKeyPairBlob(2048);
  // Interleaved, so that a busy moment of the machine falls on both alike.
  std::vector<WideFigures> k, u;
  for (int i = 0; i < 3; ++i) {
    k.push_back(MeasureWide(kernel, CM_ALLOC_NONPAGED, blob));
    u.push_back(MeasureWide(user, CM_ALLOC_PAGEABLE, blob));
  }
  local.ModuleDeinitialize();
  const auto row = [&](const char* what, double WideFigures::*field) {
    std::vector<double> kv, uv;
    for (const WideFigures& f : k) kv.push_back(f.*field);
    for (const WideFigures& f : u) uv.push_back(f.*field);
    const double km = Median(kv) / 1000, um = Median(uv) / 1000;
    std::printf("  %-26s %12.2f %12.2f %13.2fx\n", what, km, um, um > 0 ? km / um : 0.0);
  };
  row("AES-256-XTS, 16 KiB", &WideFigures::xts);
  row("SHA-256, 16 KiB", &WideFigures::sha256);
  row("RSA-2048 PSS signature", &WideFigures::rsaSign);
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
    ReportWide(*direct, *user);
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
