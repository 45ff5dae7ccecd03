// A small driver file built byte by byte, and the same file "loaded" the way the system loader
// leaves it (sections mapped, relocated to another base, import address tables filled,
// loader-written words set): the rebuild's tests take it apart again, and the tests of the
// integrity test and the power-up sequence digest it as any PE file.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "integrity/integrity_record.h"
#include "integrity/kernel_rebuild.h"

namespace cm::integrity::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

constexpr uint64_t kPreferredBase = 0x140000000;
constexpr uint32_t kOptional = 64 + 24, kTable = kOptional + 240, kHeaders = 0x400, kImageSize = 0x7000;
// Sections: name, VA, raw offset, raw size.
struct Section {
  const char* name;
  uint32_t va, raw, size;
};
constexpr Section kSections[] = {{".text", 0x1000, 0x400, 0x200},   {".rdata", 0x2000, 0x600, 0x200},
                                 {".data", 0x3000, 0x800, 0x200},   {"!QXcmid", 0x4000, 0xa00, 0x800},
                                 {".reloc", 0x6000, 0x1200, 0x200}};
constexpr uint32_t kFileSize = 0x1400;
constexpr uint32_t kPointer = 0x3010, kPointer32 = 0x3020, kCookie = 0x3040;  // RVAs in .data
constexpr uint32_t kDescriptor = 0x2000, kLookup = 0x2040, kAddress = 0x2060, kRecord = 0x4000;

inline uint32_t FileOffset(uint32_t rva) {
  for (const Section& s : kSections) {
    if (rva >= s.va && rva < s.va + s.size) return rva - s.va + s.raw;
  }
  return 0;
}

// The driver file as the build seals it: headers, code, imports, data with relocated words,
// the record (saved headers, saved .reloc, patch list naming the cookie) and .reloc.
inline Bytes DriverFile(uint64_t preferredBase = kPreferredBase) {
  Bytes f(kFileSize, 0);
  for (size_t i = 0x400; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 5 + 1);
  f[0] = 'M';
  f[1] = 'Z';
  Put32(f, 60, 64);
  std::memcpy(f.data() + 64, "PE\0\0", 4);
  Put16(f, 68, 0x8664);
  Put16(f, 70, static_cast<uint16_t>(std::size(kSections)));
  Put16(f, 84, 240);
  Put16(f, kOptional, 0x20b);
  Put32(f, kOptional + 16, 0x1000);  // entry point
  Put64(f, kOptional + 24, preferredBase);
  Put32(f, kOptional + 32, 0x1000);
  Put32(f, kOptional + 36, 0x200);
  Put32(f, kOptional + 56, kImageSize);
  Put32(f, kOptional + 60, kHeaders);
  Put32(f, kOptional + 108, 16);
  Put32(f, kOptional + 112 + 8 * 1, kDescriptor);  // imports: one descriptor and the terminator
  Put32(f, kOptional + 112 + 8 * 1 + 4, 40);
  Put32(f, kOptional + 112 + 8 * 5, 0x6000);  // base relocations
  Put32(f, kOptional + 112 + 8 * 5 + 4, 12);
  Put32(f, kOptional + 112 + 8 * 12, kAddress);  // import address table
  Put32(f, kOptional + 112 + 8 * 12 + 4, 24);
  for (size_t i = 0; i < std::size(kSections); ++i) {
    const size_t at = kTable + 40 * i;
    std::memcpy(f.data() + at, kSections[i].name, std::strlen(kSections[i].name));
    Put32(f, at + 8, kSections[i].size);
    Put32(f, at + 12, kSections[i].va);
    Put32(f, at + 16, kSections[i].size);
    Put32(f, at + 20, kSections[i].raw);
  }
  std::memset(f.data() + FileOffset(kDescriptor), 0, 40);
  Put32(f, FileOffset(kDescriptor), kLookup);
  Put32(f, FileOffset(kDescriptor) + 16, kAddress);
  for (uint32_t table : {kLookup, kAddress}) {
    Put64(f, FileOffset(table), 0x2100);
    Put64(f, FileOffset(table) + 8, 0x2110);
    Put64(f, FileOffset(table) + 16, 0);
  }
  Put64(f, FileOffset(kPointer), preferredBase + 0x1010);
  Put32(f, FileOffset(kPointer32), static_cast<uint32_t>(preferredBase + 0x1020));
  Put64(f, FileOffset(kCookie), 0x2b992ddfa232);
  // .reloc: one block for the .data page, a DIR64 and a HIGHLOW entry.
  const uint32_t reloc = FileOffset(0x6000);
  std::memset(f.data() + reloc, 0, 0x200);
  Put32(f, reloc, 0x3000);
  Put32(f, reloc + 4, 12);
  Put16(f, reloc + 8, static_cast<uint16_t>(0xa000 | (kPointer & 0xfff)));
  Put16(f, reloc + 10, static_cast<uint16_t>(0x3000 | (kPointer32 & 0xfff)));
  // The record: magic, words, zero value, the patch list, then the saved copies.
  const uint32_t record = FileOffset(kRecord);
  std::memset(f.data() + record, 0, 0x800);
  std::memcpy(f.data() + record, kRecordMagic, sizeof(kRecordMagic));
  Put32(f, record + 16, 4);
  Put32(f, record + 20, kKernelRecordWord20);
  Put64(f, record + kRecordPatchListOffset, preferredBase + kCookie);
  Put32(f, record + kRecordPatchListOffset + 8, FileOffset(kCookie));
  Put32(f, record + kRecordSavedHeaderLengthOffset, kHeaders);
  Put32(f, record + kRecordSavedRelocationLengthOffset, 0x200);
  Put32(f, record + kRecordDataAreaLengthOffset, 0x800 - kRecordDataAreaOffset);
  std::memcpy(f.data() + record + kRecordDataAreaOffset, f.data(), kHeaders);
  std::memcpy(f.data() + record + kRecordDataAreaOffset + kHeaders, f.data() + reloc, 0x200);
  return f;
}

// The driver as the system loader leaves it in `image` (sized kImageSize), whose address is
// the base it runs at.
inline void Load(const Bytes& file, Bytes& image, uint64_t preferredBase = kPreferredBase) {
  image.assign(kImageSize, 0);
  std::memcpy(image.data(), file.data(), kHeaders);
  for (const Section& s : kSections) std::memcpy(image.data() + s.va, file.data() + s.raw, s.size);
  const uint64_t base = reinterpret_cast<uintptr_t>(image.data());
  const uint64_t delta = base - preferredBase;
  Put64(image, kPointer, Get64(image, kPointer) + delta);
  uint32_t low;
  std::memcpy(&low, image.data() + kPointer32, 4);
  Put32(image, kPointer32, static_cast<uint32_t>(low + delta));
  Put64(image, kOptional + 24, base);
  Put64(image, kAddress, 0xfffff80012345678);  // bound imports
  Put64(image, kAddress + 8, 0xfffff8009abcdef0);
  Put64(image, kCookie, 0x1122334455667788);   // written by the entry stub
  std::memset(image.data() + 0x6000, 0xee, 0x200);  // .reloc is discardable: gone after load
}

}  // namespace cm::integrity::test
