# The terminal's tool-confirmation widgets and flow, and the settings screen.
# Included from this folder's CMakeLists.txt.
find_path(MRN_APP_SCREENS_ASIO_INCLUDE_DIR asio.hpp REQUIRED)

add_library(mrn_app_screens STATIC
    ${CMAKE_CURRENT_LIST_DIR}/mcp_widgets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tui_mcp_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_flow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
)
target_include_directories(mrn_app_screens PRIVATE ${MRN_APP_SCREENS_ASIO_INCLUDE_DIR})
target_link_libraries(mrn_app_screens
    PUBLIC mrn_tui mrn_backend mrn_varnel mrn_tool mrn_base mrn_core
    PRIVATE mrn_warnings)
# asio's scheduler trips -Wnull-dereference once inlined at -O2.
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/tui_mcp_handler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_flow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-null-dereference)
