// OpenSSL's own memory: its allocations go through the module's working memory (core's seam),
// and what it keeps for the life of the process can be released.
#pragma once

namespace cm::ossl {

// Routes OpenSSL's own allocations through the module's working memory. Runs at start-up before
// anything else touches OpenSSL; returns false if OpenSSL has already allocated.
bool ModuleRouteLibraryMemory();

// Frees what OpenSSL keeps for the life of the process (its default context, created on first
// use). For the driver, whose image goes away at unload without a process ending: called once,
// as the image is about to go; OpenSSL cannot be used afterwards.
void ModuleReleaseLibrary();

}  // namespace cm::ossl
