// The integrity digest over the real ferrolib.dll (from dist/, when a Windows build has staged
// it) against OpenSSL's HMAC-SHA-256 over the same runs of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/module_memory.h"
#include "integrity/integrity_record.h"
#include "integrity/integrity_test.h"
#include "integrity/pe_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The file is read once into a function-local static; when it cannot be opened the stream yields
// no bytes and the result is empty.
const Bytes& LibraryFile() {
  static const Bytes file = [] {
    std::ifstream in(FERRO_SOURCE_DIR "/dist/bin/ferrolib.dll", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return file;
}

void FerroIntegrityDigest(benchmark::State& state) {
  // A copy of the file bytes, so what DigestImage writes into the image never reaches the shared
  // static.
  Bytes image = LibraryFile();
  if (image.empty()) return state.SkipWithError("no dist/bin/ferrolib.dll: run ./ferro build first");
  uint8_t value[32];
  // Zeroing the import thunks is idempotent, so the same buffer serves every iteration.
  for (auto _ : state) {
    cm::integrity::DigestImage(image.data(), static_cast<uint32_t>(image.size()), cm::integrity::ModuleIntegrityKey(),
                               value);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

void OpensslIntegrityDigest(benchmark::State& state) {
  Bytes image = LibraryFile();
  if (image.empty()) return state.SkipWithError("no dist/bin/ferrolib.dll: run ./ferro build first");
  cm::integrity::PeImageView view{};
  // The section table decides which bytes the OpenSSL side feeds to HMAC.
  cm::integrity::ParsePeImage(image.data(), static_cast<uint32_t>(image.size()), &view);
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // in file order, as the module digests them
  for (uint16_t i = 0; i < view.SectionCount(); ++i) {
    const cm::integrity::PeSectionHeader& s = view.sections[i];
    // Only bytes inside both the raw data and the virtual size are taken, e.g. raw 0x600 and
    // virtual 0x5A4 give 0x5A4 bytes; excluded and empty sections are left out.
    const uint32_t run = std::min(s.sizeOfRawData, s.virtualSize);
    if (!cm::integrity::IsExcludedSection(&s) && run != 0) runs.emplace_back(s.pointerToRawData, run);
  }
  // Pairs sort by offset first, which puts the runs in file order.
  std::sort(runs.begin(), runs.end());
  const cm::core::ByteSpan key = cm::integrity::ModuleIntegrityKey();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  uint8_t value[32];
  for (auto _ : state) {
    size_t length = 0;
    // Key and digest are set on every init, so each iteration starts a fresh MAC.
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    for (const auto& [offset, size] : runs) EVP_MAC_update(ctx, image.data() + offset, size);
    EVP_MAC_final(ctx, value, &length, sizeof(value));
    benchmark::DoNotOptimize(value);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // Both sides count the whole file, not only the digested runs, so their byte rates stay
  // comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

// Both sides in milliseconds; the driver pairs them by the name before the slash.
BENCHMARK(FerroIntegrityDigest)->Name("integrity_digest_ferrolib.dll/ferro")->Unit(benchmark::kMillisecond);
BENCHMARK(OpensslIntegrityDigest)->Name("integrity_digest_ferrolib.dll/openssl")->Unit(benchmark::kMillisecond);

}  // namespace
