# Server supervision: data paths and launch settings, the output log, the readiness probe with the
# failure page, and the server child slot. Built as a library of its own that rururav_app links
# publicly, so its unit tests link only this part and not the desktop shell.
add_library(rururav_supervision STATIC
    ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/urlencoding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/failure_page.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readiness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_life.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_slot.cpp)
target_link_libraries(rururav_supervision PUBLIC rururav_base rururav_launcher rururav_lib_curl)
rururav_warnings(rururav_supervision)
target_link_libraries(rururav_app PUBLIC rururav_supervision)
