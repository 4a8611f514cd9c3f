# The Lua 5.1 script door of libkel_AutoCrop.so: register_in_engine and the
# script functions GetAutoCrop, GetAutoCropItems and Crop, with the LBitmap
# bridge and the host messaging. One object library, kel_plugin_door, linked by
# the shared library, the plug-in's unit tests and the script reliability tests
# (which link the detection, kel_autocrop_core, beside it). The fuzz build
# compiles the same sources itself with its instrumentation: both read the list
# from the global property KEL_PLUGIN_DOOR_SOURCES (AutoCrop/CMakeLists.txt).
#
# The door compiles against the Lua headers only: every lua_*/luaL_* reference
# is weak (LuaHostSymbols.h, forced into each source), so a program using only
# the native class links without Lua, and a host that calls register_in_engine
# provides the interpreter (linked dynamically, or statically with its symbols
# exported). tests/plugin/CheckPluginExports.cmake fails on a strong reference.
include(${PROJECT_SOURCE_DIR}/host/Dependencies.cmake)

get_property(KEL_PLUGIN_DOOR_SOURCES GLOBAL PROPERTY KEL_PLUGIN_DOOR_SOURCES)

add_library(kel_plugin_door OBJECT ${KEL_PLUGIN_DOOR_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/LuaHostSymbols.h)
target_compile_options(kel_plugin_door PRIVATE
  -include ${CMAKE_CURRENT_SOURCE_DIR}/LuaHostSymbols.h)
target_include_directories(kel_plugin_door PUBLIC ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/Include)
target_link_libraries(kel_plugin_door
  PUBLIC kel_lua_headers kel_hostbitmap kel_hostlog kel_hostevent kel_log4cplus
    Boost::date_time Boost::headers
  PRIVATE $<BUILD_INTERFACE:kel_warnings>)

target_link_libraries(kel_AutoCrop PRIVATE kel_plugin_door)
# The host libraries are installed beside the plug-in.
set_target_properties(kel_AutoCrop PROPERTIES INSTALL_RPATH "$ORIGIN")
