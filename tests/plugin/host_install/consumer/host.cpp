// host SCRIPT [PLUGIN]: runs a Lua script with the AutoCrop plug-in registered.
#include <dlfcn.h>

#include <cstdio>

#include "CommonLogger.h"
#include "LuaBitmap.h"  // LBitmap values and NewBitmap; includes lua.hpp

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: host SCRIPT [PLUGIN]\n"), 2;
    CommonLogger().setLogLevel(log4cplus::OFF_LOG_LEVEL);  // the plug-in's log records off
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    KelRegisterLBitmap(L);
    void* plugin = dlopen(argc > 2 ? argv[2] : "libkel_AutoCrop.so.1", RTLD_NOW);
    if (plugin == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    // Prints "registered - AutoCrop plug-in": no log record, whatever the level.
    reinterpret_cast<int (*)(lua_State*)>(dlsym(plugin, "register_in_engine"))(L);
    if (luaL_dofile(L, argv[1]) != 0) return std::fprintf(stderr, "%s\n", lua_tostring(L, -1)), 1;
    lua_close(L);
    return 0;
}
