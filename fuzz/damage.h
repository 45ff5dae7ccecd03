// Damaged live objects. A family describes itself as a DamageSubject: its variants, how one is
// built in a buffer, and its entry points as calls on a handle whose arguments come from the
// fuzzer's input. RunDamage builds a live object of an input-chosen variant in an exactly
// sized heap block, then interleaves input-chosen changes to that block (bytes, 32-bit words,
// and 64-bit words set to addresses in the object, in a peer object or in freed memory) with
// calls of the family's entry points, and finally calls every entry point once. Every output
// a call gets is a block of exactly the size the call is told, so AddressSanitizer reports any
// access outside the object and the caller's buffers; every answer must be a result word, and
// the module must stay out of its error state.
//
// The deterministic sweep in tests/host/damage_test.cpp tries every single change at every
// offset; this target finds the combinations and sequences it does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

namespace ferro_fuzz {

class DamageSubject {
 public:
  virtual ~DamageSubject() = default;
  virtual size_t Variants() const = 0;
  // The context size of the variant (its size query).
  virtual uint32_t Size(size_t variant) = 0;
  // Builds a live object of the variant in `buffer` (exactly Size bytes); null on failure.
  virtual CM_HANDLE Build(size_t variant, uint8_t* buffer) = 0;
  virtual size_t Calls() const = 0;
  virtual const char* CallName(size_t call) const = 0;
  // Calls entry point `call` on `handle`, with `peer` a live object of the same variant. The
  // last call is the family's destroy.
  virtual CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE peer, FuzzedDataProvider& in) = 0;
  virtual CM_RESULT Destroy(CM_HANDLE handle) = 0;
  // Whether the changes so far forged a sealed reference: a word that opens at this object to
  // another address than the one it was built with. The seal refuses damage, and random damage
  // passes it with a chance of 2^-21; a chosen value that is a codeword is a forged address,
  // which no check of the caller's memory can tell from a real one. The run stops there.
  virtual bool Forged(const uint8_t* /*object*/, const uint8_t* /*pristine*/) const { return false; }
  // Runs once before building and after the objects are gone (the generators set the
  // operating mode that decides their form here).
  virtual void Prepare(size_t /*variant*/) {}
  virtual void Finish() {}
};

void RunDamage(DamageSubject& subject, const uint8_t* data, size_t size);

}  // namespace ferro_fuzz
