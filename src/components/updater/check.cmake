# The self-updater's check: configuration, package-kind mark, endpoint request, release manifest,
# version rule. Included by CMakeLists.txt into the rururav_updater library.
find_package(nlohmann_json 3 REQUIRED)
target_sources(rururav_updater PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/package_kind.cpp
    ${CMAKE_CURRENT_LIST_DIR}/release_manifest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rfc3339.cpp
    ${CMAKE_CURRENT_LIST_DIR}/template.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version.cpp)
target_link_libraries(rururav_updater PUBLIC rururav_lib_curl nlohmann_json::nlohmann_json)

# The package-kind record, linked into every executable that packaging may mark (the application's
# executable, not its module).
add_library(rururav_package_kind_record OBJECT ${CMAKE_CURRENT_LIST_DIR}/package_kind_record.cpp)
target_include_directories(rururav_package_kind_record PRIVATE ${CMAKE_SOURCE_DIR}/src)
rururav_warnings(rururav_package_kind_record)
