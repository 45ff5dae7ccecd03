# Helpers shared by the subsystem folders.
#
# Module sources are collected from every folder and compiled twice: into ferro_module for the
# deliverables, and into ferro_module_testable (with test-only hooks) for the unit tests.

set_property(GLOBAL PROPERTY FERRO_MODULE_SOURCES "")
set_property(GLOBAL PROPERTY FERRO_UNIT_TESTS "")

# Flags of everything that runs inside the module: nothing but result words crosses the table.
set(FERRO_MODULE_FLAGS -fno-exceptions -fno-rtti)

function(ferro_module_sources)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY FERRO_MODULE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

# ferro_unit_test(NAME sources...): a GoogleTest program against ferro_module_testable,
# registered with CTest (one process per program; under Wine in the Windows build).
function(ferro_unit_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ferro_module_testable ferro_gtest)
  target_compile_definitions(${name} PRIVATE FERRO_TEST_HOOKS
                             FERRO_OPENSSL_SRC="${FERRO_OPENSSL_SRC}")
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY FERRO_UNIT_TESTS ${name})
endfunction()

function(ferro_add_module_library name)
  get_property(sources GLOBAL PROPERTY FERRO_MODULE_SOURCES)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${FERRO_MODULE_FLAGS})
  target_link_libraries(${name} PUBLIC ferro_crypto)
endfunction()

# Creates the module libraries once every folder has added its sources, and links the tests.
function(ferro_finish_module)
  ferro_add_module_library(ferro_module)
  ferro_add_module_library(ferro_module_testable)
  target_compile_definitions(ferro_module_testable PUBLIC FERRO_TEST_HOOKS)
  # Programs that are not one of the frames (unit tests, benchmarks) use the C heap.
  add_library(ferro_crt_memory STATIC ${CMAKE_SOURCE_DIR}/core/module_memory_crt.cpp)
  target_include_directories(ferro_crt_memory PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(ferro_module_testable PUBLIC ferro_crt_memory)
endfunction()
