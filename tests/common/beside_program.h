// Files the build puts beside the Windows test programs (the libraries, the driver).
#pragma once

#include <windows.h>

#include <string>

namespace ferro_test {

inline std::wstring BesideThisProgram(const wchar_t* file) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, length);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

}  // namespace ferro_test
