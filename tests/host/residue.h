// What a call leaves behind in memory it no longer owns. A program that links residue.cpp
// supplies the module's memory seam itself (core/module_memory.h, the C heap as on the host):
// every block the module or its libcrypto frees is copied as it stands at the free. RunSwept
// runs a call on a stack of its own, painted beforehand; what the call leaves there and in the
// blocks it freed is the residue, searched afterwards for the call's secrets in every form they
// take in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferro_test {

struct Residue {
  std::vector<uint8_t> stack;                     // the call's stack after it returned
  std::vector<std::vector<uint8_t>> freedBlocks;  // every block freed during the call
};

// Runs `call` on a painted stack of its own and keeps what it leaves.
Residue RunSwept(const std::function<void()>& call);

// Named byte strings to look for. Each is found by any 8 consecutive bytes of it, so a partial
// copy (one limb, half a key) counts as a copy.
class Secrets {
 public:
  void Add(const std::string& name, std::vector<uint8_t> bytes);
  // A big number given big-endian: also as the library's little-endian limbs and as the 52-bit
  // digits of its AVX-512 IFMA code.
  void AddNumber(const std::string& name, const std::vector<uint8_t>& bigEndian);
  // The sieve's table of r mod 2, 3, 5, ... (16-bit words) for an r a little below `prime`.
  void AddSieveOf(const std::string& name, const std::vector<uint8_t>& primeBigEndian);

  // "name in stack at 1234" or "name in freed block 7 (64 bytes) at 0" for each copy found.
  std::vector<std::string> FindIn(const Residue& residue) const;

 private:
  struct Named {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  struct Sieve {
    std::string name;
    std::vector<uint16_t> primeResidues;  // prime mod the small primes
  };
  void Search(const std::string& where, const std::vector<uint8_t>& memory, std::vector<std::string>& found) const;
  std::vector<Named> named_;
  std::vector<Sieve> sieves_;
};

}  // namespace ferro_test
