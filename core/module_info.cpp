#include "core/module_info.h"

#include <cstring>

#include "core/build_config.h"

namespace cm::core {
namespace {

constexpr char kModuleName[] = "FIPS";

}  // namespace

CM_RESULT CM_CALL ModuleGetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, uint16_t* build) {
  if (major != nullptr) *major = CM_VERSION_MAJOR;
  if (minor != nullptr) *minor = CM_VERSION_MINOR;
  if (patch != nullptr) *patch = CM_VERSION_PATCH;
  if (build != nullptr) *build = kVersionBuild;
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
