# Helpers shared by the subsystem folders.
#
# Every module folder is one layer: one static library, ferro_<folder>, that names the folders
# it builds on. Each is built twice, as ferro_<folder> for the deliverables and as
# ferro_<folder>_testable (with test-only hooks, over the testable layers below) for the unit
# tests; the Windows build adds ferro_<folder>_kernel for the driver (FERRO_KERNEL_BUILD, over
# the kernel's libcrypto), except for layers marked USER_MODE_ONLY. The declared graph is
# written to layers.txt, and a test holds the sources to it.

set_property(GLOBAL PROPERTY FERRO_LAYERS "")

# Flags of everything that runs inside the module: nothing but result words crosses the table.
# In the Windows images every function and datum gets its own section, so that the link keeps
# only what the module reaches.
set(FERRO_MODULE_FLAGS -fno-exceptions -fno-rtti)
if(WIN32)
  list(APPEND FERRO_MODULE_FLAGS -ffunction-sections -fdata-sections)
endif()
# Inside the driver: no thread-safe statics (they would need the C runtime's guard functions;
# the driver's statics are set up before the device exists), and the stack protector, whose
# guard is the driver's security cookie (kernel/stack_check.cpp).
set(FERRO_KERNEL_FLAGS ${FERRO_MODULE_FLAGS} -fno-threadsafe-statics -fstack-protector-strong)

# What ships carries no debug sections and no symbol table: objcopy moves them to <image>.debug
# beside the image, which a debug link names (debuggers find them there; dist/ stages both).
function(ferro_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# ferro_module_layer(<folder> [USER_MODE_ONLY] SOURCES files... [DEPENDS folders...]
#                    [LIBRARIES targets...])
function(ferro_module_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "USER_MODE_ONLY" "" "SOURCES;DEPENDS;LIBRARIES")
  set(variants "" "_testable")
  if(WIN32 AND NOT ARG_USER_MODE_ONLY)
    list(APPEND variants "_kernel")
  endif()
  foreach(suffix IN LISTS variants)
    set(target ferro_${folder}${suffix})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    set(libraries ${ARG_LIBRARIES})
    if(suffix STREQUAL "_kernel")
      target_compile_options(${target} PRIVATE ${FERRO_KERNEL_FLAGS})
      target_compile_definitions(${target} PUBLIC FERRO_KERNEL_BUILD)
      list(TRANSFORM libraries REPLACE "^ferro_crypto$" ferro_crypto_kernel)
    else()
      target_compile_options(${target} PRIVATE ${FERRO_MODULE_FLAGS})
    endif()
    target_link_libraries(${target} PUBLIC ferro_contract ${libraries})
    foreach(dependency IN LISTS ARG_DEPENDS)
      # A kernel layer includes the user-mode-only layers' headers but never links them.
      if(TARGET ferro_${dependency}${suffix})
        target_link_libraries(${target} PUBLIC ferro_${dependency}${suffix})
      endif()
    endforeach()
    if(suffix STREQUAL "_testable")
      target_compile_definitions(${target} PUBLIC FERRO_TEST_HOOKS)
    endif()
  endforeach()
  ferro_record_layer(${folder} DEPENDS ${ARG_DEPENDS})
endfunction()

# Records the layers a folder builds on (module layers do this themselves; frames call it).
function(ferro_record_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "DEPENDS")
  list(JOIN ARG_DEPENDS " " dependencies)
  set_property(GLOBAL APPEND PROPERTY FERRO_LAYERS "${folder}: ${dependencies}")
endfunction()

# ferro_unit_test(NAME FOLDER sources...): a GoogleTest program against the folder's testable
# layer, registered with CTest (one process per program; under Wine in the Windows build). The
# tests call the entry points through the user-mode table (tests/common/user_mode_table.h), so
# the table layer is linked too.
function(ferro_unit_test name folder)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ferro_${folder}_testable ferro_table_testable ferro_gtest)
  target_compile_definitions(${name} PRIVATE FERRO_OPENSSL_SRC="${FERRO_OPENSSL_SRC}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# Writes the declared layer graph (one "folder: dependencies" line each) for the layer check.
function(ferro_write_layers)
  get_property(layers GLOBAL PROPERTY FERRO_LAYERS)
  list(JOIN layers "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
endfunction()
