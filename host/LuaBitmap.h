// Host side of LBitmap values, for programs that embed Lua 5.1 and load the
// AutoCrop plug-in.
//
// Library: kel_hostlua (static; links Lua 5.1, kel_hostbitmap). Installed, it
// is the CMake target kel_host::lua (find_package(kel_host)) or part of the
// pkg-config package kel_host; both carry the Lua include path that lua.hpp
// needs. A host:
//
//     lua_State* L = luaL_newstate();
//     luaL_openlibs(L);
//     KelRegisterLBitmap(L);             // registry["LBitmap"] metatable
//     KelCreateCancelEvent(getpid());    // NamedEvent.h, so scripts can be cancelled
//     void* lib = dlopen("libkel_AutoCrop.so", RTLD_NOW);
//     auto reg = (int (*)(lua_State*))dlsym(lib, "register_in_engine");
//     reg(L);                            // GetAutoCrop, Crop, GetAutoCropItems
//     // define a global CallBack(message) in Lua to receive status messages
//     BitmapBuffer* b = new BitmapBuffer(w, h, w * 3, IF_RGB24, 300, 0, nullptr, false);
//     KelPushLBitmap(L, b);              // the LBitmap owns b from now on
//     lua_setglobal(L, "page");          // scripts: GetAutoCrop(page), Crop(page, r)
//
// The executable must make the Lua C API visible to the plug-in, which has no
// interpreter of its own: link liblua5.1 as a shared library, or link the whole
// static archive (-Wl,--whole-archive liblua5.1.a -Wl,--no-whole-archive, so
// that functions the host itself never calls are there too) and export its
// symbols (-rdynamic, CMake ENABLE_EXPORTS). The stock lua5.1 interpreter also
// works: package.loadlib(path, "register_in_engine")() registers the plug-in.
//
// The metatable: __gc deletes the wrapped bitmap and clears the block's
// pointer; __tostring gives "LBitmap(w x h, format f, r dpi)"; the methods
// width(), height(), format(), resolution(), getpixel(x, y) -> r, g, b and
// setpixel(x, y, r, g, b) (format 3 only; an error outside the bitmap).
#ifndef KEL_HOST_LUABITMAP_H
#define KEL_HOST_LUABITMAP_H

#include <lua.hpp>

#include "BitmapBuffer.h"
#include "LBitmap.h"

// Creates the "LBitmap" metatable in the registry (or completes the existing
// one) and leaves the stack as it was.
void KelRegisterLBitmap(lua_State* L);

// Pushes a new LBitmap owning `bitmap` (which may be null: an empty LBitmap).
// Returns the block.
LBitmap* KelPushLBitmap(lua_State* L, BitmapBuffer* bitmap);

// The block at `index` if it is an LBitmap (a userdata with the registry's
// "LBitmap" metatable), null otherwise. Raises no error.
LBitmap* KelToLBitmap(lua_State* L, int index);

// Script function NewBitmap(width, height [, resolution [, format]]): a new
// white (255) LBitmap, format 3 and 300 dpi unless given. Registered as the
// global "NewBitmap" by KelRegisterLBitmap.
int KelNewBitmap(lua_State* L);

#endif  // KEL_HOST_LUABITMAP_H
