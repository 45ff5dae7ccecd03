// Digests against OpenSSL: every algorithm, SHA-3 included, over an input-chosen message fed
// in input-chosen pieces, after an optional false start that a reset discards. The digest must
// be OpenSSL's, and a finished object must refuse further input and a second final.
#include <openssl/evp.h>

#include <iterator>

#include "fuzz/fuzz_support.h"

namespace {

using namespace ferro_fuzz;

struct Algorithm {
  int32_t family, bits;
  const char* name;
};
constexpr Algorithm kAlgorithms[] = {
    {CM_DIGEST_FAMILY_SHA1, 160, "SHA1"},     {CM_DIGEST_FAMILY_SHA2, 224, "SHA224"},
    {CM_DIGEST_FAMILY_SHA2, 256, "SHA256"},   {CM_DIGEST_FAMILY_SHA2, 384, "SHA384"},
    {CM_DIGEST_FAMILY_SHA2, 512, "SHA512"},   {CM_DIGEST_FAMILY_SHA3, 224, "SHA3-224"},
    {CM_DIGEST_FAMILY_SHA3, 256, "SHA3-256"}, {CM_DIGEST_FAMILY_SHA3, 384, "SHA3-384"},
    {CM_DIGEST_FAMILY_SHA3, 512, "SHA3-512"},
};

Bytes Reference(const Algorithm& algorithm, const Bytes& message) {
  static EVP_MD* digests[std::size(kAlgorithms)] = {};
  EVP_MD*& md = digests[&algorithm - kAlgorithms];
  if (md == nullptr) md = EVP_MD_fetch(nullptr, algorithm.name, nullptr);
  Bytes out(EVP_MD_get_size(md));
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), out.data(), &length, md, nullptr) != 1) Fail("EVP_Digest failed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ExportTable& t = Table();
  FuzzedDataProvider in(data, size);
  const Algorithm& algorithm = kAlgorithms[in.ConsumeIntegralInRange<size_t>(0, std::size(kAlgorithms) - 1)];
  const Bytes falseStart = in.ConsumeBool() ? TakeUpTo(in, 300) : Bytes();
  const Bytes message = TakeUpTo(in, 4096);
  const std::vector<size_t> pieces = Split(in, message.size(), 16);

  ferro_test::Digest digest(t, algorithm.family, algorithm.bits);
  Check(digest.query(), "DigestCreate");
  if (!digest.ok()) Fail("DigestCreate failed");
  const CM_HANDLE handle = digest.handle();
  if (!falseStart.empty()) {
    Check(t.DigestUpdate(handle, falseStart.data(), Len(falseStart)), "DigestUpdate");
    if (t.DigestReset(handle) != CM_OK) Fail("DigestReset of an absorbing object failed");
  }
  size_t at = 0;
  for (const size_t piece : pieces) {
    // Each piece in a block of its own, so a read past its end is caught.
    const Bytes part(message.begin() + at, message.begin() + at + piece);
    const CM_RESULT r = t.DigestUpdate(handle, Ptr(part), Len(part));
    if (r != (piece == 0 ? CM_S_FALSE : CM_OK)) Fail("DigestUpdate of %zu bytes answered 0x%08x", piece, r);
    at += piece;
  }
  Bytes value(algorithm.bits / 8);
  if (t.DigestFinal(handle, value.data(), static_cast<int32_t>(value.size())) != CM_OK) Fail("DigestFinal failed");
  ExpectEqual(value, Reference(algorithm, message), algorithm.name);
  if (t.DigestFinal(handle, value.data(), static_cast<int32_t>(value.size())) != CM_E_INVALID_STATE ||
      t.DigestUpdate(handle, "x", 1) != CM_E_INVALID_STATE) {
    Fail("a finished digest object took more");
  }
  Check(digest.Destroy(), "DigestDestroy");
  return 0;
}
