# Assembly and the program's handlers: run(), the components, the window and exit lifecycle, the
# tray menu and the setup action.
find_package(nlohmann_json REQUIRED)
target_sources(rururav_app PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/components.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/lifecycle.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/run.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/setup.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/shell_adapter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tray_menu.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/update_task.cpp)
target_link_libraries(rururav_app PUBLIC rururav_shell rururav_opener rururav_updater
    rururav_single_instance nlohmann_json::nlohmann_json)
