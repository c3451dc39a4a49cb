# Reads the package-kind mark of an executable file; the package tests run it on the executables
# inside the built packages (tests/e2e/test_package_contents.py).
if(TARGET rururav_updater)
    add_executable(package_kind_reader ${CMAKE_CURRENT_LIST_DIR}/package_kind_reader.cpp)
    target_link_libraries(package_kind_reader PRIVATE rururav_updater)
    rururav_warnings(package_kind_reader)
endif()
