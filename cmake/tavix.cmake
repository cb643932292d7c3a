# Helpers that keep every folder's CMakeLists.txt to a few lines.

# tavix_library(<name> DEPS <targets...>): a static library of every .cpp in the current folder.
function(tavix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources} ${ARG_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavix_tests(<name> LABEL <label> SOURCES <files...> DEPS <targets...>): one gtest executable whose
# tests CTest discovers, all carrying the label.
function(tavix_tests name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavix_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tavix_folder_tests(<folder-name> DEPS <targets...>): the tests of one tests/ folder, split by file name:
# *_test.cpp are unit tests, *_itest.cpp integration tests (real threads, sockets, files).
function(tavix_folder_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB integ CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
  tavix_tests(${name}_unit LABEL unit SOURCES ${unit} DEPS ${ARG_DEPS})
  tavix_tests(${name}_integration LABEL integration SOURCES ${integ} DEPS ${ARG_DEPS} TIMEOUT 300)
endfunction()
