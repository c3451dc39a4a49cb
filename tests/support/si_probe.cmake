# The stand-in application of the single-instance tests (tests/e2e/test_single_instance.py).
pkg_check_modules(SI_PROBE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(nlohmann_json REQUIRED)
add_executable(si_probe ${CMAKE_CURRENT_LIST_DIR}/si_probe.cpp)
target_link_libraries(si_probe PRIVATE rururav_single_instance PkgConfig::SI_PROBE_GIO nlohmann_json::nlohmann_json)
rururav_warnings(si_probe)
