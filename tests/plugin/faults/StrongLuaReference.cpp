// A deliberate fault for the export test: a plug-in entry compiled without
// AutoCrop/LuaHostSymbols.h, so that its Lua references are strong.
#include <lua.hpp>

extern "C" __attribute__((visibility("default"))) int register_in_engine(lua_State* L) {
    lua_pushcclosure(L, nullptr, 0);
    return luaL_checkudata(L, 1, "LBitmap") != nullptr ? lua_gettop(L) : 0;
}
