/*
 * Starts the module once behind the shared table and turns broken contract promises into aborting
 * findings: an answer outside the known result words, a module left in its error state, or a byte
 * that differs from a reference. Table must come before any entry point is used, since processor
 * detection and ModuleInitialize run only on its first call. AllowRsa sets the allocation mode
 * once and keeps the outcome. Split draws its cut points from the same provider the targets read,
 * so the cuts depend on where in the input it is called.
 */
#include "fuzz/fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/module_state.h"
#include "ossl/cm_ossl_cpu.h"

namespace ferro_fuzz {
namespace {

// The words Check accepts; an answer equal to none of them is reported as a finding.
constexpr CM_RESULT kResultWords[] = {
    CM_OK,
    CM_S_FALSE,
    CM_E_UNEXPECTED,
    CM_E_OUT_OF_MEMORY,
    CM_E_NOT_SUPPORTED,
    CM_E_NOT_IMPLEMENTED,
    CM_E_BUFFER_TOO_SMALL,
    CM_E_ACCESS_DENIED,
    CM_E_INVALID_ARGUMENT,
    CM_E_MISMATCH,
    CM_E_FAILED,
    CM_E_NOT_FOUND,
    CM_E_INVALID_SIGNATURE,
    CM_E_OVERFLOW,
    CM_E_DATA_TOO_LONG,
    CM_E_INVALID_STATE,
    CM_E_NOT_INITIALIZED,
    CM_E_RESOURCES_RESTRICTED,
    CM_E_MODULE_ERROR,
    CM_E_ENTROPY_REPEATED,
    CM_E_REQUEST_TOO_LARGE,
    CM_E_ENTROPY_TOO_SHORT,
    CM_E_ENTROPY_TOO_LONG,
    CM_E_NONCE_TOO_SHORT,
    CM_E_NONCE_TOO_LONG,
    CM_E_PERSONALIZATION_TOO_LONG,
    CM_E_ADDITIONAL_INPUT_TOO_LONG,
    CM_E_RESEED_REQUIRED,
};

}  // namespace

const ExportTable& Table() {
  // The lambda runs once, on the first call, as the language does for function-local statics, so
  // processor detection precedes ModuleInitialize and later calls only return the table.
  static const bool started = [] {
    // As the libraries' start-up does, before any client can call.
    cm::ossl::ModuleDetectProcessor();
    if (ferro_test::Table().ModuleInitialize() != CM_OK) Fail("the module does not initialise");
    return true;
  }();
  (void)started;
  return ferro_test::Table();
}

void AllowRsa() {
  // Evaluated once: a refusal is remembered, and every later call fails again without retrying the
  // attribute.
  static const bool allowed = Table().ModuleSetAttribute(CM_ATTR_ALLOCATION_MODE, CM_ALLOC_PAGEABLE) == CM_OK;
  if (!allowed) Fail("the RSA allocation mode cannot be set");
}

void Fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("\nferro fuzz finding: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

void Check(CM_RESULT result, const char* call) {
  bool known = false;
  for (const CM_RESULT word : kResultWords) known = known || word == result;
  if (!known) Fail("%s answered 0x%08x, which is no result word", call, static_cast<uint32_t>(result));
  // This runs even for a known word, so a normal-looking answer that still stopped the module is a
  // finding.
  if (cm::core::ModuleIsInErrorState()) Fail("%s took the module into its error state", call);
}

void ExpectEqual(const uint8_t* ours, const uint8_t* reference, size_t length, const char* what) {
  for (size_t i = 0; i < length; ++i) {
    // Stops at the first differing byte and reports its index; a length of 0 compares nothing and
    // passes.
    if (ours[i] != reference[i]) Fail("%s: byte %zu of %zu differs from OpenSSL", what, i, length);
  }
}

std::vector<size_t> Split(FuzzedDataProvider& in, size_t length, size_t maxParts, size_t granularity) {
  std::vector<size_t> parts;
  size_t left = length;
  // Each extra part costs one true bool from the input, and one slot is held back for the
  // remainder, so at most maxParts lengths come out; an exhausted provider answers false and ends
  // the loop.
  while (left != 0 && parts.size() + 1 < maxParts && in.ConsumeBool()) {
    size_t part = in.ConsumeIntegralInRange<size_t>(0, left);
    // Rounding down keeps each drawn part a multiple of granularity: left 100, drawn 37,
    // granularity 16 gives 32 and leaves 68. A part may be zero.
    part -= part % granularity;
    parts.push_back(part);
    left -= part;
  }
  // The remainder comes last and need not be a multiple of granularity; a length of 0 gives the
  // single part 0.
  parts.push_back(left);
  return parts;
}

}  // namespace ferro_fuzz
