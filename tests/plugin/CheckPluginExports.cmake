# cmake -DPLUGIN=path/libkel_AutoCrop.so -P CheckPluginExports.cmake
# Fails unless the dynamic symbols the plug-in defines are its public entries
# (the members of CImageAutoCrop, the items detection and register_in_engine),
# it needs no Lua library, and the Lua C API stays undefined and weak: taken
# from the host process when there is one, and no obstacle to loading the
# library into a program without Lua. A strong reference (nm: U) means a
# lua_/luaL_ function the door calls is missing from AutoCrop/LuaHostSymbols.h.
find_program(NM nm REQUIRED)
find_program(READELF readelf REQUIRED)

# Every reference to the Lua C API, defined or not, must be weak.
execute_process(COMMAND ${NM} -D ${PLUGIN} OUTPUT_VARIABLE all_symbols)
string(REPLACE "\n" ";" all_lines "${all_symbols}")
set(weak 0)
foreach(line IN LISTS all_lines)
  if(NOT line MATCHES " (luaL?_[A-Za-z0-9_]+)$")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  if(NOT line MATCHES "^ *w ")
    message(FATAL_ERROR "strong reference to ${name} (${line}): declare it weak in AutoCrop/LuaHostSymbols.h")
  endif()
  math(EXPR weak "${weak} + 1")
endforeach()
execute_process(COMMAND ${NM} -D --defined-only -C ${PLUGIN}
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${defined}")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" symbol "${line}")
  if(NOT symbol MATCHES "^CImageAutoCrop::" AND NOT symbol MATCHES "^kel::(FindItems|ContentName|LidKindName|ItemBasisName|SetDetectionThreads|DetectionThreads)\\(" AND NOT symbol STREQUAL "register_in_engine")
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
if(NOT defined MATCHES "register_in_engine")
  message(FATAL_ERROR "register_in_engine is not exported")
endif()
if(NOT defined MATCHES "CImageAutoCrop::Apply")
  message(FATAL_ERROR "CImageAutoCrop is not exported")
endif()

execute_process(COMMAND ${READELF} -d ${PLUGIN} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "NEEDED[^\n]*lua")
  message(FATAL_ERROR "the plug-in links a Lua library of its own")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${PLUGIN} OUTPUT_VARIABLE undefined)
if(NOT undefined MATCHES " lua_pushcclosure\n" OR NOT undefined MATCHES " luaL_checkudata\n")
  message(FATAL_ERROR "the Lua C API is not left to the host")
endif()

message(STATUS "${count} exports, Lua left to the host (${weak} weak references)")
