# Reads the version record of a program file the way the updater does; the AppImage runtime tests
# (tests/e2e/test_appimage_runtime.py) run it on images stamped by make-image.
if(TARGET rururav_updater)
    add_executable(program_version_reader ${CMAKE_CURRENT_LIST_DIR}/program_version_reader.cpp)
    target_link_libraries(program_version_reader PRIVATE rururav_updater)
    rururav_warnings(program_version_reader)
endif()
