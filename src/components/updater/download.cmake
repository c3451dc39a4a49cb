# The download of a found release, then verification and installation.
target_sources(rururav_updater PRIVATE ${CMAKE_CURRENT_LIST_DIR}/download.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/verifier_worker.cpp)
target_link_libraries(rururav_updater PRIVATE Threads::Threads)
