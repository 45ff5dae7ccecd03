// The system loader's part: a driver file mapped, relocated, bound and protected.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ferrokern/ferrokern.h"

namespace ferrokern {

struct MappedImage {
  uint8_t* base = nullptr;
  uint32_t size = 0;
  uint64_t preferredBase = 0;
  uint32_t entryRva = 0;
  uint32_t sectionAlignment = 0;
  std::vector<SectionInfo> sections;
  LoaderWords words;
  void* functionTable = nullptr;  // registered .pdata, so exceptions unwind through the driver
  bool initDiscarded = false;
};

struct MapRequest {
  bool preferredBase = false;
  uint64_t base = 0;
  // The kernel routine module!name is bound to; moduleKnown tells a missing routine of a known
  // module from a module the kernel does not have.
  struct Binding {
    const void* address = nullptr;
    bool moduleKnown = false;
  };
  std::function<Binding(std::string_view module, std::string_view name)> bind;
  const void* guardCheck = nullptr;
  const void* guardDispatch = nullptr;
};

// Maps the file as the system loader does. On refusal returns the status with a message naming
// what was refused, and maps nothing.
Status MapImage(std::span<const uint8_t> file, const MapRequest& request, MappedImage& image, std::string& message);
// The discardable INIT section goes once the entry point has returned.
void DiscardInit(MappedImage& image);
void UnmapImage(MappedImage& image);

}  // namespace ferrokern
