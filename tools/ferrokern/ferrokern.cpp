// ferrokern.exe: loads a driver into the emulated kernel and drives it.
//
//   ferrokern.exe [options] DRIVER.sys
//     --mode=tables        (default) open the driver's device, fetch the status and the direct
//                          export tables with the two internal requests, and through each run
//                          ModuleInitialize, a SHA-256 digest, an AES-128-ECB encryption and
//                          ModuleDeinitialize; then close the handle and unload
//     --mode=load          load and unload only
//     --preferred-base     map the image at its preferred base (default: elsewhere)
//     --base=ADDRESS       map the image at ADDRESS (hexadecimal, 64 KiB aligned)
//     --windows=7|10       the version RtlGetVersion and the shared user data page report (10)
//     --pool-zeroing=reported|not-reported|unsupported
//                          the answer to the pool-zeroing query (default: by version)
//     --registry-path=PATH the registry path given to the entry point
//     --device=NAME        the device to open (default: the driver's first named device)
//     --keep-init          leave INIT in place after the entry point
//
// Every step is printed with its status code; the exit code is 0 only if every step succeeded
// and the kernel reported nothing (no wrong free, no block left at unload, ...), 1 otherwise,
// 2 for a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "ferrolib.h"
#include "tools/ferrokern/ferrokern.h"

namespace {

using ferrokern::Status;

constexpr uint32_t kGetStatusTable = 0x221807;  // IOCTL_CM_GET_STATUS_TABLE
constexpr uint32_t kGetDirectTable = 0x22180B;  // IOCTL_CM_GET_DIRECT_TABLE
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);

// The output record of the two table requests.
struct ExportTableReference {
  uint32_t size;
  uint32_t untouched;  // the driver leaves these bytes as they were
  const ExportTable* table;
};
static_assert(sizeof(ExportTableReference) == 16);

// SHA-256("abc") and AES-128 of FIPS-197 appendix C.1.
constexpr uint8_t kAbcDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                    0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                    0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
constexpr uint8_t kAesKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr uint8_t kAesPlaintext[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint8_t kAesCiphertext[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                        0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

struct Options {
  bool tables = true;
  ferrokern::KernelOptions kernel;
  ferrokern::LoadOptions load;
  std::wstring device;
  std::wstring driver;
};

int failures = 0;

// One line per step: what, the status code (none for a check of the kernel's own), and whether
// it is what the step needs.
// A result word of the direct table is shown as a number only.
bool Step(const std::string& what, std::optional<int32_t> status, bool ok, const std::string& detail = "",
          bool resultWord = false) {
  std::string code = status ? ferrokern::StatusText(*status) : "-";
  if (resultWord) code = code.substr(0, 10);
  std::printf("  %-52s %s  %s%s%s\n", what.c_str(), code.c_str(), ok ? "ok" : "FAILED", detail.empty() ? "" : "  ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
  return ok;
}

std::string Narrow(const std::wstring& text) {
  std::string result;
  for (wchar_t c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
  return result;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A client's round through one table. Results of the status table are status codes; those of
// the direct table result words: only the size-query answer differs between them.
void RunTable(const ExportTable& table, const std::string& name, bool statusTable) {
  const int32_t tooSmall = statusTable ? kStatusBufferTooSmall : CM_E_BUFFER_TOO_SMALL;
  const auto step = [&](const std::string& what, std::optional<int32_t> status, bool ok, const std::string& detail = "") {
    return Step(name + ": " + what, status, ok, detail, !statusTable);
  };
  if (table.ModuleInitialize == nullptr || table.ModuleDeinitialize == nullptr || table.DigestCreate == nullptr ||
      table.DigestUpdate == nullptr || table.DigestFinal == nullptr || table.DigestDestroy == nullptr ||
      table.CipherCreate == nullptr || table.CipherEncrypt == nullptr || table.CipherDestroy == nullptr) {
    step("digest and cipher slots", std::nullopt, false, "a slot is null");
    return;
  }
  CM_RESULT r = table.ModuleInitialize();
  if (!step("ModuleInitialize", r, r == CM_OK)) return;

  uint32_t size = 0;
  r = table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr);
  if (step("DigestCreate SHA-256 (size query)", r, r == tooSmall && size != 0, std::to_string(size) + " bytes")) {
    std::vector<uint8_t> buffer(size);
    CM_HANDLE digest = nullptr;
    r = table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &digest);
    if (step("DigestCreate SHA-256", r, r == CM_OK)) {
      r = table.DigestUpdate(digest, "abc", 3);
      step("DigestUpdate \"abc\"", r, r == CM_OK);
      uint8_t out[32] = {};
      r = table.DigestFinal(digest, out, sizeof(out));
      const bool same = std::memcmp(out, kAbcDigest, sizeof(out)) == 0;
      step("DigestFinal", r, r == CM_OK && same, same ? "the known digest" : "NOT the known digest");
      r = table.DigestDestroy(digest);
      step("DigestDestroy", r, r == CM_OK);
    }
  }

  size = 0;
  r = table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, nullptr, 0, nullptr, &size, nullptr);
  if (step("CipherCreate AES-128-ECB (size query)", r, r == tooSmall && size != 0, std::to_string(size) + " bytes")) {
    std::vector<uint8_t> buffer(size);
    CM_HANDLE cipher = nullptr;
    r = table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, kAesKey, sizeof(kAesKey), buffer.data(), &size,
                           &cipher);
    if (step("CipherCreate AES-128-ECB", r, r == CM_OK)) {
      uint8_t out[16] = {};
      uint32_t length = sizeof(out);
      r = table.CipherEncrypt(cipher, kAesPlaintext, sizeof(kAesPlaintext), nullptr, 0, out, &length);
      const bool same = length == sizeof(out) && std::memcmp(out, kAesCiphertext, sizeof(out)) == 0;
      step("CipherEncrypt", r, r == CM_OK && same, same ? "the FIPS-197 answer" : "NOT the FIPS-197 answer");
      r = table.CipherDestroy(cipher);
      step("CipherDestroy", r, r == CM_OK);
    }
  }

  r = table.ModuleDeinitialize();
  step("ModuleDeinitialize", r, r == CM_OK);
}

void DriveTables(ferrokern::Kernel& kernel, const ferrokern::Driver& driver, const std::wstring& deviceOption) {
  std::wstring device = deviceOption;
  if (device.empty()) {
    for (const ferrokern::DeviceInfo& info : driver.Devices()) {
      if (!info.name.empty()) {
        device = info.name;
        break;
      }
    }
  }
  if (device.empty()) {
    Step("open the driver's device", std::nullopt, false, "the driver created no named device");
    return;
  }
  const ferrokern::OpenResult open = kernel.Open(device);
  if (!Step("open " + Narrow(device), open.status, open.status == 0)) return;

  const struct {
    uint32_t code;
    const char* name;
    bool statusTable;
  } kTables[] = {{kGetStatusTable, "status table", true}, {kGetDirectTable, "direct table", false}};
  for (const auto& request : kTables) {
    ExportTableReference reference;
    std::memset(&reference, 0xCC, sizeof(reference));
    const ferrokern::Completion c =
        kernel.InternalDeviceControl(open.handle, request.code, nullptr, 0, &reference, sizeof(reference));
    const bool delivered = c.returned == 0 && c.status == 0 && reference.size == sizeof(reference) &&
                           reference.untouched == 0xCCCCCCCCu && reference.table != nullptr;
    std::string detail = delivered ? "table at " + Hex(reinterpret_cast<uint64_t>(reference.table)) : "";
    if (c.returned == 0 && reference.size != sizeof(reference)) detail = "size " + std::to_string(reference.size);
    if (c.returned == 0 && reference.untouched != 0xCCCCCCCCu) detail = "bytes 4 to 7 were written";
    if (!Step(std::string(request.name) + ": internal request " + Hex(request.code), c.returned, delivered, detail)) {
      continue;
    }
    const ExportTable& table = *reference.table;
    if (!Step(std::string(request.name) + ": size and version", std::nullopt,
              table.Size >= CM_EXPORT_TABLE_SIZE && table.Version == CM_EXPORT_TABLE_VERSION,
              "size " + std::to_string(table.Size) + ", version " + std::to_string(table.Version))) {
      continue;
    }
    RunTable(table, request.name, request.statusTable);
  }
  const Status closed = kernel.Close(open.handle);
  Step("close the handle (cleanup, close)", closed, closed == 0);
}

bool StartsWith(const wchar_t* argument, const wchar_t* prefix, const wchar_t** value) {
  const size_t length = std::wcslen(prefix);
  if (std::wcsncmp(argument, prefix, length) != 0) return false;
  *value = argument + length;
  return true;
}

int Usage(const char* problem) {
  std::fprintf(stderr,
               "ferrokern: %s\n"
               "usage: ferrokern.exe [--mode=tables|load] [--preferred-base | --base=ADDRESS] [--windows=7|10]\n"
               "                     [--pool-zeroing=reported|not-reported|unsupported] [--registry-path=PATH]\n"
               "                     [--device=NAME] [--keep-init] DRIVER.sys\n",
               problem);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  options.kernel.echo = true;
  for (int i = 1; i < argc; ++i) {
    const wchar_t* argument = argv[i];
    const wchar_t* value = nullptr;
    if (std::wcscmp(argument, L"--mode=tables") == 0) options.tables = true;
    else if (std::wcscmp(argument, L"--mode=load") == 0) options.tables = false;
    else if (std::wcscmp(argument, L"--preferred-base") == 0) options.load.preferredBase = true;
    else if (StartsWith(argument, L"--base=", &value)) options.load.base = std::wcstoull(value, nullptr, 16);
    else if (std::wcscmp(argument, L"--windows=7") == 0) options.kernel.version = ferrokern::WindowsVersion::Windows7;
    else if (std::wcscmp(argument, L"--windows=10") == 0) options.kernel.version = ferrokern::WindowsVersion::Windows10;
    else if (std::wcscmp(argument, L"--pool-zeroing=reported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::Reported;
    else if (std::wcscmp(argument, L"--pool-zeroing=not-reported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::NotReported;
    else if (std::wcscmp(argument, L"--pool-zeroing=unsupported") == 0) options.kernel.poolZeroing = ferrokern::PoolZeroing::Unsupported;
    else if (StartsWith(argument, L"--registry-path=", &value)) options.load.registryPath = value;
    else if (StartsWith(argument, L"--device=", &value)) options.device = value;
    else if (std::wcscmp(argument, L"--keep-init") == 0) options.load.discardInit = false;
    else if (argument[0] == L'-') return Usage(("unknown option " + Narrow(argument)).c_str());
    else if (options.driver.empty()) options.driver = argument;
    else return Usage("one driver only");
  }
  if (options.driver.empty()) return Usage("no driver named");

  std::printf("ferrokern: %s on Windows %s\n", Narrow(options.driver).c_str(),
              options.kernel.version == ferrokern::WindowsVersion::Windows7 ? "7" : "10");
  std::fflush(stdout);
  ferrokern::Kernel kernel(options.kernel);
  const ferrokern::LoadResult load = kernel.Load(options.driver, options.load);
  if (!load.entryCalled) {
    Step("load", load.status, false, load.message);
    return 1;
  }
  if (!Step("DriverEntry", load.status, load.driver != nullptr)) return 1;
  const ferrokern::Driver& driver = *load.driver;
  Step("mapped", std::nullopt, true,
       "at " + Hex(driver.Base()) + (driver.Base() == driver.PreferredBase() ? ", its preferred base" : ", preferred " + Hex(driver.PreferredBase())));

  if (options.tables) DriveTables(kernel, driver, options.device);

  const Status unloaded = kernel.Unload(load.driver);
  Step("unload", unloaded, unloaded == 0, unloaded == 0 ? "" : "the driver's unload routine is not set");
  int reports = 0;
  for (const ferrokern::Report& report : kernel.Reports()) {
    if (report.kind != ferrokern::ReportKind::NotProvided) ++reports;
  }
  Step("kernel reports", std::nullopt, reports == 0, std::to_string(reports) + " (wrong frees, blocks left, ...)");
  std::printf("ferrokern: %s\n", failures == 0 ? "every step succeeded" : (std::to_string(failures) + " steps failed").c_str());
  return failures == 0 ? 0 : 1;
}
