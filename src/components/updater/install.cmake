# Download verification and installation: minisign signatures and the per-kind installers.
target_sources(rururav_updater PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install.cpp
    ${CMAKE_CURRENT_LIST_DIR}/appimage.cpp)
target_link_libraries(rururav_updater PRIVATE rururav_lib_sodium rururav_lib_archive)
