# Helpers shared by every module's CMakeLists.txt.

# Sources of a module directory: every .cc that is not a test, a main, a
# flavour file or one of a host/runtime pair (NAME.host.cc for programs on
# the host, NAME.zan.cc for programs over the emulation runtime). Globbed so
# that modules grow by adding files.
function(ostrel_module_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER all EXCLUDE REGEX "(_test|_native|_unix|\\.host|\\.zan|/main)\\.cc$")
  list(FILTER all EXCLUDE REGEX "/main_[^/]*\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# ostrel_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [NETNS] [TIMEOUT s])
# Builds one GoogleTest binary and registers it with CTest. NETNS runs the
# whole binary inside a private network namespace with loopback up, so tests
# can bind the system's fixed ports without colliding with anything else.
function(ostrel_gtest)
  cmake_parse_arguments(T "NETNS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels ${T_LABELS})
  if(T_NETNS)
    add_test(NAME ${T_NAME}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:${T_NAME}>)
    list(APPEND labels netns root)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "OSTREL_BIN=${CMAKE_BINARY_DIR}/bin;OSTREL_SOURCE=${CMAKE_SOURCE_DIR}")
  if(labels)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# Registers every test file of a directory: one GoogleTest binary per file.
#   NAME_test.cc              plain test
#   NAME_netns_test.cc        runs in a private network namespace (label netns)
#   NAME_unix_test.cc         links UNIX_LIBS instead of LIBS (flavour tests)
# ostrel_dir_tests(PREFIX p DIR d LIBS ... [UNIX_LIBS ...])
function(ostrel_dir_tests)
  cmake_parse_arguments(T "" "PREFIX;DIR" "LIBS;UNIX_LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(libs ${T_LIBS})
    if(base MATCHES "_unix(_netns)?_test$" AND T_UNIX_LIBS)
      set(libs ${T_UNIX_LIBS})
    endif()
    if(base MATCHES "_netns_test$")
      ostrel_gtest(NAME ${T_PREFIX}_${base} SOURCES ${t} LIBS ${libs} NETNS)
    else()
      ostrel_gtest(NAME ${T_PREFIX}_${base} SOURCES ${t} LIBS ${libs})
    endif()
  endforeach()
endfunction()

# Adds one program from DIR/main.cc (or the given sources).
function(ostrel_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} Threads::Threads)
endfunction()

# ostrel_test_as_user(TEST)
# Registers TEST_as_user: the GoogleTest binary of TEST once more as the
# ordinary user nobody (switched by setpriv, so it needs root), over drive
# roots that this user makes and owns.
function(ostrel_test_as_user test)
  add_test(NAME ${test}_as_user
           COMMAND /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups $<TARGET_FILE:${test}>)
  set_tests_properties(${test}_as_user PROPERTIES TIMEOUT 600 LABELS root
    ENVIRONMENT "OSTREL_BIN=${CMAKE_BINARY_DIR}/bin;OSTREL_SOURCE=${CMAKE_SOURCE_DIR};HOME=/tmp")
endfunction()
