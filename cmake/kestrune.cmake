# Project-wide policy: warnings, sanitizers and the test helpers.

add_library(kestrune_warnings INTERFACE)
target_compile_options(kestrune_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${KESTRUNE_WERROR}>:-Werror>)

if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=${KESTRUNE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRUNE_SANITIZE})
  if(KESTRUNE_SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model std::atomic_thread_fence. Asio's reference counts release
    # with fetch_sub and acquire with such a fence, so a handler freed on one thread after its
    # count dropped on another reads as a race. Without std::atomic Asio counts with
    # acquire-release read-modify-writes, which ThreadSanitizer sees.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  endif()
endif()

# Asio and Beast are compiled once, in quorvel_common and kestrune_core, not in every file.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

# kestrune_library(name root [folder...]): a static library from every .cpp of root (or, when
# folders are given, of those folders below root); root is its include root, so includes name
# the folder ("model/alert_row.hpp").
function(kestrune_library name root)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs .)
  endif()
  set(sources "")
  foreach(dir ${dirs})
    file(GLOB found CONFIGURE_DEPENDS ${root}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PRIVATE kestrune_warnings)
endfunction()

# kestrune_tests(dir label libs...): one test program, `<label>_tests`, of every dir/*_test.cpp,
# built by `test_programs`; CTest runs each of its tests on its own, with the label. One program per suite keeps the links
# and the test discovery to three.
function(kestrune_tests dir label)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  set(name ${label}_tests)
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main kestrune_warnings)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_BINARY="$<TARGET_FILE:kestrune>"
    KESTRUNE_FEED_BINARY="$<TARGET_FILE:kestrune-feed>"
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(test_programs ${name})
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 30)
endfunction()
