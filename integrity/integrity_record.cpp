/*
 * Supplies the integrity record and the HMAC keys that the integrity test reads. Both keys are
 * decoded from hexadecimal build settings at compile time. On Windows the record is the section
 * that FERRO_INTEGRITY_RECORD_SECTION lays out, emitted here except in the kernel build. Other
 * builds use a constant record of the same layout whose value field is zero. Test builds can
 * switch to a copy of the record whose value a unit test sets.
 */
#include "integrity/integrity_record.h"

#include <array>
#include <cstring>

#include "core/build_config.h"

namespace cm::integrity {
namespace {

constexpr uint8_t HexDigit(char c) {
  // Folds letters to lower case with bit 0x20, so 'A' and 'a' both give 10 and 'f' gives 15.
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// The key as the build settings give it: 64 hexadecimal digits.
template <size_t N>
constexpr std::array<uint8_t, 32> KeyFromHex(const char (&hex)[N]) {
  // N counts the literal's terminating null, so 64 digits make N equal to 65.
  static_assert(N == 65, "an integrity key is 64 hexadecimal digits");
  std::array<uint8_t, 32> key{};
  // Two digits make each byte, high nibble first: "3f" gives 3 << 4 | 15 = 0x3f.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  return key;
}

constexpr auto kUserModeKey = KeyFromHex(FERRO_USER_INTEGRITY_KEY);
constexpr auto kKernelKey = KeyFromHex(FERRO_KERNEL_INTEGRITY_KEY);

}  // namespace
}  // namespace cm::integrity

#ifdef _WIN32
#ifndef FERRO_KERNEL_BUILD
FERRO_INTEGRITY_RECORD_SECTION(4, 1);
#endif
extern "C" const uint8_t ferro_integrity_record[];
namespace {
const uint8_t* RecordInImage() { return ferro_integrity_record; }
}  // namespace
#else
// The host build has no file of its own to check: an unsealed record with the same layout.
namespace {
constexpr std::array<uint8_t, cm::integrity::kUserModeRecordSize> HostRecord() {
  std::array<uint8_t, cm::integrity::kUserModeRecordSize> record{};
  for (size_t i = 0; i < sizeof(cm::integrity::kRecordMagic); ++i) record[i] = static_cast<uint8_t>(cm::integrity::kRecordMagic[i]);
  record[16] = 4;
  record[20] = 4;
  // Only the low byte of the length is set. A length of 1 makes the record 116 + 1 = 117 bytes,
  // which is kUserModeRecordSize.
  record[cm::integrity::kRecordDataAreaLengthOffset] = 1;
  return record;
}
constexpr std::array<uint8_t, cm::integrity::kUserModeRecordSize> kHostRecord = HostRecord();
const uint8_t* RecordInImage() { return kHostRecord.data(); }
}  // namespace
#endif

namespace cm::integrity {

#ifdef FERRO_TEST_HOOKS
namespace {
uint8_t g_testRecord[kUserModeRecordSize];
bool g_useTestRecord = false;
}  // namespace

void testing::SetExpectedIntegrityValue(const uint8_t value[kIntegrityValueSize]) {
  // Copies the image's record first, so its magic, words and lengths stay as built and only the 32
  // bytes at offset 24 change.
  std::memcpy(g_testRecord, RecordInImage(), kUserModeRecordSize);
  std::memcpy(g_testRecord + kRecordValueOffset, value, kIntegrityValueSize);
  g_useTestRecord = true;
}

// Once a test value has been set, every later call returns the copy, because nothing here clears
// the flag.
const uint8_t* ModuleIntegrityRecord() { return g_useTestRecord ? g_testRecord : RecordInImage(); }
#else
const uint8_t* ModuleIntegrityRecord() { return RecordInImage(); }
#endif

core::ByteSpan IntegrityKey(bool kernel) { return kernel ? core::ByteSpan(kKernelKey) : core::ByteSpan(kUserModeKey); }

core::ByteSpan ModuleIntegrityKey() {
  // Chosen at compile time: the kernel build gets the kernel key and every other build gets the
  // user-mode key.
  if constexpr (core::kKernelBuild) return kKernelKey;
  return kUserModeKey;
}

uint32_t RecordDataAreaLength(const uint8_t* record) { return core::LoadLittleEndian32(record + kRecordDataAreaLengthOffset); }

}  // namespace cm::integrity
