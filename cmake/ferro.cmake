# Helpers shared by the subsystem folders.
#
# Every module folder is one layer: one static library, ferro_<folder>, that names the folders
# it builds on. Each is built twice, as ferro_<folder> for the deliverables and as
# ferro_<folder>_testable (with test-only hooks, over the testable layers below) for the unit
# tests. The declared graph is written to layers.txt, and a test holds the sources to it.

set_property(GLOBAL PROPERTY FERRO_LAYERS "")

# Flags of everything that runs inside the module: nothing but result words crosses the table.
# In the Windows images every function and datum gets its own section, so that the link keeps
# only what the module reaches.
set(FERRO_MODULE_FLAGS -fno-exceptions -fno-rtti)
if(WIN32)
  list(APPEND FERRO_MODULE_FLAGS -ffunction-sections -fdata-sections)
endif()

# ferro_module_layer(<folder> SOURCES files... [DEPENDS folders...] [LIBRARIES targets...])
function(ferro_module_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEPENDS;LIBRARIES")
  foreach(suffix "" "_testable")
    set(target ferro_${folder}${suffix})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${FERRO_MODULE_FLAGS})
    target_link_libraries(${target} PUBLIC ferro_contract ${ARG_LIBRARIES})
    foreach(dependency IN LISTS ARG_DEPENDS)
      target_link_libraries(${target} PUBLIC ferro_${dependency}${suffix})
    endforeach()
    if(suffix)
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
# layer, registered with CTest (one process per program; under Wine in the Windows build).
function(ferro_unit_test name folder)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ferro_${folder}_testable ferro_gtest)
  target_compile_definitions(${name} PRIVATE FERRO_OPENSSL_SRC="${FERRO_OPENSSL_SRC}")
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# Writes the declared layer graph (one "folder: dependencies" line each) for the layer check.
function(ferro_write_layers)
  get_property(layers GLOBAL PROPERTY FERRO_LAYERS)
  list(JOIN layers "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}\n")
endfunction()
