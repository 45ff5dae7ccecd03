#include "tests/host/residue.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/module_memory.h"

namespace ferro_test {
namespace {

// Single-threaded by design: one swept call at a time.
bool g_recording = false;
std::vector<std::vector<uint8_t>> g_freed;

// Each block carries its size in front, so that a free can copy what the block holds.
constexpr size_t kHeader = 16;

size_t& SizeOf(void* block) { return *reinterpret_cast<size_t*>(static_cast<uint8_t*>(block) - kHeader); }

void Release(void* block) {
  if (block == nullptr) return;
  if (g_recording) {
    const auto* bytes = static_cast<const uint8_t*>(block);
    g_freed.emplace_back(bytes, bytes + SizeOf(block));
  }
  std::free(static_cast<uint8_t*>(block) - kHeader);
}

// The call's own stack: large enough for any call of the module, mapped once.
constexpr size_t kStackBytes = 1 << 20;
constexpr uint8_t kPaint = 0x5a;
uint8_t* g_stack = nullptr;
ucontext_t g_caller, g_callee;
const std::function<void()>* g_call = nullptr;

void Trampoline() { (*g_call)(); }

// The first 33 primes, as the sieve numbers its table; its first word (r mod 2, r is odd) is
// never written, so the search starts at the second.
constexpr uint16_t kSievePrimes[] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29,  31,  37,  41,  43,  47,  53,
                                     59, 61, 67, 71, 73, 79, 83, 89, 97, 101, 103, 107, 109, 113, 127, 131, 137};
constexpr size_t kSieveWords = std::size(kSievePrimes);
constexpr uint64_t kMaxSieveDelta = 1 << 20;  // far beyond any gap to the next prime at these sizes

uint16_t ModSmall(const std::vector<uint8_t>& bigEndian, uint16_t m) {
  uint32_t r = 0;
  for (uint8_t b : bigEndian) r = (r * 256 + b) % m;
  return static_cast<uint16_t>(r);
}

}  // namespace

Residue RunSwept(const std::function<void()>& call) {
  if (g_stack == nullptr) {
    void* mapping = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    g_stack = static_cast<uint8_t*>(mapping);
  }
  std::memset(g_stack, kPaint, kStackBytes);
  getcontext(&g_callee);
  g_callee.uc_stack.ss_sp = g_stack;
  g_callee.uc_stack.ss_size = kStackBytes;
  g_callee.uc_link = &g_caller;
  makecontext(&g_callee, Trampoline, 0);
  g_call = &call;
  g_freed.clear();
  g_recording = true;
  swapcontext(&g_caller, &g_callee);
  g_recording = false;
  Residue residue;
  residue.stack.assign(g_stack, g_stack + kStackBytes);
  residue.freedBlocks = std::move(g_freed);
  g_freed.clear();
  return residue;
}

void Secrets::Add(const std::string& name, std::vector<uint8_t> bytes) {
  if (bytes.size() >= 8) named_.push_back({name, std::move(bytes)});
}

void Secrets::AddNumber(const std::string& name, const std::vector<uint8_t>& bigEndian) {
  Add(name, bigEndian);
  const std::vector<uint8_t> littleEndian(bigEndian.rbegin(), bigEndian.rend());
  Add(name + " (limbs)", littleEndian);
  // OpenSSL's AVX-512 IFMA exponentiation (the CRT path of 2048-, 3072- and 4096-bit RSA keys on
  // processors that have it) works on 52-bit digits, one to a 64-bit word.
  std::vector<uint8_t> digits;
  for (size_t bit = 0; bit < 8 * littleEndian.size(); bit += 52) {
    uint64_t digit = 0;
    for (size_t i = 0; i < 52 && bit + i < 8 * littleEndian.size(); ++i) {
      digit |= uint64_t{(littleEndian[(bit + i) / 8] >> ((bit + i) % 8)) & 1u} << i;
    }
    for (int i = 0; i < 8; ++i) digits.push_back(static_cast<uint8_t>(digit >> (8 * i)));
  }
  Add(name + " (52-bit digits)", digits);
}

void Secrets::AddSieveOf(const std::string& name, const std::vector<uint8_t>& primeBigEndian) {
  Sieve sieve{name, {}};
  for (uint16_t m : kSievePrimes) sieve.primeResidues.push_back(ModSmall(primeBigEndian, m));
  sieves_.push_back(std::move(sieve));
}

void Secrets::Search(const std::string& where, const std::vector<uint8_t>& memory, std::vector<std::string>& found) const {
  std::unordered_multimap<uint64_t, size_t> windows;
  for (size_t i = 0; i < named_.size(); ++i) {
    const std::vector<uint8_t>& bytes = named_[i].bytes;
    for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      // A run of one byte value is no trace of a secret (memory is full of zeros).
      if (word != 0x0101010101010101ull * (word & 0xff)) windows.emplace(word, i);
    }
  }
  std::vector<size_t> firstAt(named_.size(), SIZE_MAX);
  for (size_t at = 0; at + 8 <= memory.size(); ++at) {
    uint64_t word;
    std::memcpy(&word, memory.data() + at, 8);
    auto [begin, end] = windows.equal_range(word);
    for (auto it = begin; it != end; ++it) firstAt[it->second] = std::min(firstAt[it->second], at);
  }
  for (size_t i = 0; i < named_.size(); ++i) {
    if (firstAt[i] != SIZE_MAX) found.push_back(named_[i].name + " in " + where + " at " + std::to_string(firstAt[i]));
  }

  // A sieve table of r = prime - delta: word i is r mod kSievePrimes[i]. Words 1 to 8 fix delta
  // modulo 3 * 5 * ... * 23 (Chinese remainders); the other 24 confirm it.
  for (const Sieve& sieve : sieves_) {
    for (size_t at = 0; at + 2 * kSieveWords <= memory.size(); at += 2) {
      uint16_t words[kSieveWords];
      std::memcpy(words, memory.data() + at, sizeof words);
      bool small = true;
      for (size_t i = 1; i < kSieveWords && small; ++i) small = words[i] < kSievePrimes[i];
      if (!small) continue;
      uint64_t delta = 0, modulus = 1;
      for (size_t i = 1; i <= 8; ++i) {
        const uint16_t m = kSievePrimes[i];
        const uint64_t want = (sieve.primeResidues[i] + m - words[i]) % m;
        while (delta % m != want) delta += modulus;
        modulus *= m;
      }
      bool match = delta <= kMaxSieveDelta;
      for (size_t i = 9; i < kSieveWords && match; ++i) {
        match = (words[i] + delta) % kSievePrimes[i] == sieve.primeResidues[i];
      }
      if (match) {
        found.push_back(sieve.name + " in " + where + " at " + std::to_string(at));
        break;
      }
    }
  }
}

std::vector<std::string> Secrets::FindIn(const Residue& residue) const {
  std::vector<std::string> found;
  Search("the stack", residue.stack, found);
  for (size_t i = 0; i < residue.freedBlocks.size(); ++i) {
    Search("freed block " + std::to_string(i) + " (" + std::to_string(residue.freedBlocks[i].size()) + " bytes)",
           residue.freedBlocks[i], found);
  }
  return found;
}

}  // namespace ferro_test

// The module's working memory for this program (in place of the C-heap seam of the other host
// programs): the C heap, with every freed block copied while a swept call runs.
namespace cm::core {

void* AllocateModuleMemory(size_t size) {
  auto* block = static_cast<uint8_t*>(std::calloc(1, ferro_test::kHeader + (size == 0 ? 1 : size)));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  return block + ferro_test::kHeader;
}

// Moves the block, so that the old one is freed (and copied) as every other block is.
void* ReallocateModuleMemory(void* block, size_t size) {
  if (block == nullptr) return AllocateModuleMemory(size);
  void* moved = AllocateModuleMemory(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, ferro_test::SizeOf(block)));
  ferro_test::Release(block);
  return moved;
}

void FreeModuleMemory(void* block) { ferro_test::Release(block); }
void* AllocateImageMemory(size_t size) { return AllocateModuleMemory(size); }
void FreeImageMemory(void* block) { FreeModuleMemory(block); }

}  // namespace cm::core
