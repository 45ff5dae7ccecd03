// Objects in caller-supplied buffers. A context is laid out as
//
//   [family header][inner objects ...][trailing tag]
//
// The header starts with the header tag ("H" + three-letter family code) and the header
// length; it also records the total size, the address of the first inner object and the
// address of the trailing tag ("F" + the same code). The addresses are absolute, so a context
// copied elsewhere no longer validates. One template serves every tagged family: a family
// describes itself with a header struct like this one:
//
//   struct DigestContextHeader {
//     static constexpr uint32_t kHeaderTag = FourCc("HCDM"), kTrailerTag = FourCc("FCDM");
//     static constexpr uint32_t kStates = StateSet(1, 2, 3);   // omit when there is no state
//     // The total size of a context holding what the header's own words select; 0 for none
//     // (for ContextValidate; a family may run its steps itself instead).
//     static uint32_t ExpectedSize(const DigestContextHeader& header);
//     uint32_t headerTag, headerLength;  ...family fields...
//     uint32_t totalSize; uint32_t state; Inner* inner; uint32_t* trailer;
//   };
//
// and gets size negotiation, validation, sealing and wiping from the functions below.
//
// Every word of a context is caller memory. Validation therefore settles the size first, from
// the family's own table, and then accepts the addresses only where that size puts them:
// nothing outside the context is read, and no address in it is followed before it is known
// to be the one the module wrote.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "ferrolib.h"

namespace cm::core {

constexpr uint32_t FourCc(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(tag[0])) | static_cast<uint32_t>(static_cast<uint8_t>(tag[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(tag[3])) << 24;
}

template <typename... States>
constexpr uint32_t StateSet(States... states) {
  return ((1u << states) | ...);
}

template <typename Header>
concept TaggedHeader = requires(Header h) {
  { Header::kHeaderTag } -> std::convertible_to<uint32_t>;
  { Header::kTrailerTag } -> std::convertible_to<uint32_t>;
  h.headerTag;
  h.headerLength;
  h.totalSize;
  h.inner;
  h.trailer;
};

// A family whose size follows from its header's words alone, for ContextValidate.
template <typename Header>
concept SizedHeader = TaggedHeader<Header> && requires(Header h) {
  { Header::ExpectedSize(h) } -> std::convertible_to<uint32_t>;
};

template <typename Header>
concept HasStateWord = requires(Header h) {
  { Header::kStates } -> std::convertible_to<uint32_t>;
  h.state;
};

// Offset of the object the header's `inner` points at: the header length, unless the family
// places something before it and says so with a static InnerOffset(const Header&).
template <typename Header>
size_t InnerOffset(const Header& header) {
  if constexpr (requires { Header::InnerOffset(header); }) {
    return Header::InnerOffset(header);
  } else {
    return sizeof(Header);
  }
}

// Size negotiation of create and output calls: CM_OK when buffer holds `required` bytes,
// else the required size is written back (when there is somewhere to write it) and
// CM_E_BUFFER_TOO_SMALL returned. A null size pointer is the caller's argument error.
inline CM_RESULT NegotiateSize(const void* buffer, uint32_t* bufferSize, uint32_t required) {
  if (bufferSize == nullptr) return CM_E_INVALID_ARGUMENT;
  if (buffer == nullptr || *bufferSize < required) {
    *bufferSize = required;
    return CM_E_BUFFER_TOO_SMALL;
  }
  return CM_OK;
}

// The header at `handle` when its tag and length are this family's, else null: the first
// step of validation, after which the header's own words may be read.
template <TaggedHeader Header>
[[gnu::always_inline]] inline Header* ContextHeader(void* handle) {
  if (handle == nullptr) return nullptr;
  auto* header = static_cast<Header*>(handle);
  if (header->headerTag != Header::kHeaderTag || header->headerLength != sizeof(Header)) return nullptr;
  return header;
}

// The rest of validation once the family has named the size its header's words select (0 for
// none): the header, or null. Reads only the trailing tag at the end of that size. Both steps
// run on every call into an object and are inlined into it.
template <TaggedHeader Header>
[[gnu::always_inline]] inline Header* ContextCheckLayout(Header* header, uint32_t size) {
  if (size == 0 || header->totalSize != size) return nullptr;
  // The trailer and the inner object lie exactly where the family places them. Holding the
  // pointers to that (rather than anywhere inside the context) keeps a damaged header from
  // steering calls into the middle of an object.
  const auto base = reinterpret_cast<uintptr_t>(header);
  const size_t innerOffset = InnerOffset(*header);
  if (reinterpret_cast<uintptr_t>(header->trailer) != base + size - sizeof(uint32_t) ||
      reinterpret_cast<uintptr_t>(header->inner) != base + innerOffset || innerOffset >= size - sizeof(uint32_t)) {
    return nullptr;
  }
  if (*header->trailer != Header::kTrailerTag) return nullptr;
  if constexpr (HasStateWord<Header>) {
    if (header->state >= 32 || ((Header::kStates >> header->state) & 1u) == 0) return nullptr;
  }
  return header;
}

// The header of a live context of this family at `handle`, or null when the handle fails
// any check. (A family whose size lookup also yields what it checks next runs the two steps
// itself, so the lookup is made once.)
template <SizedHeader Header>
Header* ContextValidate(void* handle) {
  Header* header = ContextHeader<Header>(handle);
  return header != nullptr ? ContextCheckLayout(header, Header::ExpectedSize(*header)) : nullptr;
}

// Start of building a context in `buffer` (already negotiated to `totalSize` bytes): the
// bytes are zeroed and the header is returned, with its tag not yet written, so a failure
// while the inner objects are built leaves no context behind.
template <TaggedHeader Header>
Header* ContextBegin(void* buffer, uint32_t totalSize) {
  std::memset(buffer, 0, totalSize);
  return static_cast<Header*>(buffer);
}

// Address of the inner object at byte `offset` from the start of the context.
template <typename Inner, TaggedHeader Header>
Inner* ContextInner(Header* header, size_t offset = sizeof(Header)) {
  return reinterpret_cast<Inner*>(reinterpret_cast<uint8_t*>(header) + offset);
}

// Completes a context once its inner objects and family fields are in place: the trailing
// tag, the common header fields, and the header tag last.
template <TaggedHeader Header>
void ContextSeal(Header* header, uint32_t totalSize, void* inner) {
  auto* base = reinterpret_cast<uint8_t*>(header);
  auto* trailer = reinterpret_cast<uint32_t*>(base + totalSize - sizeof(uint32_t));
  *trailer = Header::kTrailerTag;
  header->headerLength = sizeof(Header);
  header->totalSize = totalSize;
  header->inner = static_cast<decltype(header->inner)>(inner);
  header->trailer = trailer;
  header->headerTag = Header::kHeaderTag;
}

// A word that binds an address of module memory to the caller memory holding it (key objects
// refer to their numbers this way). A damaged address or seal no longer matches, so the
// address is compared with its seal before it is followed. Against damage, not forgery: a
// caller in the same address space can do anything anyway.
inline uint64_t SealReference(const void* reference, const void* holder) {
  uint64_t x = reinterpret_cast<uintptr_t>(reference) ^ (reinterpret_cast<uintptr_t>(holder) << 17 |
                                                          reinterpret_cast<uintptr_t>(holder) >> 47);
  x ^= 0x9e3779b97f4a7c15u;  // a bijective 64-bit mix (SplitMix64's finaliser)
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// A reference and its check in one word, for records too small to keep an address beside its
// seal (the 16-byte EC key object). The word is a codeword of a 21-bit cyclic code over the
// address bits, XORed with a mix of the holder's address:
//
//   bits 63..21: address >> 4 (user-mode addresses lie below 2^47 and module memory is 16-byte
//                aligned on x86-64, from the heap and from OpenSSL's allocations alike)
//   bits 20..0:  the remainder that makes the word a multiple of x^21 + x^2 + 1
//
// A cyclic code of degree 21 catches every change confined to 21 consecutive bits, so every
// damaged byte (or pair of bytes) is refused for certain; wider damage, and the right word at
// another holder, is refused but for one case in two million. Zero stands for no reference.
namespace detail {
inline constexpr uint64_t kCompactCode = (uint64_t{1} << 21) | (uint64_t{1} << 2) | 1;
inline constexpr int kCompactCheckBits = 21;

constexpr uint64_t CompactRemainder(uint64_t word) {
  for (int bit = 63; bit >= kCompactCheckBits; --bit) {
    if ((word >> bit) & 1) word ^= kCompactCode << (bit - kCompactCheckBits);
  }
  return word;
}

inline uint64_t HolderMask(const void* holder) {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(holder)) ^ 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}
}  // namespace detail

// Whether an address fits the compact word: not null, below 2^47, 16-byte aligned.
inline bool CompactReferenceFits(const void* reference) {
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reference));
  return address != 0 && address < (uint64_t{1} << 47) && address % 16 == 0;
}

// The word for `reference` held at `holder`; the caller has checked CompactReferenceFits.
inline uint64_t SealCompactReference(const void* reference, const void* holder) {
  const uint64_t shifted = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reference)) >> 4 << detail::kCompactCheckBits;
  return (shifted | detail::CompactRemainder(shifted)) ^ detail::HolderMask(holder);
}

// The address sealed in `word` at `holder`, or null when the word is not a codeword there.
inline void* OpenCompactReference(uint64_t word, const void* holder) {
  const uint64_t codeword = word ^ detail::HolderMask(holder);
  if (detail::CompactRemainder(codeword) != 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(codeword >> detail::kCompactCheckBits << 4));
}

// Wipes the whole context, header and tags included; the handle is dead afterwards.
template <TaggedHeader Header>
void ContextWipe(Header* header) {
  SecureZero(header, header->totalSize);
}

}  // namespace cm::core
