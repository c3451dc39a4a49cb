# The updater's commands for pages (check, download, installation), in the vocabulary of command
# handlers that the shell's command channel dispatches to.
target_sources(rururav_updater PRIVATE ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
target_link_libraries(rururav_updater PUBLIC rururav_command)
