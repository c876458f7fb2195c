# tolv_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>])
# A GoogleTest executable linked against the shared system libraries, registered with CTest
# under the label of its directory.
include(GoogleTest)

# Test code is compiled for build speed in the optimised build types: the test files are most
# of a build, and the heaviest take 2.5 times as long at -O2 -g as at -Og -g1 (line tables
# still name the failing line). The code under test keeps the build type's own flags.
function(tolv_test_code_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>"
                         "$<$<CONFIG:Release,MinSizeRel>:-Og>")
endfunction()

function(tolv_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tolv_flags tolv_system_libs GTest::gmock
                        GTest::gtest_main)
  # g++ 12 at -O3 reports a false -Wrestrict inside std::string concatenation (char_traits
  # memcpy with impossible sizes), which tests use freely to build names and expected texts.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a unit of several test files, all but the first are included files to g++, which then
    # warns that a header template (a cache's coroutine frame) holds a test's local lambda.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  tolv_test_code_flags(${name})
  # Test files are compiled four to a unit: each repeats the same heavy includes and template
  # instances (coroutines, gtest, the layers under test), and batching halves their compile time.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
