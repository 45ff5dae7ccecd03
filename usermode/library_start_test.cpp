// The start-up path: the library's own path and file, and what LibraryAttach does with the
// power-up result (here the test program's own file stands in for the library's).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/module_memory.h"
#include "core/module_state.h"
#include "usermode/library_start.h"

namespace cm::usermode {
namespace {

// Module state is reset around each test so the mode LibraryAttach sets does not carry into other
// tests.
class LibraryStartTest : public ::testing::Test {
 protected:
  void SetUp() override { core::testing::ResetModuleState(); }
  void TearDown() override { core::testing::ResetModuleState(); }
};

// Creates a uniquely named file in the temp directory holding `content`; the calls' failures are
// not checked, and empty content leaves the file empty.
std::wstring TempFile(const std::vector<uint8_t>& content) {
  wchar_t dir[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  GetTempFileNameW(dir, L"fer", 0, path);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (!content.empty()) WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  return path;
}

TEST_F(LibraryStartTest, ReadWholeFile) {
  std::vector<uint8_t> content(5000);
  // Byte i holds i*13 mod 256, e.g. index 20 holds 4, so shifted or reordered bytes would not
  // match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13);
  const std::wstring path = TempFile(content);
  uint32_t length = 0;
  EXPECT_EQ(ReadWholeFile(path.c_str(), nullptr, &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5000u);
  std::vector<uint8_t> buffer(5000);
  // One byte short of the file is still too small.
  length = 4999;
  EXPECT_EQ(ReadWholeFile(path.c_str(), buffer.data(), &length), CM_E_BUFFER_TOO_SMALL);
  length = 5000;
  EXPECT_EQ(ReadWholeFile(path.c_str(), buffer.data(), &length), CM_OK);
  EXPECT_EQ(buffer, content);
  DeleteFileW(path.c_str());
  // Once the file is deleted the open fails, giving CM_E_FAILED.
  EXPECT_EQ(ReadWholeFile(path.c_str(), nullptr, &length), CM_E_FAILED);
}

TEST_F(LibraryStartTest, OwnPath) {
  wchar_t* path = nullptr;
  // A null module means the test program's own executable, in both this call and the one below.
  ASSERT_EQ(GetOwnModulePath(nullptr, &path), CM_OK);
  wchar_t expected[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, expected, MAX_PATH * 4);
  EXPECT_EQ(std::wstring(path), std::wstring(expected, n));
  core::FreeModuleMemory(path);
}

// The power-up tests see exactly the file's bytes; their failure is the result, and only
// success moves the module to normal operation.
TEST_F(LibraryStartTest, PowerUpResultDecidesTheLoad) {
  // Static so the lambda captures nothing and converts to the plain function pointer LibraryAttach
  // takes.
  static std::vector<uint8_t> seen;
  static CM_RESULT answer;
  const auto powerUp = [](uint8_t* image, uint32_t length) {
    seen.assign(image, image + length);
    return answer;
  };
  answer = CM_E_MISMATCH;
  EXPECT_EQ(LibraryAttach(nullptr, powerUp), CM_E_MISMATCH);
  // A failed power-up leaves the module in test mode.
  EXPECT_EQ(core::ModuleGetOperatingMode(), CM_MODE_TEST);
  wchar_t own[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
  uint32_t length = 0;
  ASSERT_EQ(ReadWholeFile(own, nullptr, &length), CM_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(seen.size(), length);
  // Executable images begin with "MZ", so the first byte seen is 'M'.
  EXPECT_EQ(seen[0], 'M');
  answer = CM_OK;
  EXPECT_EQ(LibraryAttach(nullptr, powerUp), CM_OK);
  EXPECT_EQ(core::ModuleGetOperatingMode(), CM_MODE_OPERATIONAL);
  // Success changes the mode only; LibraryAttach does not initialise the module.
  EXPECT_FALSE(core::ModuleIsInitialized());
}

}  // namespace
}  // namespace cm::usermode
