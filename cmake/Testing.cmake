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

# rururav_e2e_test(<name> <python test file> [TIMEOUT s] [PORT9876] [SCREEN WxHxD] [WRAPPER w]):
# an end-to-end test of the real binaries, each run on its own Xvfb display and private session
# bus. PORT9876 marks tests whose bridge server listens on the fixed bridge port: those never run at
# the same time. SCREEN sets the Xvfb screen (1920x1080x24 by default). WRAPPER names another
# runner in tests/e2e than run_isolated (run_wayland for a Wayland desktop). COST gives the test's
# usual length in seconds, so that a fresh build directory (which has no measured times yet) starts
# the long tests first instead of leaving one of them to run alone at the end.
function(rururav_e2e_test name script)
    cmake_parse_arguments(ARG "PORT9876;SERIAL" "TIMEOUT;SCREEN;WRAPPER;COST" "" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_SCREEN)
        set(ARG_SCREEN 1920x1080x24)
    endif()
    if(NOT ARG_WRAPPER)
        set(ARG_WRAPPER run_isolated)
    endif()
    add_test(NAME e2e.${name}
        COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/${ARG_WRAPPER} ${script})
    set_tests_properties(e2e.${name} PROPERTIES
        LABELS e2e TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "RURURAV_BUILD_DIR=${CMAKE_BINARY_DIR};RURURAV_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;RURURAV_SCREEN=${ARG_SCREEN}")
    if(ARG_COST)
        set_tests_properties(e2e.${name} PROPERTIES COST ${ARG_COST})
    endif()
    if(ARG_PORT9876)
        set_tests_properties(e2e.${name} PROPERTIES RESOURCE_LOCK port9876)
    endif()
    # SERIAL: the test runs with nothing beside it (its tray registrations have been seen to go
    # missing when other tests load the machine).
    if(ARG_SERIAL)
        set_tests_properties(e2e.${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()
