// Processor detection through OpenSSL's processor-identification routine.
#include "ossl/cm_ossl_cpu.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>

// Internal to libcrypto (no public header): its one-time set-up, the CPUID probe and the
// capability vector that every OpenSSL code path consults.
extern "C" void OPENSSL_cpuid_setup(void);
extern "C" uint64_t OPENSSL_ia32_cpuid(unsigned int* capabilityWords);
extern "C" unsigned int OPENSSL_ia32cap_P[10];

namespace cm::ossl {
namespace {

// Not yet, under way on one thread, done. A program without a frame may first ask on several
// threads at once; only one probes, and the others wait for its words.
enum Detection : int { kNotDetected, kDetecting, kDetected };
std::atomic<int> g_detection{kNotDetected};
uint32_t g_capability[2];
std::atomic<bool> g_aesInstructions{false};
std::atomic<bool> g_bmi1AndBmi2{false};
std::atomic<bool> g_vaes256{false};
std::atomic<bool> g_vaes512{false};
std::atomic<bool> g_avx512vl{false};

constexpr uint32_t kCapabilityWord0Forced = 1u << 10;  // set by OpenSSL's own set-up as well

#ifdef FERRO_KERNEL_BUILD
// A driver may use XMM state without saving anything, but the kernel keeps no other state of
// its threads for it (KeSaveExtendedProcessorState would): the kernel build hides from OpenSSL
// every extension that writes YMM, ZMM, opmask, tile or extended-register state, which includes
// every VEX- or EVEX-encoded instruction (a VEX form on XMM clears the upper half). SSE, AES-NI,
// PCLMULQDQ, SHA-NI, BMI and ADX stay.
constexpr uint32_t kKernelHidden[10] = {
    0,                                                 // CPUID.1:EDX
    1u << 11 | 1u << 12 | 1u << 28 | 1u << 29,         // CPUID.1:ECX: XOP, FMA, AVX, F16C
    1u << 5 | 1u << 16 | 1u << 17 | 1u << 21 | 1u << 26 | 1u << 27 | 1u << 28 | 1u << 30 |
        1u << 31,                                      // CPUID.7:EBX: AVX2, AVX-512 F DQ IFMA PF ER CD BW VL
    1u << 1 | 1u << 6 | 1u << 9 | 1u << 10 | 1u << 11 | 1u << 12 |
        1u << 14,                                      // CPUID.7:ECX: AVX-512 VBMI VBMI2, VAES, VPCLMULQDQ,
                                                       // AVX-512 VNNI BITALG VPOPCNTDQ
    1u << 2 | 1u << 3 | 1u << 8 | 1u << 22 | 1u << 23 | 1u << 24 |
        1u << 25,                                      // CPUID.7:EDX: AVX-512 4VNNIW 4FMAPS VP2INTERSECT
                                                       // FP16, AMX BF16 TILE INT8
    ~0u, ~0u, ~0u, ~0u, ~0u,                           // leaves 7.1 and 0x24: SHA512, SM3, SM4 (VEX),
                                                       // AVX-VNNI, AVX-IFMA, AVX10, APX
};
static_assert(std::size(kKernelHidden) == std::size(OPENSSL_ia32cap_P));
#endif
constexpr int kAesNiBit = 57;                           // ECX bit 25 of CPUID leaf 1
constexpr uint32_t kBmi1AndBmi2 = 1u << 3 | 1u << 8;    // word 2: EBX of CPUID leaf 7
constexpr uint32_t kAvx2 = 1u << 5;                     // word 2
constexpr uint32_t kAvx512F = 1u << 16;                 // word 2
constexpr uint32_t kAvx512Vl = 1u << 31;                // word 2
constexpr uint32_t kVaes = 1u << 9;                     // word 3: ECX of CPUID leaf 7

}  // namespace

CM_RESULT ModuleDetectProcessor() {
  int state = g_detection.load(std::memory_order_acquire);
  if (state == kDetected) return CM_OK;
  if (state != kNotDetected || !g_detection.compare_exchange_strong(state, kDetecting, std::memory_order_acquire)) {
    while (g_detection.load(std::memory_order_acquire) != kDetected) __builtin_ia32_pause();
    return CM_OK;
  }
  // OpenSSL's one-time set-up honours the OPENSSL_ia32cap environment variable. Let it run
  // now, so that it cannot run later, and then overwrite its words with what the processor
  // itself reports.
  OPENSSL_cpuid_setup();
  // The probe rewrites only the words of the CPUID leaves the processor has; clear every word
  // so that none keeps a value the environment put there.
  std::memset(OPENSSL_ia32cap_P, 0, sizeof(OPENSSL_ia32cap_P));
  const uint64_t vector = OPENSSL_ia32_cpuid(OPENSSL_ia32cap_P);
  g_capability[0] = static_cast<uint32_t>(vector) | kCapabilityWord0Forced;
  g_capability[1] = static_cast<uint32_t>(vector >> 32);
#ifdef FERRO_KERNEL_BUILD
  for (size_t i = 0; i < std::size(kKernelHidden); ++i) OPENSSL_ia32cap_P[i] &= ~kKernelHidden[i];
  g_capability[0] &= ~kKernelHidden[0];
  g_capability[1] &= ~kKernelHidden[1];
#endif
  OPENSSL_ia32cap_P[0] = g_capability[0];
  OPENSSL_ia32cap_P[1] = g_capability[1];
  g_aesInstructions.store(((vector >> kAesNiBit) & 1) != 0, std::memory_order_relaxed);
  g_bmi1AndBmi2.store((OPENSSL_ia32cap_P[2] & kBmi1AndBmi2) == kBmi1AndBmi2, std::memory_order_relaxed);
  const bool vaes = ((vector >> kAesNiBit) & 1) != 0 && (OPENSSL_ia32cap_P[3] & kVaes) != 0;
  const bool vaes256 = vaes && (OPENSSL_ia32cap_P[2] & kAvx2) != 0;
  g_vaes256.store(vaes256, std::memory_order_relaxed);
  g_vaes512.store(vaes256 && (OPENSSL_ia32cap_P[2] & kAvx512F) != 0, std::memory_order_relaxed);
  g_avx512vl.store((OPENSSL_ia32cap_P[2] & (kAvx512F | kAvx512Vl)) == (kAvx512F | kAvx512Vl), std::memory_order_relaxed);
  g_detection.store(kDetected, std::memory_order_release);
  return CM_OK;
}

bool ModuleHasAesInstructions() {
  ModuleDetectProcessor();
  return g_aesInstructions.load(std::memory_order_relaxed);
}
bool ModuleHasVaes256() {
  ModuleDetectProcessor();
  return g_vaes256.load(std::memory_order_relaxed);
}
bool ModuleHasVaes512() {
  ModuleDetectProcessor();
  return g_vaes512.load(std::memory_order_relaxed);
}
bool ModuleHasBmi1AndBmi2() {
  ModuleDetectProcessor();
  return g_bmi1AndBmi2.load(std::memory_order_relaxed);
}
bool ModuleHasAvx512Vl() {
  ModuleDetectProcessor();
  return g_avx512vl.load(std::memory_order_relaxed);
}

}  // namespace cm::ossl
