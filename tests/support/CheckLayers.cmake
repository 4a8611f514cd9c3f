# The detection's layers keep their order and stay out of the plug-in's world.
#   cmake -DSRC=<tree> -P CheckLayers.cmake
# Reads every file under <tree>/AutoCrop/{pipeline,threads,prepare,regions,
# geometry,items,pipeline,reference} and fails when one
#   - includes a header of a layer above its own (or of a sibling layer: the
#     items detection and the pipeline driver do not reach each other), or a
#     top-level AutoCrop/ header other than its own layer's public one;
#   - includes anything of Lua, log4cplus, Boost, Include/ or the plug-in door.
# The layers, lowest first: base (pipeline/Types.h, Primitives, Memory),
# threads, prepare, regions, geometry, then items and pipeline side by side,
# then reference (the straightforward forms, which may use every layer).
cmake_policy(VERSION 3.20)
if(NOT SRC)
  message(FATAL_ERROR "CheckLayers: give -DSRC=<source tree>")
endif()

set(_base_files pipeline/Types.h pipeline/Primitives.h pipeline/Primitives.cpp pipeline/Memory.cpp)
# Public headers at AutoCrop/ that belong to a layer.
set(_public_threads Threads.h)
set(_public_items Items.h)

# The layer of a path relative to AutoCrop/ ("" for none), and its level.
function(kel_layer_of rel out_layer)
  if(rel IN_LIST _base_files)
    set(${out_layer} base PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^([a-z]+)/" _m "${rel}")
  if(_m)
    set(${out_layer} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(rel IN_LIST _public_threads)
    set(${out_layer} threads PARENT_SCOPE)
  elseif(rel IN_LIST _public_items)
    set(${out_layer} items PARENT_SCOPE)
  else()
    set(${out_layer} door PARENT_SCOPE)
  endif()
endfunction()

set(_level_base 0)
set(_level_threads 1)
set(_level_prepare 2)
set(_level_regions 3)
set(_level_geometry 4)
set(_level_items 5)
set(_level_pipeline 5)
set(_level_door 6)
set(_level_reference 7)

# Headers of the plug-in's world, by name: Include/ and the plug-in door's own.
file(GLOB _include_headers RELATIVE ${SRC}/Include ${SRC}/Include/*.h)
set(_plugin_headers L_AutoCrop.h LuaHostSymbols.h PluginLog.h OutputStuffTesting.h
  OutputStuff.h LBitmap.h ${_include_headers})

set(_problems "")
set(_checked 0)
foreach(_group pipeline threads prepare regions geometry items reference)
  file(GLOB _files ${SRC}/AutoCrop/${_group}/*.h ${SRC}/AutoCrop/${_group}/*.cpp)
  foreach(_file ${_files})
    file(RELATIVE_PATH _rel ${SRC}/AutoCrop ${_file})
    kel_layer_of("${_rel}" _own)
    set(_own_level ${_level_${_own}})
    math(EXPR _checked "${_checked} + 1")
    file(STRINGS ${_file} _lines REGEX "^[ \t]*#[ \t]*include")
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(_inc "${CMAKE_MATCH_1}")
      get_filename_component(_name "${_inc}" NAME)
      string(TOLOWER "${_inc}" _lower)
      if(_lower MATCHES "^lua|/lua|lauxlib|lualib|^log4cplus/|^boost/|(^|/)include/"
         OR _name IN_LIST _plugin_headers)
        string(APPEND _problems "  AutoCrop/${_rel}: includes ${_inc} (the plug-in's world)\n")
        continue()
      endif()
      if(NOT _inc MATCHES "^AutoCrop/(.+)$")
        continue()
      endif()
      set(_target_rel "${CMAKE_MATCH_1}")
      kel_layer_of("${_target_rel}" _theirs)
      if(_theirs STREQUAL _own)
        continue()
      endif()
      set(_their_level ${_level_${_theirs}})
      if(NOT DEFINED _their_level OR NOT _their_level LESS _own_level)
        string(APPEND _problems
          "  AutoCrop/${_rel} (${_own}): includes ${_inc} (${_theirs}), which is not below it\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_checked EQUAL 0)
  message(FATAL_ERROR "CheckLayers: no files found under ${SRC}/AutoCrop")
endif()
if(_problems)
  message(FATAL_ERROR "The layers' include order is broken:\n${_problems}")
endif()
message(STATUS "CheckLayers: ${_checked} files keep the layer order")
