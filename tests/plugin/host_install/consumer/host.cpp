// A Lua 5.1 host outside the tree: loads the AutoCrop plug-in, draws a page
// with a dark card on it and crops the card out with GetAutoCrop and Crop.
#include <dlfcn.h>

#include <cstdio>

#include "LuaBitmap.h"

static const char* kScript = R"(
  function CallBack(message) end  -- the plug-in's status messages
  local page = NewBitmap(600, 400, 150)
  for y = 100, 299 do for x = 150, 449 do page:setpixel(x, y, 30, 30, 30) end end
  local r = GetAutoCrop(page)
  local card = Crop(page, {r[1], r[2], r[3] + 1, r[4] + 1})
  print(r[1], r[2], r[3], r[4], card:width(), card:height())
  assert(r[1] <= 150 and r[2] <= 100 and r[3] >= 449 and r[4] >= 299 and r[3] < 599)
)";

int main(int argc, char** argv) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    KelRegisterLBitmap(L);  // LBitmap values and NewBitmap
    void* plugin = dlopen(argc > 1 ? argv[1] : "libkel_AutoCrop.so.1", RTLD_NOW);
    if (plugin == nullptr) return std::fprintf(stderr, "%s\n", dlerror()), 1;
    auto registerInEngine =
        reinterpret_cast<int (*)(lua_State*)>(dlsym(plugin, "register_in_engine"));
    registerInEngine(L);  // GetAutoCrop, GetAutoCropItems, Crop
    if (luaL_dostring(L, kScript) != 0) return std::fprintf(stderr, "%s\n", lua_tostring(L, -1)), 1;
    lua_close(L);
    return 0;
}
