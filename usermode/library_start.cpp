/*
 * Finds the library's own file, reads it whole into module memory and hands the bytes to the
 * power-up function, entering operational mode only when that succeeds. GetOwnModulePath grows its
 * buffer until the path fits. ReadWholeFile is called twice, first with no buffer to learn the
 * size, then into a buffer of that size. The path is freed on every route once obtained, and the
 * file handle closes when File goes out of scope.
 */
#include "usermode/library_start.h"

#include "core/module_memory.h"
#include "core/module_state.h"

namespace cm::usermode {
namespace {

constexpr DWORD kFirstCapacity = 260;         // MAX_PATH
// 260 doubled 17 times is 34078720, the first capacity above 33554432; a path still truncated
// there ends in CM_E_UNEXPECTED.
constexpr DWORD kLargestCapacity = 0x2000000;  // the last capacity tried is the first above it

// A file handle closed on every path.
class File {
 public:
  // Read-only, shared for reading; a failed open leaves INVALID_HANDLE_VALUE, which callers test
  // and the destructor skips.
  explicit File(const wchar_t* path)
      : handle_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~File() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

CM_RESULT GetOwnModulePath(HMODULE module, wchar_t** path) {
  DWORD capacity = kFirstCapacity;
  auto* buffer = static_cast<wchar_t*>(core::AllocateModuleMemory(capacity * sizeof(wchar_t)));
  for (;;) {
    if (buffer == nullptr) return CM_E_OUT_OF_MEMORY;
    const DWORD n = GetModuleFileNameW(module, buffer, capacity);
    // A count below the capacity means the path and its terminator fit; a count equal to it means
    // truncation, so the capacity doubles.
    if (n < capacity) {
      if (buffer[n] != L'\0') break;
      *path = buffer;
      return CM_OK;
    }
    if (n != capacity || capacity > kLargestCapacity) break;
    capacity *= 2;
    // The new room comes back zeroed, as every block of module memory does.
    auto* grown = static_cast<wchar_t*>(core::ReallocateModuleMemory(buffer, capacity * sizeof(wchar_t)));
    // On failed growth the old block is freed here and the null check at the loop's top returns
    // CM_E_OUT_OF_MEMORY, so no block is left behind.
    if (grown == nullptr) core::FreeModuleMemory(buffer);
    buffer = grown;
  }
  core::FreeModuleMemory(buffer);
  return CM_E_UNEXPECTED;
}

CM_RESULT ReadWholeFile(const wchar_t* path, uint8_t* buffer, uint32_t* length) {
  File file(path);
  if (file.handle() == INVALID_HANDLE_VALUE) return CM_E_FAILED;
  // Moving to the end yields the size; this comes before the buffer checks so a null buffer still
  // learns it.
  const DWORD size = SetFilePointer(file.handle(), 0, nullptr, FILE_END);
  if (size == INVALID_SET_FILE_POINTER) return CM_E_FAILED;
  if (buffer == nullptr || *length < size) {
    *length = size;
    return CM_E_BUFFER_TOO_SMALL;
  }
  if (SetFilePointer(file.handle(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return CM_E_FAILED;
  DWORD read = 0;
  if (!ReadFile(file.handle(), buffer, size, &read, nullptr)) return CM_E_FAILED;
  if (read < size) return CM_E_UNEXPECTED;
  *length = size;
  return CM_OK;
}

CM_RESULT LibraryAttach(HMODULE module, PowerUpFunction powerUp) {
  wchar_t* path = nullptr;
  if (const CM_RESULT r = GetOwnModulePath(module, &path); r != CM_OK) return r;
  uint32_t length = 0;
  // The sizing call must answer CM_E_BUFFER_TOO_SMALL; any other result, CM_OK included, is
  // unexpected, and an empty file fails.
  CM_RESULT result = ReadWholeFile(path, nullptr, &length);
  if (result != CM_E_BUFFER_TOO_SMALL) {
    result = CM_E_UNEXPECTED;
  } else if (length == 0) {
    result = CM_E_FAILED;
  } else {
    core::ModuleBuffer image(length);
    result = image.data() == nullptr ? CM_E_OUT_OF_MEMORY : ReadWholeFile(path, image.data(), &length);
    // The power-up function runs only on a fully read image, and its result becomes this
    // function's.
    if (result >= 0) result = powerUp(image.data(), length);
  }
  core::FreeModuleMemory(path);
  if (result < 0) return result;
  core::ModuleEnterOperationalMode();
  return CM_OK;
}

}  // namespace cm::usermode
