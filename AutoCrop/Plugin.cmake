# The Lua 5.1 script door of libkel_AutoCrop.so: register_in_engine and the
# script functions GetAutoCrop and Crop, with the LBitmap bridge and the host
# messaging. The plug-in compiles against the Lua headers only: the lua_*
# symbols stay undefined and come from the host process, which has the one
# interpreter (linked dynamically, or statically with its symbols exported).
include(${PROJECT_SOURCE_DIR}/host/Dependencies.cmake)

set(KEL_PLUGIN_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/L_AutoCrop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LBitmap.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/OutputStuff.cpp)

target_sources(kel_AutoCrop PRIVATE ${KEL_PLUGIN_SOURCES})
# Weak references to the Lua C API: programs that use only the native class
# link without Lua.
set_source_files_properties(${KEL_PLUGIN_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-include;${CMAKE_CURRENT_SOURCE_DIR}/LuaHostSymbols.h")
target_include_directories(kel_AutoCrop PRIVATE ${PROJECT_SOURCE_DIR}/Include)
target_link_libraries(kel_AutoCrop PRIVATE
  kel_lua_headers kel_hostbitmap kel_hostlog kel_hostevent kel_log4cplus
  Boost::date_time Boost::headers)
# The host libraries are installed beside the plug-in.
set_target_properties(kel_AutoCrop PROPERTIES INSTALL_RPATH "$ORIGIN")
