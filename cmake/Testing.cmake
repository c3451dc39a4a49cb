find_package(GTest REQUIRED)
include(GoogleTest)

# rururav_unit_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, its cases registered
# with CTest one by one.
function(rururav_unit_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    rururav_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# End-to-end tests that skip (every case skipped, or the script skipped as a whole) end with status
# 77 (tests/support/skips.py), which CTest shows as skipped, not passed; the cases they skipped,
# with the reasons, go to test-skips/<test>.jsonl in the build tree, where scripts/test lists them.
set(RURURAV_SKIP_STATUS 77)

# Each end-to-end test run by run_isolated or run_wayland gets a network namespace of its own where
# `unshare -n` works (root, or unprivileged user namespaces), so tests whose server listens on the
# fixed bridge port run side by side. Where it does not (or RURURAV_SHARED_NETWORK is set), those
# tests take the lock `port9876` and run one at a time.
if(NOT DEFINED RURURAV_PRIVATE_NETWORK)
    set(private_network OFF)
    if("$ENV{RURURAV_SHARED_NETWORK}" STREQUAL "")
        execute_process(COMMAND unshare -n true RESULT_VARIABLE unshare_status
                        OUTPUT_QUIET ERROR_QUIET)
        if(unshare_status EQUAL 0)
            set(private_network ON)
        endif()
    endif()
    set(RURURAV_PRIVATE_NETWORK ${private_network} CACHE BOOL
        "End-to-end tests run in network namespaces of their own (found at the first configure)")
endif()

# rururav_e2e_test(<name> <python test file> [TIMEOUT s] [PORT9876] [SERIAL] [SCREEN WxHxD]
#                  [WRAPPER w | DIRECT] [COST s] [LABELS ...] [ENV VAR=value ...]):
# an end-to-end test of the real binaries, each run on its own Xvfb display and private session
# bus. PORT9876 marks tests whose bridge server listens on the fixed bridge port: without private
# network namespaces those never run at the same time. SCREEN sets the Xvfb screen (1920x1080x24
# by default). WRAPPER names another runner in tests/e2e than run_isolated (run_wayland for a
# Wayland desktop); DIRECT runs the script as it is, with no display, bus or network of its own
# (tests of files and package tools, or that fetch from the network). COST gives the test's usual
# length in seconds, so that a fresh build directory (which has no measured times yet) starts the
# long tests first instead of leaving one of them to run alone at the end. LABELS adds labels to
# `e2e`, ENV adds variables to the test's environment.
function(rururav_e2e_test name script)
    cmake_parse_arguments(ARG "PORT9876;SERIAL;DIRECT" "TIMEOUT;SCREEN;WRAPPER;COST"
                          "LABELS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_SCREEN)
        set(ARG_SCREEN 1920x1080x24)
    endif()
    if(NOT ARG_WRAPPER)
        set(ARG_WRAPPER run_isolated)
    endif()
    if(ARG_DIRECT)
        add_test(NAME e2e.${name} COMMAND python3 ${script})
    else()
        add_test(NAME e2e.${name}
            COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/${ARG_WRAPPER} ${script})
    endif()
    set(environment RURURAV_BUILD_DIR=${CMAKE_BINARY_DIR} RURURAV_SOURCE_DIR=${CMAKE_SOURCE_DIR}
        PYTHONDONTWRITEBYTECODE=1 RURURAV_SCREEN=${ARG_SCREEN}
        RURURAV_SKIP_REPORT=${CMAKE_BINARY_DIR}/test-skips/e2e.${name}.jsonl
        RURURAV_TEST_TIMEOUT=${ARG_TIMEOUT} ${ARG_ENV})
    set(labels e2e ${ARG_LABELS})
    set_tests_properties(e2e.${name} PROPERTIES
        LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
        SKIP_RETURN_CODE ${RURURAV_SKIP_STATUS} ENVIRONMENT "${environment}")
    if(ARG_COST)
        set_tests_properties(e2e.${name} PROPERTIES COST ${ARG_COST})
    endif()
    if(ARG_PORT9876 AND NOT RURURAV_PRIVATE_NETWORK)
        set_tests_properties(e2e.${name} PROPERTIES RESOURCE_LOCK port9876)
    endif()
    # SERIAL: the test runs with nothing beside it (its tray registrations have been seen to go
    # missing when other tests load the machine).
    if(ARG_SERIAL)
        set_tests_properties(e2e.${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()
