# Lua 5.1, log4cplus and Boost for the plug-in and the host layers. Included
# from the plug-in's build and from host/; the interface targets are global so
# that the first inclusion defines them for the whole build:
#   kel_lua_headers  Lua 5.1 include directories only (the plug-in uses the
#                    host's interpreter and must not link one of its own)
#   kel_lua          Lua 5.1 headers and library (hosts and test hosts)
#   kel_log4cplus    log4cplus
#   Boost::date_time, Boost::headers (found again in each including directory)
if(NOT TARGET kel_lua)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KEL_LUA QUIET lua5.1)
    if(NOT KEL_LUA_FOUND)
      pkg_check_modules(KEL_LUA QUIET lua-5.1)
    endif()
    pkg_check_modules(KEL_LOG4CPLUS QUIET log4cplus)
  endif()

  if(KEL_LUA_FOUND)
    find_library(KEL_LUA_LIBRARY NAMES ${KEL_LUA_LIBRARIES}
      HINTS ${KEL_LUA_LIBRARY_DIRS} REQUIRED)
    set(KEL_LUA_INCLUDE ${KEL_LUA_INCLUDE_DIRS})
  else()
    find_package(Lua51 REQUIRED)
    set(KEL_LUA_INCLUDE ${LUA_INCLUDE_DIR})
    list(GET LUA_LIBRARIES 0 KEL_LUA_LIBRARY)
  endif()
  message(STATUS "Lua 5.1: ${KEL_LUA_LIBRARY} (headers ${KEL_LUA_INCLUDE})")

  add_library(kel_lua_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(kel_lua_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KEL_LUA_INCLUDE}")
  add_library(kel_lua INTERFACE IMPORTED GLOBAL)
  set_target_properties(kel_lua PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KEL_LUA_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${KEL_LUA_LIBRARY};${CMAKE_DL_LIBS};m")

  if(KEL_LOG4CPLUS_FOUND)
    find_library(KEL_LOG4CPLUS_LIBRARY NAMES ${KEL_LOG4CPLUS_LIBRARIES}
      HINTS ${KEL_LOG4CPLUS_LIBRARY_DIRS} REQUIRED)
    set(KEL_LOG4CPLUS_INCLUDE ${KEL_LOG4CPLUS_INCLUDE_DIRS})
  else()
    find_path(KEL_LOG4CPLUS_INCLUDE log4cplus/logger.h REQUIRED)
    find_library(KEL_LOG4CPLUS_LIBRARY NAMES log4cplus REQUIRED)
  endif()
  message(STATUS "log4cplus: ${KEL_LOG4CPLUS_LIBRARY}")
  add_library(kel_log4cplus INTERFACE IMPORTED GLOBAL)
  set_target_properties(kel_log4cplus PROPERTIES
    INTERFACE_LINK_LIBRARIES "${KEL_LOG4CPLUS_LIBRARY}")
  if(KEL_LOG4CPLUS_INCLUDE)
    set_target_properties(kel_log4cplus PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${KEL_LOG4CPLUS_INCLUDE}")
  endif()
endif()

find_package(Boost 1.66 REQUIRED COMPONENTS date_time)
