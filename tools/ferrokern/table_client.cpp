/*
 * Acts as a kernel-mode client of a driver: it opens one of the driver's devices, fetches two
 * export tables through internal device-control requests and runs each table through its entry
 * points, reporting every step through StepReport. A round stops early only when a later call
 * would need what a failed step did not give: an unopened device, a table not delivered or of the
 * wrong size or version, null slots, or a failed ModuleInitialize. Every call into the driver goes
 * through Kernel::CallDriver, labelled with the table and entry name.
 */
#include "tools/ferrokern/table_client.h"

#include <cstring>
#include <vector>

#include "ferrolib.h"
#include "tools/ferrokern/table_requests.h"

namespace ferrokern::tables {
namespace {

constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);

// A client's round through one table, every call run as the kernel runs calls into drivers.
// Results of the status table are status codes; those of the direct table result words: only
// the size-query answer differs between them.
void RunTable(Kernel& kernel, const ExportTable& table, const std::string& name, bool statusTable,
              const StepReport& report) {
  // The status table answers a size query with the NT buffer-too-small status and the direct table
  // with CM_E_BUFFER_TOO_SMALL; every other expected result is CM_OK for both.
  const int32_t tooSmall = statusTable ? kStatusBufferTooSmall : CM_E_BUFFER_TOO_SMALL;
  const auto step = [&](const std::string& what, std::optional<int32_t> status, bool ok, const std::string& detail = "") {
    return report(name + ": " + what, status, ok, detail, !statusTable);
  };
  const auto call = [&](const char* entry, const auto& entryCall) {
    return kernel.CallDriver(name + ": " + entry, entryCall, static_cast<CM_RESULT>(kStatusUnsuccessful));
  };
  // Every slot RunTable calls is checked first, so a null slot is reported once instead of being
  // called.
  if (table.ModuleInitialize == nullptr || table.ModuleDeinitialize == nullptr || table.DigestCreate == nullptr ||
      table.DigestUpdate == nullptr || table.DigestFinal == nullptr || table.DigestDestroy == nullptr ||
      table.CipherCreate == nullptr || table.CipherEncrypt == nullptr || table.CipherDestroy == nullptr) {
    step("digest and cipher slots", std::nullopt, false, "a slot is null");
    return;
  }
  CM_RESULT r = call("ModuleInitialize", [&] { return table.ModuleInitialize(); });
  if (!step("ModuleInitialize", r, r == CM_OK)) return;

  uint32_t size = 0;
  // With a null buffer, DigestCreate only reports the needed context size in size. The step passes
  // only on the too-small answer with a nonzero size, and only then is a buffer of that size
  // allocated for the real create.
  r = call("DigestCreate", [&] { return table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, nullptr, &size, nullptr); });
  if (step("DigestCreate SHA-256 (size query)", r, r == tooSmall && size != 0, std::to_string(size) + " bytes")) {
    std::vector<uint8_t> buffer(size);
    CM_HANDLE digest = nullptr;
    r = call("DigestCreate", [&] { return table.DigestCreate(CM_DIGEST_FAMILY_SHA2, 256, buffer.data(), &size, &digest); });
    if (step("DigestCreate SHA-256", r, r == CM_OK)) {
      r = call("DigestUpdate", [&] { return table.DigestUpdate(digest, "abc", 3); });
      // A failed update or final is reported, but the handle is still destroyed.
      step("DigestUpdate \"abc\"", r, r == CM_OK);
      uint8_t out[32] = {};
      r = call("DigestFinal", [&] { return table.DigestFinal(digest, out, sizeof(out)); });
      const bool same = std::memcmp(out, kAbcDigest, sizeof(out)) == 0;
      step("DigestFinal", r, r == CM_OK && same, same ? "the known digest" : "NOT the known digest");
      r = call("DigestDestroy", [&] { return table.DigestDestroy(digest); });
      step("DigestDestroy", r, r == CM_OK);
    }
  }

  // Reset so that the cipher size query's answer cannot be confused with the digest's.
  size = 0;
  r = call("CipherCreate", [&] {
    return table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, nullptr, 0, nullptr, &size, nullptr);
  });
  if (step("CipherCreate AES-128-ECB (size query)", r, r == tooSmall && size != 0, std::to_string(size) + " bytes")) {
    std::vector<uint8_t> buffer(size);
    CM_HANDLE cipher = nullptr;
    r = call("CipherCreate", [&] {
      return table.CipherCreate(CM_CIPHER_ALG_AES, CM_CIPHER_MODE_ECB, 128, kAesKey, sizeof(kAesKey), buffer.data(),
                                &size, &cipher);
    });
    if (step("CipherCreate AES-128-ECB", r, r == CM_OK)) {
      uint8_t out[16] = {};
      // length goes in as the room in out and comes back as the bytes written, which must be
      // exactly one 16-byte block.
      uint32_t length = sizeof(out);
      r = call("CipherEncrypt", [&] {
        return table.CipherEncrypt(cipher, kAesPlaintext, sizeof(kAesPlaintext), nullptr, 0, out, &length);
      });
      const bool same = length == sizeof(out) && std::memcmp(out, kAesCiphertext, sizeof(out)) == 0;
      step("CipherEncrypt", r, r == CM_OK && same, same ? "the FIPS-197 answer" : "NOT the FIPS-197 answer");
      r = call("CipherDestroy", [&] { return table.CipherDestroy(cipher); });
      step("CipherDestroy", r, r == CM_OK);
    }
  }

  // Runs whenever ModuleInitialize succeeded, whatever became of the digest and cipher steps.
  r = call("ModuleDeinitialize", [&] { return table.ModuleDeinitialize(); });
  step("ModuleDeinitialize", r, r == CM_OK);
}

}  // namespace

void DriveTables(Kernel& kernel, const Driver& driver, const std::wstring& deviceOption, bool allEntryPoints,
                 const StepReport& step) {
  std::wstring device = deviceOption;
  // With no device given, the first device with a non-empty name is used.
  if (device.empty()) {
    for (const DeviceInfo& info : driver.Devices()) {
      if (!info.name.empty()) {
        device = info.name;
        break;
      }
    }
  }
  if (device.empty()) {
    step("open the driver's device", std::nullopt, false, "the driver created no named device", false);
    return;
  }
  const OpenResult open = kernel.Open(device);
  if (!step("open " + Narrow(device), open.status, open.status == 0, "", false)) return;

  const struct {
    uint32_t code;
    const char* name;
    bool statusTable;
  } kTables[] = {{kGetStatusTable, "status table", true}, {kGetDirectTable, "direct table", false}};
  for (const auto& request : kTables) {
    ExportTableReference reference;
    // Filling the reference with 0xCC lets the checks below see which fields the driver wrote.
    std::memset(&reference, 0xCC, sizeof(reference));
    const Completion c =
        kernel.InternalDeviceControl(open.handle, request.code, nullptr, 0, &reference, sizeof(reference));
    const bool delivered = c.returned == 0 && c.status == 0 && reference.size == sizeof(reference) &&
                           reference.untouched == 0xCCCCCCCCu && reference.table != nullptr;
    std::string detail = delivered ? "table at " + Hex(reinterpret_cast<uint64_t>(reference.table)) : "";
    // Later checks replace the detail, so "bytes 4 to 7 were written" wins over a wrong size.
    if (c.returned == 0 && reference.size != sizeof(reference)) detail = "size " + std::to_string(reference.size);
    if (c.returned == 0 && reference.untouched != 0xCCCCCCCCu) detail = "bytes 4 to 7 were written";
    if (!step(std::string(request.name) + ": internal request " + Hex(request.code), c.returned, delivered, detail,
              false)) {
      // A table that was not delivered is skipped, and the next request is still made.
      continue;
    }
    const ExportTable& table = *reference.table;
    // Size and version are checked before any slot of the table is read.
    if (!step(std::string(request.name) + ": size and version", std::nullopt,
              table.Size >= CM_EXPORT_TABLE_SIZE && table.Version == CM_EXPORT_TABLE_VERSION,
              "size " + std::to_string(table.Size) + ", version " + std::to_string(table.Version), false)) {
      continue;
    }
    if (allEntryPoints) {
      DriveAllEntryPoints(kernel, table, request.name, request.statusTable, step);
    } else {
      RunTable(kernel, table, request.name, request.statusTable, step);
    }
  }
  // Reached whatever happened to each table, so the handle opened above is always closed.
  const Status closed = kernel.Close(open.handle);
  step("close the handle (cleanup, close)", closed, closed == 0, "", false);
}

}  // namespace ferrokern::tables
