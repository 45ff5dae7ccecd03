// Minimal native PE32+ images built in memory, for loader cases no linker produces on request:
// every relocation type, damaged relocation blocks, imports of absent routines and modules.
//
// Layout: headers, .text at 0x1000 (the entry point: xor eax, eax; ret), .data at 0x2000 (the
// caller's bytes, 0x200 at most), .idata at 0x3000, .reloc at 0x4000.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ferrokern_test {

struct SyntheticImage {
  static constexpr uint32_t kDataRva = 0x2000;

  uint64_t preferredBase = 0x500000000;
  std::vector<uint8_t> data = std::vector<uint8_t>(64);
  std::vector<uint16_t> relocations;  // entries of one block
  uint32_t blockPage = kDataRva;      // the page that block relocates
  uint32_t blockSize = 0;             // 0: the block's true size
  std::vector<std::pair<std::string, std::string>> imports;  // module, routine name ("#n": ordinal n)

  std::vector<uint8_t> Build() const {
    constexpr uint32_t kFileAlignment = 0x200, kSections = 4;
    std::vector<uint8_t> file(0x400 + kSections * kFileAlignment);
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    const auto put64 = [&](size_t at, uint64_t v) { std::memcpy(&file[at], &v, 8); };

    file[0] = 'M';
    file[1] = 'Z';
    put32(0x3C, 0x80);
    std::memcpy(&file[0x80], "PE\0\0", 4);
    const size_t fileHeader = 0x84, optional = 0x98;
    put16(fileHeader + 0, 0x8664);
    put16(fileHeader + 2, kSections);
    put16(fileHeader + 16, 240);      // SizeOfOptionalHeader
    put16(fileHeader + 18, 0x2022);   // executable, large address aware, DLL
    put16(optional + 0, 0x20B);
    put32(optional + 16, 0x1000);     // AddressOfEntryPoint
    put64(optional + 24, preferredBase);
    put32(optional + 32, 0x1000);     // SectionAlignment
    put32(optional + 36, kFileAlignment);
    put16(optional + 48, 6);          // subsystem version
    put32(optional + 56, 0x5000);     // SizeOfImage
    put32(optional + 60, 0x400);      // SizeOfHeaders
    put16(optional + 68, 1);          // native subsystem
    put16(optional + 70, 0x160);      // dynamic base, NX, high entropy
    put32(optional + 108, 16);        // NumberOfRvaAndSizes

    struct Section {
      const char* name;
      uint32_t rva, characteristics;
    };
    const Section sections[kSections] = {{".text", 0x1000, 0x60000020},
                                         {".data", kDataRva, 0xC0000040},
                                         {".idata", 0x3000, 0xC0000040},
                                         {".reloc", 0x4000, 0x42000040}};
    for (uint32_t i = 0; i < kSections; ++i) {
      const size_t header = optional + 240 + 40 * i;
      std::memcpy(&file[header], sections[i].name, std::strlen(sections[i].name));
      put32(header + 8, kFileAlignment);  // VirtualSize
      put32(header + 12, sections[i].rva);
      put32(header + 16, kFileAlignment);  // SizeOfRawData
      put32(header + 20, 0x400 + i * kFileAlignment);
      put32(header + 36, sections[i].characteristics);
    }
    const auto at = [](uint32_t rva) { return 0x400 + (rva / 0x1000 - 1) * 0x200 + rva % 0x1000; };

    const uint8_t entry[] = {0x31, 0xC0, 0xC3};
    std::memcpy(&file[at(0x1000)], entry, sizeof(entry));
    std::memcpy(&file[at(kDataRva)], data.data(), data.size());

    if (!imports.empty()) {
      // Descriptors, then per import: lookup table, address table, module name, hint/name.
      uint32_t next = 0x3000 + 20 * static_cast<uint32_t>(imports.size() + 1);
      for (size_t i = 0; i < imports.size(); ++i) {
        const auto& [module, routine] = imports[i];
        const uint32_t lookup = next, iat = lookup + 16, moduleName = iat + 16;
        const uint32_t hintName = moduleName + static_cast<uint32_t>(module.size() + 1 + 1) / 2 * 2;
        next = hintName + 2 + static_cast<uint32_t>(routine.size() + 1 + 1) / 2 * 2;
        const uint64_t thunk = routine[0] == '#' ? (1ULL << 63) | std::stoul(routine.substr(1)) : hintName;
        put64(at(lookup), thunk);
        put64(at(iat), thunk);
        std::memcpy(&file[at(moduleName)], module.c_str(), module.size());
        if (routine[0] != '#') std::memcpy(&file[at(hintName + 2)], routine.c_str(), routine.size());
        const size_t descriptor = at(0x3000) + 20 * i;
        put32(descriptor + 0, lookup);
        put32(descriptor + 12, moduleName);
        put32(descriptor + 16, iat);
      }
      put32(optional + 112 + 8 * 1, 0x3000);
      put32(optional + 112 + 8 * 1 + 4, 0x200);
    }

    if (!relocations.empty()) {
      const uint32_t size = 8 + 2 * static_cast<uint32_t>(relocations.size());
      put32(at(0x4000), blockPage);
      put32(at(0x4000) + 4, blockSize != 0 ? blockSize : size);
      for (size_t i = 0; i < relocations.size(); ++i) put16(at(0x4000) + 8 + 2 * i, relocations[i]);
      put32(optional + 112 + 8 * 5, 0x4000);
      put32(optional + 112 + 8 * 5 + 4, size);
    }
    return file;
  }
};

}  // namespace ferrokern_test
