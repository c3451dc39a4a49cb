# Download verification and installation: minisign signatures and the per-kind installers.
target_sources(rururav_updater PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/blake2b.cpp
    ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install.cpp
    ${CMAKE_CURRENT_LIST_DIR}/appimage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_version.cpp)
# The package hash runs over the whole download, and -O3 makes it about 6 % faster than -O2 in
# Release-with-debug-info builds (Release builds are -O3 throughout; Debug stays -O0).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/blake2b.cpp PROPERTIES
    COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3>)
target_link_libraries(rururav_updater PUBLIC rururav_lib_sodium PRIVATE rururav_lib_archive)
