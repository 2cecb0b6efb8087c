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
# A static library whose public headers live in ./include. ASIO adds Boost.Asio with a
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

# Boost.Asio with C++20 coroutines. Its headers are heavy, so targets that use them share one
# precompiled header: a copy per target would cost a few hundred megabytes each.
function(vemri_use_asio target)
  target_link_libraries(${target} PUBLIC Boost::headers Threads::Threads)
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  vemri_asio_pch_target()
  target_precompile_headers(${target} REUSE_FROM vemri-asio-pch)
endfunction()

# The target that owns the shared Asio header; it compiles one empty file with the same
# options as every target of ours, so its precompiled header is valid for all of them.
function(vemri_asio_pch_target)
  if(TARGET vemri-asio-pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/vemri-asio-pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "")
  add_library(vemri-asio-pch OBJECT ${source})
  target_compile_options(vemri-asio-pch PRIVATE ${VEMRI_WARNINGS})
  target_compile_definitions(vemri-asio-pch PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(vemri-asio-pch PRIVATE Boost::headers Threads::Threads)
  target_precompile_headers(vemri-asio-pch PRIVATE <boost/asio.hpp>
                            <boost/asio/experimental/awaitable_operators.hpp>)
endfunction()

# vemri_test(<name> SOURCES <src...> [DEPS <targets...>] [LABELS <labels...>] [ASIO]
#            [TIMEOUT <seconds>] [INCLUDES <private include dirs...>]
#            [ENVIRONMENT <NAME=value...>])
# One GoogleTest executable registered with CTest as one test called <name>; nothing where
# GoogleTest is not installed (VEMRI_TESTS off).
function(vemri_test name)
  if(NOT VEMRI_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO" "TIMEOUT" "SOURCES;DEPS;LABELS;INCLUDES;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEMRI_WARNINGS})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_ASIO)
    vemri_use_asio(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(environment VEMRI_SOURCE_DIR=${PROJECT_SOURCE_DIR} VEMRI_BINARY_DIR=${PROJECT_BINARY_DIR}
                  ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${environment}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
