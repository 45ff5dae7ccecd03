// The libraries' start-up in process attach: read the library's own file and run the power-up
// tests over it; only when they pass may the load succeed.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ferrolib.h"

namespace cm::usermode {

using PowerUpFunction = CM_RESULT (*)(uint8_t* image, uint32_t length);

// The full path of `module`'s file in module memory (the caller frees it), read with
// capacities of 260 * 2^k characters up to the first above 0x2000000.
CM_RESULT GetOwnModulePath(HMODULE module, wchar_t** path);

// Reads the whole file into `buffer` (length: capacity in, file size out); a null or small
// buffer gets the size and CM_E_BUFFER_TOO_SMALL.
CM_RESULT ReadWholeFile(const wchar_t* path, uint8_t* buffer, uint32_t* length);

// Own path, own file, the power-up tests over its bytes, then normal operation.
CM_RESULT LibraryAttach(HMODULE module, PowerUpFunction powerUp);

}  // namespace cm::usermode
