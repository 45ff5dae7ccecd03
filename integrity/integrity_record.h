// The integrity record: the expected HMAC-SHA-256 of the module's own file, written by the
// build step (tools/ferroseal) into section "!QXcmid" after linking.
//
//   0 "$QX!CmIntgD_64$\0", 16 word 4, 20 word 4 (10 in the kernel build), 24 the 32-byte value,
//   56 four 12-byte patch entries, 104 saved header length, 108 saved relocation length,
//   112 data-area length, 116 the data area (one zero byte in the user-mode builds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace cm::integrity {

inline constexpr char kRecordMagic[16] = "$QX!CmIntgD_64$";
inline constexpr uint32_t kRecordValueOffset = 24;
inline constexpr uint32_t kRecordPatchListOffset = 56;
inline constexpr uint32_t kRecordSavedHeaderLengthOffset = 104;
inline constexpr uint32_t kRecordSavedRelocationLengthOffset = 108;
inline constexpr uint32_t kRecordDataAreaLengthOffset = 112;
inline constexpr uint32_t kRecordDataAreaOffset = 116;
inline constexpr uint32_t kUserModeRecordSize = 117;
inline constexpr size_t kIntegrityValueSize = 32;
inline constexpr char kRecordSectionName[8] = {'!', 'Q', 'X', 'c', 'm', 'i', 'd', '\0'};

// The record of this module image.
const uint8_t* ModuleIntegrityRecord();

// The length of the record's data area (its field at offset 112).
uint32_t RecordDataAreaLength(const uint8_t* record);

// The HMAC key of this build (the user-mode or the kernel key, a build setting).
core::ByteSpan ModuleIntegrityKey();
// Either key, for the build step that seals both kinds of image.
core::ByteSpan IntegrityKey(bool kernel);

#ifdef FERRO_TEST_HOOKS
namespace testing {
// Unit tests only: the value the record holds, for images sealed with the module's key that
// are not the module itself (the host build has no record section of its own).
void SetExpectedIntegrityValue(const uint8_t value[kIntegrityValueSize]);
}  // namespace testing
#endif

}  // namespace cm::integrity

// The record section as an image carries it, symbol ferro_integrity_record: magic, the words
// 4 and `word20`, value and patch list zero (the build step fills them), the data-area length
// and that many zero bytes. Read-only initialised data: the loader maps it as the file holds it.
// GCC cannot spell a section name that starts with '!', the assembler can. The user-mode
// libraries lay it out in the integrity layer; the driver's link lays out its own, whose data
// area holds copies of its headers and relocations.
#define FERRO_RECORD_TEXT_(x) #x
#define FERRO_RECORD_TEXT(x) FERRO_RECORD_TEXT_(x)
#define FERRO_INTEGRITY_RECORD_SECTION(word20, dataArea)                       \
  asm(".section \"!QXcmid\",\"dr\"\n"                                           \
      ".globl ferro_integrity_record\n"                                        \
      "ferro_integrity_record:\n"                                              \
      ".ascii \"$QX!CmIntgD_64$\\0\"\n"                                         \
      ".long 4, " FERRO_RECORD_TEXT(word20) "\n"                               \
      ".fill 80, 1, 0\n"                                                       \
      ".long 0, 0, " FERRO_RECORD_TEXT(dataArea) "\n"                          \
      ".fill " FERRO_RECORD_TEXT(dataArea) ", 1, 0\n"                          \
      ".text\n")
