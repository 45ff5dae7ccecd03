#include "core/module_info.h"

#include <cstring>

#include "core/build_config.h"

#ifdef FERRO_KERNEL_BUILD
// The driver keeps its version in a section of its own, "qxver" (code, readable; the build step
// marks it not paged): little-endian 16-bit build, patch, minor and major at offsets 0, 4, 8
// and 12, each of the first three followed by two zero bytes.
#define FERRO_VERSION_TEXT_(x) #x
#define FERRO_VERSION_TEXT(x) FERRO_VERSION_TEXT_(x)
asm(".section qxver,\"xr\"\n"
    ".globl ferro_version_data\n"
    "ferro_version_data:\n"
    ".short " FERRO_VERSION_TEXT(CM_VERSION_BUILD_KERNEL) ", 0, " FERRO_VERSION_TEXT(CM_VERSION_PATCH) ", 0, "
    FERRO_VERSION_TEXT(CM_VERSION_MINOR) ", 0, " FERRO_VERSION_TEXT(CM_VERSION_MAJOR) "\n"
    ".text\n");
extern "C" const uint8_t ferro_version_data[14];
#endif

namespace cm::core {
namespace {

constexpr char kModuleName[] = "FIPS";

struct Version {
  uint16_t major, minor, patch, build;
};

Version ModuleVersion() {
#ifdef FERRO_KERNEL_BUILD
  const auto at = [](size_t offset) {
    return static_cast<uint16_t>(ferro_version_data[offset] | ferro_version_data[offset + 1] << 8);
  };
  return {at(12), at(8), at(4), at(0)};
#else
  return {CM_VERSION_MAJOR, CM_VERSION_MINOR, CM_VERSION_PATCH, kVersionBuild};
#endif
}

}  // namespace

CM_RESULT CM_CALL ModuleGetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, uint16_t* build) {
  const Version version = ModuleVersion();
  if (major != nullptr) *major = version.major;
  if (minor != nullptr) *minor = version.minor;
  if (patch != nullptr) *patch = version.patch;
  if (build != nullptr) *build = version.build;
  return CM_OK;
}

CM_RESULT CM_CALL ModuleGetInfo(ModuleInfo* info) {
  if (info == nullptr) return CM_E_INVALID_ARGUMENT;
  const uint32_t size = info->Size;
  if (size < sizeof(ModuleInfo)) return CM_E_BUFFER_TOO_SMALL;
  std::memset(info, 0, size);
  info->Size = size;
  info->ModuleType = CM_MODULE_TYPE;
  info->Name = kModuleName;
  uint16_t major, minor, patch, build;
  ModuleGetVersion(&major, &minor, &patch, &build);
  info->Major = major;
  info->Minor = minor;
  info->Patch = patch;
  info->Build = build;
  return CM_OK;
}

}  // namespace cm::core
