# libFuzzer targets (the fuzz preset, clang). The module layers are built with coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer (FERRO_FUZZ in the root
# CMakeLists.txt); each target links libFuzzer's driver.
#
# ferro_fuzz_target(<name> sources...) adds one target over the testable layers, registers
# the replay of its seed corpus fuzz/corpus/<name>/ (at least one input) as a test (label
# "fuzz", run by ./ferro test) and lists it in fuzz_targets.txt, from which ./ferro fuzz runs
# every target.

add_custom_target(ferro_fuzzers)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")

function(ferro_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ferro_fuzz_support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(ferro_fuzzers ${name})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} needs a seed corpus in fuzz/corpus/${name}/")
  endif()
  # Every corpus input once, then stop: a regression test, not a fuzzing run.
  add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${corpus})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${name}\n")
endfunction()
