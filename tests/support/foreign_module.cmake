# A module the application's executable must refuse (another version); see
# tests/e2e/test_single_instance_app.py.
add_library(foreign_app_module MODULE ${CMAKE_CURRENT_LIST_DIR}/foreign_app_module.cpp)
set_target_properties(foreign_app_module PROPERTIES PREFIX "")
rururav_warnings(foreign_app_module)
