// The self-test catalogue: one identifier and name for each known-answer vector and
// direction, for the integrity test and for each occasion of the generator health test.
//
// Nothing in the module consults it: the known-answer tables carry the identifiers they need.
// It exists in the images that carry it (ferrolib.dll and the driver) and nowhere else:
// ferrolib2.dll holds neither the table nor one of its names. It therefore lives in a library
// of its own, ferro_selftest_catalogue, which only those images link, and it has a C name the
// link step keeps with -Wl,--undefined=ferro_self_test_catalogue under --gc-sections.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cm::selftest {

struct SelfTestCatalogueEntry {
  uint64_t identifier;  // 0x01 to 0x73, in table order
  const char* name;     // NUL-terminated ASCII
};

inline constexpr size_t kSelfTestCatalogueSize = 115;

}  // namespace cm::selftest

extern "C" const cm::selftest::SelfTestCatalogueEntry ferro_self_test_catalogue[cm::selftest::kSelfTestCatalogueSize];
