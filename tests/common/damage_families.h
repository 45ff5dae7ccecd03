// The object families as the damage tests see them. Each family describes itself once: its
// variants, how a live object of one is built in a caller's buffer, and its entry points as
// calls on a handle. Two runners use the descriptions: the sweep of tests/host/damage_test.cpp
// tries every single change at every offset of an object and after each calls every entry
// point with fixed arguments and outputs of exactly the size they need; the damage fuzz
// targets (fuzz/damage_fuzz.cpp) interleave input-chosen changes with calls whose arguments the
// input chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrolib.h"

namespace ferro_test {

// Where a call's arguments come from. Each request names the value the sweep passes and the
// range the fuzzer chooses from, so that one description of a call serves both runners.
class Arguments {
 public:
  virtual ~Arguments() = default;
  // An input run: `fixed`, or up to `max` bytes of the fuzzer's input.
  virtual std::vector<uint8_t> Input(const std::vector<uint8_t>& fixed, size_t max) = 0;
  // A length, selector or count: `fixed`, or one in [low, high].
  virtual int64_t Number(int64_t fixed, int64_t low, int64_t high) = 0;
  virtual bool Flag(bool fixed) = 0;
  // A block of exactly `size` bytes for a call to write, kept until the call has returned.
  virtual uint8_t* Output(size_t size) = 0;
  // The address a call is given for `size` bytes at `data`: theirs (null for none), or now and
  // then null while the length stays, which the entry points must refuse rather than follow.
  virtual uint8_t* At(uint8_t* data, size_t size) = 0;
  const uint8_t* At(const std::vector<uint8_t>& run) { return At(const_cast<uint8_t*>(run.data()), run.size()); }
};

class DamageFamily {
 public:
  explicit DamageFamily(const ExportTable& t) : t_(t) {}
  virtual ~DamageFamily() = default;
  DamageFamily(const DamageFamily&) = delete;
  DamageFamily& operator=(const DamageFamily&) = delete;

  virtual size_t Variants() const = 0;
  virtual std::string VariantName(size_t variant) const = 0;
  // Readies `variant` (the generators set the operating mode that decides their form); what
  // follows is about it until Finish. The first answer that was not CM_OK.
  virtual CM_RESULT Prepare(size_t variant) = 0;
  virtual void Finish() {}
  // The object's size, as the create call's size query names it (0 if it names none).
  uint32_t Size() {
    uint32_t size = 0;
    return Create(nullptr, &size, nullptr) == CM_E_BUFFER_TOO_SMALL ? size : 0;
  }
  // Builds a live object in `buffer` (Size() bytes): the first answer that was not CM_OK.
  CM_RESULT Build(uint8_t* buffer, CM_HANDLE* handle) {
    uint32_t size = Size();
    const CM_RESULT r = Create(buffer, &size, handle);
    return r != CM_OK ? r : Ready(*handle);
  }
  // The entry points by name, in the family's order; the last is its destroy.
  virtual const std::vector<const char*>& Calls() const = 0;
  // Calls entry point `call` on `handle`, with `peer` a live object of the same variant.
  virtual CM_RESULT Call(size_t call, CM_HANDLE handle, CM_HANDLE peer, Arguments& a) = 0;
  virtual CM_RESULT Destroy(CM_HANDLE handle) = 0;
  // Whether the changes so far forged a sealed reference: a word that opens at this object to
  // another address than the one it was built with. The seal refuses damage, and random damage
  // passes it with a chance of 2^-21; a chosen value that is a codeword is a forged address,
  // which no check of the caller's memory can tell from a real one.
  virtual bool Forged(const uint8_t* /*object*/, const uint8_t* /*pristine*/) const { return false; }

 protected:
  // The create call of the prepared variant; with a null buffer, its size query.
  virtual CM_RESULT Create(uint8_t* buffer, uint32_t* size, CM_HANDLE* handle) = 0;
  // What a new object does before it is damaged (absorb a partial block, draw once).
  virtual CM_RESULT Ready(CM_HANDLE /*handle*/) { return CM_OK; }

  const ExportTable& t_;
};

// The families, each over the table `t` (which must outlive it).
// Digests of every algorithm, built absorbing a partial block.
std::unique_ptr<DamageFamily> DigestFamily(const ExportTable& t);
// HMAC with every digest it offers, built keyed and absorbing; PBKDF2 runs over it.
std::unique_ptr<DamageFamily> MacFamily(const ExportTable& t);
// AES in every mode and key size, built keyed.
std::unique_ptr<DamageFamily> CipherFamily(const ExportTable& t);
// Every generator variant in the test form (the first half of the variants) and in the
// operational form (scratch area, continuous tests and health tests), built instantiated and
// past their first output. Key generation draws from them too.
std::unique_ptr<DamageFamily> GeneratorFamily(const ExportTable& t);
// RSA key objects of the fixed 1024-bit key (tests/common/test_inputs.h): all eight numbers,
// the public half (n, e) and the private half without the CRT numbers (n, d), built with the
// key's OAEP default. The record's material word is sealed to the record: a damaged word that
// no longer opens leaves the key's numbers beyond any destroy, lost to the damage by design, so
// the objects are built with the leak check paused (tests/common/leak_check.h).
std::unique_ptr<DamageFamily> RsaKeyFamily(const ExportTable& t);
// EC key objects of the fixed key pairs: the pair on each curve (the first half of the
// variants), then the pair's public point alone. Built with the leak check paused, as the RSA
// keys are: once damage has changed or zeroed the sealed reference word, the library key it
// named is lost to the damage (EcKeyDestroy wipes a zeroed word's object and answers CM_OK).
std::unique_ptr<DamageFamily> EcKeyFamily(const ExportTable& t);

}  // namespace ferro_test
