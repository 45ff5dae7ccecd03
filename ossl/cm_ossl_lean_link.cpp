// What the shipped images cut out of libcrypto. A static libcrypto keeps everything a kept function
// refers to, and a few of its functions refer to whole subsystems the module never runs: the
// images link with -Wl,--wrap for each symbol below (ferro_lean_link in ossl/CMakeLists.txt), so
// libcrypto's references reach these definitions instead of the subtree. Each answers as a
// refusal that its callers already handle, never as a success that did something. The unit tests,
// fuzzers and benchmarks link libcrypto whole and do not use this unit.
//
// Edge cut                        What it pulled in                  Why the module never needs it
// openssl_add_all_ciphers_int     every EVP cipher (AES-GCM/OCB/CCM,  the module calls the AES block
//                                 ARIA, Camellia, DES, ChaCha, ...)   and mode routines directly and
// openssl_add_all_digests_int     every EVP digest                    never looks an algorithm up by
//                                                                     name; the name tables stay
//                                                                     empty, so such a look-up finds
//                                                                     nothing
// ossl_err_load_crypto_strings    the text of every error reason      the module reports result words
//                                                                     and never reads the error queue
// ossl_config_int                 configuration files and modules     the module reads no settings
//                                                                     (libcrypto is built without
//                                                                     automatic configuration)
// EC_GFp_nistz256_method          the P-256 assembly and its 150 KiB  no curve the module offers is
//                                 table                               P-256; a P-256 group cannot be
//                                                                     made
#include <cstddef>

extern "C" {

// OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS / _DIGESTS): nothing is registered.
void __wrap_openssl_add_all_ciphers_int() {}
void __wrap_openssl_add_all_digests_int() {}

// OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS) fails.
int __wrap_ossl_err_load_crypto_strings() { return 0; }

// OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG) fails.
int __wrap_ossl_config_int(const void*) { return 0; }

// EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1) fails: no method, no group.
const void* __wrap_EC_GFp_nistz256_method() { return nullptr; }

}  // extern "C"
