# Helpers that give every target of ours the same warnings, layout and test wiring.

set(VEMRI_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # With optimisation, g++ 12 reports false positives on Asio's coroutine frames
  # (mismatched-new-delete) and inside std::optional / std::expected / std::string
  # (maybe-uninitialized, array-bounds, stringop-*, and at -O3 restrict on std::string's
  # operator+). The sanitizer build checks the same ground at run time.
  list(APPEND VEMRI_WARNINGS -Wno-mismatched-new-delete -Wno-maybe-uninitialized
       -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# vemri_library(<target> SOURCES <src...> [DEPS <targets...>] [ASIO])
# A static library whose public headers live in ./include. ASIO adds Boost.Asio with its
# precompiled header, for components that use coroutines or sockets.
function(vemri_library target)
  cmake_parse_arguments(ARG "ASIO;INTERFACE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${VEMRI_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(ARG_ASIO)
    vemri_use_asio(${target})
  endif()
endfunction()

# Boost.Asio with C++20 coroutines. Its non-template code is compiled once, in vemri-asio
# (every unit is compiled with BOOST_ASIO_SEPARATE_COMPILATION, top-level CMakeLists.txt), and
# its headers come precompiled: one header for the libraries and one for the tests.
function(vemri_use_asio target)
  vemri_asio_library()
  target_link_libraries(${target} PUBLIC vemri-asio)
  vemri_shared_pch(vemri-asio-pch HEADERS ${VEMRI_ASIO_HEADERS} DEPS vemri-asio)
  target_precompile_headers(${target} REUSE_FROM vemri-asio-pch)
endfunction()

set(VEMRI_ASIO_HEADERS <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# Asio's own sources (boost/asio/impl/src.hpp), for every unit that includes Asio.
function(vemri_asio_library)
  if(TARGET vemri-asio)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/vemri-asio.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <boost/asio/impl/src.hpp>\n")
  add_library(vemri-asio STATIC ${source})
  target_compile_options(vemri-asio PRIVATE ${VEMRI_WARNINGS})
  target_link_libraries(vemri-asio PUBLIC Boost::headers Threads::Threads)
endfunction()

# vemri_shared_pch(<owner> HEADERS <headers...> DEPS <targets...> [OPTIONS <options...>])
# A precompiled header that targets share (REUSE_FROM <owner>): one copy takes some 150 MB and
# several seconds to make. The owner compiles one empty file with the options of the
# targets that reuse it (our warnings, the definitions that DEPS bring, and OPTIONS such as an
# optimisation level). GCC refuses a precompiled header made with other definitions, which
# -Winvalid-pch and -Werror turn into a failed build rather than a slow one; on one made at
# another optimisation level, g++ 12 may even crash.
function(vemri_shared_pch owner)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  if(TARGET ${owner})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${owner}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "")
  add_library(${owner} OBJECT ${source})
  target_compile_options(${owner} PRIVATE ${VEMRI_WARNINGS} ${ARG_OPTIONS})
  target_link_libraries(${owner} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
endfunction()

# The tests' own sources are compiled with -O1 (outside a Debug build): most of their cost is
# the code generated for their coroutines, and optimising it further costs a third more
# processor time. Under the sanitizers they are not optimised at all: optimising instrumented
# code is most of what makes that build cost three times the other, the checks are the same at
# -O0, and the tests' sources then cost a quarter less to compile there. The code under test,
# in the libraries, keeps the build type's optimisation (-O1 under the sanitizers).
if(VEMRI_SANITIZE)
  set(VEMRI_TEST_OPTIMIZATION -O0)
else()
  set(VEMRI_TEST_OPTIMIZATION $<$<NOT:$<CONFIG:Debug>>:-O1>)
endif()

# How CTest shares the processors: scripts/test runs `ctest --parallel` with four slots for each
# processor. A test that computes takes a whole processor; one that mostly waits, on the
# daemon's own timings or on a peer (a fault run, a journey through the real programs, the
# phone simulator), takes one slot, so that several waits overlap rather than each holding a
# processor that does nothing.
set(VEMRI_CTEST_SLOTS 4)

# vemri_test_share(<test> COMPUTES|WAITS [COST <seconds>])
# The slots a test takes (above); COST, how long it is expected to take, makes CTest start the
# longest first, before it has timed them itself.
function(vemri_test_share test kind)
  cmake_parse_arguments(ARG "" "COST" "" ${ARGN})
  if(kind STREQUAL "COMPUTES")
    set(slots ${VEMRI_CTEST_SLOTS})
  elseif(kind STREQUAL "WAITS")
    set(slots 1)
  else()
    message(FATAL_ERROR "vemri_test_share(${test}): COMPUTES or WAITS, not ${kind}")
  endif()
  set_tests_properties(${test} PROPERTIES PROCESSORS ${slots})
  if(ARG_COST)
    set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# vemri_test_program(<target> [ASIO])
# What every program of the tests has: our warnings, the tests' optimisation, GoogleTest, and
# GoogleTest's header precompiled (it costs a second in every unit), with Asio's under ASIO.
function(vemri_test_program target)
  cmake_parse_arguments(ARG "ASIO" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${VEMRI_WARNINGS} ${VEMRI_TEST_OPTIMIZATION})
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main)
  if(ARG_ASIO)
    vemri_asio_library()
    target_link_libraries(${target} PRIVATE vemri-asio)
    vemri_shared_pch(vemri-test-asio-pch HEADERS <gtest/gtest.h> ${VEMRI_ASIO_HEADERS}
                     DEPS vemri-asio GTest::gmock GTest::gtest_main
                     OPTIONS ${VEMRI_TEST_OPTIMIZATION})
    target_precompile_headers(${target} REUSE_FROM vemri-test-asio-pch)
  else()
    vemri_shared_pch(vemri-test-pch HEADERS <gtest/gtest.h> DEPS GTest::gmock GTest::gtest_main
                     OPTIONS ${VEMRI_TEST_OPTIMIZATION})
    target_precompile_headers(${target} REUSE_FROM vemri-test-pch)
  endif()
endfunction()

# vemri_test(<name> SOURCES <src...> [DEPS <targets...>] [LABELS <labels...>] [ASIO] [WAITS]
#            [TIMEOUT <seconds>] [INCLUDES <private include dirs...>]
#            [ENVIRONMENT <NAME=value...>])
# One GoogleTest executable registered with CTest as one test called <name>; nothing where
# GoogleTest is not installed (VEMRI_TESTS off). WAITS: it mostly waits (vemri_test_share).
function(vemri_test name)
  if(NOT VEMRI_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO;WAITS" "TIMEOUT" "SOURCES;DEPS;LABELS;INCLUDES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_ASIO)
    vemri_test_program(${name} ASIO)
  else()
    vemri_test_program(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(environment VEMRI_SOURCE_DIR=${PROJECT_SOURCE_DIR} VEMRI_BINARY_DIR=${PROJECT_BINARY_DIR}
                  ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${environment}")
  if(ARG_WAITS)
    vemri_test_share(${name} WAITS)
  else()
    vemri_test_share(${name} COMPUTES)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
