/*
 * Installs three adapters as OpenSSL's allocation hooks, so each allocation, resize and free the
 * library makes lands in the module's working memory; releasing runs OpenSSL's process-wide
 * cleanup.
 */
#include "ossl/cm_ossl_memory.h"

#include <openssl/crypto.h>

#include "core/module_memory.h"

namespace cm::ossl {
namespace {

void* LibraryAllocate(size_t size, const char*, int) { return core::AllocateModuleMemory(size); }
void* LibraryReallocate(void* block, size_t size, const char*, int) { return core::ReallocateModuleMemory(block, size); }
void LibraryFree(void* block, const char*, int) { core::FreeModuleMemory(block); }

}  // namespace

bool ModuleRouteLibraryMemory() {
  // OpenSSL accepts new memory functions only before its first allocation, and returns 0
  // afterwards.
  return CRYPTO_set_mem_functions(LibraryAllocate, LibraryReallocate, LibraryFree) == 1;
}

void ModuleReleaseLibrary() { OPENSSL_cleanup(); }

}  // namespace cm::ossl
