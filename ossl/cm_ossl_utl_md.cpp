#include "ossl/cm_ossl_utl_md.h"

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstring>

#include "core/bytes.h"
#include "ferrolib.h"

// SHA1_Init and friends are deprecated in OpenSSL 3 but are the block-level interface this
// layer is built on; the warning is silenced here only.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace cm::ossl {
namespace {

// OpenSSL's records keep the bytes buffered in the current block (`num`) and, for SHA-2, the
// digest length its final step writes (`md_len`). Both lie in caller memory and bound what
// update and final write, so each operation first checks them against what the algorithm
// ever holds: a count below the block size and its own digest length.
template <typename Ctx>
bool Plausible(const Ctx& ctx, uint32_t digestSize, uint32_t blockSize) {
  if constexpr (requires { ctx.md_len; }) {
    if (ctx.md_len != digestSize) return false;
  }
  return ctx.num < blockSize;
}

// The records as OpenSSL's SHA*_Init leave them: the initial hash values of FIPS 180-4 and the
// digest length, the rest zero. Copied in as they are, because the Init functions clear the
// record with `rep stos`, which costs more than the rest of a one-block digest's set-up.
constexpr SHA_CTX kSha1Initial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, {}, 0};
constexpr SHA256_CTX kSha224Initial = {
    {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4},
    0, 0, {}, 0, SHA224_DIGEST_LENGTH};
constexpr SHA256_CTX kSha256Initial = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    0, 0, {}, 0, SHA256_DIGEST_LENGTH};
constexpr SHA512_CTX kSha384Initial = {
    {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939, 0x67332667ffc00b31,
     0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4},
    0, 0, {}, 0, SHA384_DIGEST_LENGTH};
constexpr SHA512_CTX kSha512Initial = {
    {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1, 0x510e527fade682d1,
     0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179},
    0, 0, {}, 0, SHA512_DIGEST_LENGTH};

template <typename Ctx, const Ctx& Initial, int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), void (*Transform)(Ctx*, const unsigned char*), uint32_t DigestSize,
          uint32_t BlockSize>
struct OsslDigest {
  static int InitFn(void* state) {
    std::memcpy(state, &Initial, sizeof(Ctx));
    return 1;
  }
  static int UpdateFn(void* state, const void* data, size_t length) {
    auto* ctx = static_cast<Ctx*>(state);
    return Plausible(*ctx, DigestSize, BlockSize) ? Update(ctx, data, length) : 0;
  }
  static int FinalFn(uint8_t* out, void* state) {
    auto* ctx = static_cast<Ctx*>(state);
    const int ok = Plausible(*ctx, DigestSize, BlockSize) ? Final(out, ctx) : 0;
    core::SecureZeroFixed<sizeof(Ctx)>(ctx);
    return ok;
  }

  // The records begin with the chaining words (h0..h4 or h[8]), whose width is that of the
  // bit counters Nl and Nh that follow them; the padding ends in a counter twice that wide.
  using Word = decltype(Ctx::Nl);
  static constexpr size_t kChainingSize = offsetof(Ctx, Nl);
  static constexpr size_t kCounterSize = 2 * sizeof(Word);

  static int AfterBlockFn(uint8_t* out, const void* state, const uint8_t* message, size_t length) {
    const auto* ctx = static_cast<const Ctx*>(state);
    if (!Plausible(*ctx, DigestSize, BlockSize) || ctx->num != 0 || ctx->Nl != Word{BlockSize} * 8 || ctx->Nh != 0 ||
        length > BlockSize - 1 - kCounterSize) {
      return 0;
    }
    Ctx work;  // only its chaining words are used
    std::memcpy(&work, ctx, kChainingSize);
    uint8_t block[BlockSize] = {};
    if (length != 0) std::memcpy(block, message, length);
    block[length] = 0x80;
    core::StoreBigEndian64(block + BlockSize - 8, (uint64_t{BlockSize} + length) * 8);
    Transform(&work, block);
    Word words[kChainingSize / sizeof(Word)];
    std::memcpy(words, &work, kChainingSize);
    for (size_t i = 0; i < DigestSize / sizeof(Word); ++i) {
      if constexpr (sizeof(Word) == 8) {
        core::StoreBigEndian64(out + 8 * i, words[i]);
      } else {
        core::StoreBigEndian32(out + 4 * i, words[i]);
      }
    }
    core::SecureZero(&work, kChainingSize);
    core::SecureZero(words, sizeof(words));
    core::SecureZero(block, sizeof(block));
    return 1;
  }

  static constexpr DigestAlgorithm Describe(uint32_t identifier) {
    return {identifier, DigestSize, BlockSize, sizeof(Ctx), InitFn, UpdateFn, FinalFn, AfterBlockFn};
  }
};

using Sha1 = OsslDigest<SHA_CTX, kSha1Initial, SHA1_Update, SHA1_Final, SHA1_Transform, SHA_DIGEST_LENGTH, SHA_CBLOCK>;
using Sha224 = OsslDigest<SHA256_CTX, kSha224Initial, SHA224_Update, SHA224_Final, SHA256_Transform,
                          SHA224_DIGEST_LENGTH, SHA256_CBLOCK>;
using Sha256 = OsslDigest<SHA256_CTX, kSha256Initial, SHA256_Update, SHA256_Final, SHA256_Transform,
                          SHA256_DIGEST_LENGTH, SHA256_CBLOCK>;
using Sha384 = OsslDigest<SHA512_CTX, kSha384Initial, SHA384_Update, SHA384_Final, SHA512_Transform,
                          SHA384_DIGEST_LENGTH, SHA512_CBLOCK>;
using Sha512 = OsslDigest<SHA512_CTX, kSha512Initial, SHA512_Update, SHA512_Final, SHA512_Transform,
                          SHA512_DIGEST_LENGTH, SHA512_CBLOCK>;

}  // namespace

constinit const DigestAlgorithm kSha1 = Sha1::Describe(NID_sha1);
constinit const DigestAlgorithm kSha224 = Sha224::Describe(NID_sha224);
constinit const DigestAlgorithm kSha256 = Sha256::Describe(NID_sha256);
constinit const DigestAlgorithm kSha384 = Sha384::Describe(NID_sha384);
constinit const DigestAlgorithm kSha512 = Sha512::Describe(NID_sha512);

void DigestRecordBind(DigestStateRecord& record, const DigestAlgorithm* algorithm, void* stateArea) {
  record = {};
  record.algorithm = algorithm;
  record.flags = kStateAreaNotOwned;
  record.stateArea = stateArea;
  record.update = algorithm->update;
}

bool DigestParts(const DigestAlgorithm* algorithm, std::initializer_list<core::ByteSpan> parts, uint8_t* out) {
  alignas(16) uint8_t area[kMaxStateAreaSize];
  if (algorithm == nullptr || algorithm->stateSize > sizeof(area)) return false;
  DigestStateRecord record;
  DigestRecordBind(record, algorithm, area);
  bool ok = CM_digestinit(&record, algorithm) == 1;
  for (const core::ByteSpan& part : parts) {
    ok = ok && (part.empty() || record.update(record.stateArea, part.data(), part.size()) == 1);
  }
  ok = ok && CM_digestfinal(&record, out, nullptr) == 1;
  DigestRecordRelease(record);
  return ok;
}

void DigestRecordRelease(DigestStateRecord& record) {
  if (record.stateArea != nullptr && record.algorithm != nullptr) {
    core::SecureZero(record.stateArea, record.algorithm->stateSize);
  }
  record.flags = kStateAreaNotOwned;
  core::SecureZero(&record, sizeof(record));
}

}  // namespace cm::ossl

using cm::ossl::DigestStateRecord;

int CM_md_ctx_copy(DigestStateRecord* destination, const DigestStateRecord* source) {
  if (destination->stateArea == nullptr || source->algorithm == nullptr) return 0;
  destination->algorithm = source->algorithm;
  destination->update = source->update;
  destination->flags |= cm::ossl::kStateAreaNotOwned;
  std::memcpy(destination->stateArea, source->stateArea, source->algorithm->stateSize);
  return 1;
}
