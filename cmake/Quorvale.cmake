# Helpers shared by the subsystem folders.

# qv_library(<name> [DEPS <lib>...])
# Builds every .cpp of the calling folder, except files named main*.cpp, into
# the static library qv_<name>. Headers are included as "<folder>/<File>.h".
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main[^/]*\\.cpp$")
  add_library(qv_${name} STATIC ${sources})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC Threads::Threads ${ARG_DEPS})
endfunction()

# qv_test_folder(<folder> [THREADED] [DEPS <lib>...])
# One test program per tests/ folder, from every .cpp in it; each test case is
# run by ctest as its own process, with TZ=UTC unless the test sets a zone.
# THREADED gives every test case of the folder the ctest label "threaded":
# the tsan test preset (and so CI) runs exactly those under ThreadSanitizer.
function(qv_test_folder folder)
  cmake_parse_arguments(ARG "THREADED" "" "DEPS" ${ARGN})
  set(labels "")
  if(ARG_THREADED)
    set(labels LABELS threaded)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qv_testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TZ=UTC" ENVIRONMENT_MODIFICATION "QV_BUILD_DIR=set:${CMAKE_BINARY_DIR}" ${labels}
    DISCOVERY_TIMEOUT 60)
endfunction()
