// The plug-in's side of LBitmap values.
#include "LBitmap.h"

#include <cstdint>

#include "AutoCrop/PluginLog.h"
#include "BitmapBuffer.h"
#include "OutputStuff.h"

// With two arguments on the stack, index -1 becomes 2 + (-1) + 1 = 2; pseudo-indices, at or below
// LUA_REGISTRYINDEX, pass unchanged.
LBitmap* CheckLBitmap(lua_State* L, int index) {
    // As an absolute position the argument errors name the argument ("bad
    // argument #1"), and the check of the metatable, which pushes values,
    // still looks at the argument.
    if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
    // Both checks leave through a Lua error on a mismatch, so callers should hold nothing that
    // needs releasing.
    luaL_checktype(L, index, LUA_TUSERDATA);
    LBitmap* block = static_cast<LBitmap*>(luaL_checkudata(L, index, kLBitmapMetatable));
    if (block == nullptr) {
        PrintError("##err_argumrnt_not_LBitmap##", nullptr);
        return nullptr;
    }
    return block;
}

// Leaves the new userdata on top of the stack; a null bitmap pushes nothing.
LBitmap* pushBitmap(lua_State* L, BitmapBuffer* bitmap) {
    if (bitmap == nullptr) return nullptr;
    // Raises a Lua error when memory runs out, before the bitmap is stored, which is why Crop
    // reaches this through lua_pcall and then deletes the bitmap itself.
    LBitmap* block = static_cast<LBitmap*>(lua_newuserdata(L, sizeof(LBitmap)));
    block->bitmap = bitmap;
    block->self = block;
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL,
                   "pushBitmap : " << reinterpret_cast<std::intptr_t>(block->self));
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL,
                   "pushBitmap image : " << static_cast<const void*>(bitmap));
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL,
                   "pushBitmap image w,h: " << bitmap->GetWidth() << " " << bitmap->GetHeight());
    // The metatable sits above the userdata, hence -2; setting it pops it and lets CheckLBitmap
    // accept the block.
    luaL_getmetatable(L, kLBitmapMetatable);
    lua_setmetatable(L, -2);
    return block;
}

// The -1 for a missing bitmap fails the callers' IF_RGB24 comparison.
std::int32_t BitmapFormat(const LBitmap* block) {
    if (block == nullptr || block->bitmap == nullptr) return -1;
    return static_cast<std::int32_t>(block->bitmap->GetFormat());
}

std::int32_t BitmapWidth(const LBitmap* block) {
    if (block == nullptr || block->bitmap == nullptr) return 0;
    return static_cast<std::int32_t>(block->bitmap->GetWidth());
}

std::int32_t BitmapHeight(const LBitmap* block) {
    if (block == nullptr || block->bitmap == nullptr) return 0;
    return static_cast<std::int32_t>(block->bitmap->GetHeight());
}
