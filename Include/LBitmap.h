// LBitmap: a host BitmapBuffer as a Lua 5.1 value.
//
// An LBitmap is a full userdata holding the block below, whose metatable is the
// table registered in the Lua registry under "LBitmap" (luaL_newmetatable).
// The layout and the metatable belong to the host: the host's metatable decides
// the life of the wrapped bitmap (its __gc deletes it), and blocks made by the
// plug-in (pushBitmap) are indistinguishable from the host's own. The host side
// is ready-made in host/LuaBitmap.h.
//
// The functions below are the plug-in's side of the bridge (built into
// libkel_AutoCrop.so, not exported).
#ifndef KEL_INCLUDE_LBITMAP_H
#define KEL_INCLUDE_LBITMAP_H

#include <cstdint>
#include <lua.hpp>

class BitmapBuffer;

constexpr const char* kLBitmapMetatable = "LBitmap";

struct LBitmap {
    BitmapBuffer* bitmap;  // the wrapped bitmap; may be null
    LBitmap* self;         // the address of this block
};

// The LBitmap at `index`. Raises the interpreter's argument error when the
// value is not a full userdata carrying the "LBitmap" metatable; null (after
// "##err_argumrnt_not_LBitmap##") if no block can be taken. The value stays on
// the stack.
LBitmap* CheckLBitmap(lua_State* L, int index);

// Pushes a new LBitmap wrapping `bitmap`, which passes to the host's
// metatable. Null and nothing pushed for a null bitmap.
LBitmap* pushBitmap(lua_State* L, BitmapBuffer* bitmap);

// ImageFormat of the wrapped bitmap, -1 without one.
std::int32_t BitmapFormat(const LBitmap* block);
// Width or height of the wrapped bitmap, 0 without one.
std::int32_t BitmapWidth(const LBitmap* block);
std::int32_t BitmapHeight(const LBitmap* block);

#endif  // KEL_INCLUDE_LBITMAP_H
