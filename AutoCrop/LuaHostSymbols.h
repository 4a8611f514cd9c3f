// The plug-in calls the interpreter of the process that loads it and carries
// no copy of its own. Its references to the Lua C API are weak, so that a
// program using only the native class links and runs without Lua; a host that
// calls register_in_engine provides them (liblua5.1 linked dynamically, or
// statically with its symbols exported).
#ifndef KEL_AUTOCROP_LUAHOSTSYMBOLS_H
#define KEL_AUTOCROP_LUAHOSTSYMBOLS_H

#include <lua.hpp>

#pragma weak lua_call
#pragma weak lua_cpcall
#pragma weak lua_createtable
#pragma weak lua_error
#pragma weak lua_getfield
#pragma weak lua_gettop
#pragma weak lua_insert
#pragma weak lua_isnumber
#pragma weak lua_isstring
#pragma weak lua_newuserdata
#pragma weak lua_next
#pragma weak lua_pcall
#pragma weak lua_pushboolean
#pragma weak lua_pushcclosure
#pragma weak lua_pushinteger
#pragma weak lua_pushlightuserdata
#pragma weak lua_pushlstring
#pragma weak lua_pushnil
#pragma weak lua_pushnumber
#pragma weak lua_pushstring
#pragma weak lua_pushvalue
#pragma weak lua_rawget
#pragma weak lua_rawgeti
#pragma weak lua_rawset
#pragma weak lua_rawseti
#pragma weak lua_remove
#pragma weak lua_setfield
#pragma weak lua_setmetatable
#pragma weak lua_getmetatable
#pragma weak lua_settop
#pragma weak lua_toboolean
#pragma weak lua_tointeger
#pragma weak lua_tolstring
#pragma weak lua_tonumber
#pragma weak lua_touserdata
#pragma weak lua_type
#pragma weak lua_typename
#pragma weak lua_rawequal
#pragma weak luaL_argerror
#pragma weak luaL_checkinteger
#pragma weak luaL_checklstring
#pragma weak luaL_checknumber
#pragma weak luaL_checktype
#pragma weak luaL_checkudata
#pragma weak luaL_error
#pragma weak luaL_loadbuffer
#pragma weak luaL_loadstring
#pragma weak luaL_typerror

#endif  // KEL_AUTOCROP_LUAHOSTSYMBOLS_H
