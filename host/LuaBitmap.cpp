// Host side of LBitmap values: the registry metatable and its methods.
#include "LuaBitmap.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Exposes bitmaps to Lua as full userdata whose shared metatable supplies the methods and the
// collector hook. A userdata block owns its BitmapBuffer through a pointer that may be null;
// script methods reach it through CheckSelf, which raises a Lua error for a foreign value, while
// host code uses KelToLBitmap, which answers null instead. KelRegisterLBitmap has to run before
// values are pushed, or they get no metatable and are never freed by the collector.
LBitmap* CheckSelf(lua_State* L) {
    return static_cast<LBitmap*>(luaL_checkudata(L, 1, kLBitmapMetatable));
}

BitmapBuffer* CheckBitmap(lua_State* L) {
    LBitmap* block = CheckSelf(L);
    // luaL_error does not return, so callers get a non-null bitmap.
    if (block->bitmap == nullptr) luaL_error(L, "empty LBitmap");
    return block->bitmap;
}

int Collect(lua_State* L) {
    LBitmap* block = CheckSelf(L);
    delete block->bitmap;
    // A script can call __gc itself through getmetatable; clearing the pointer turns the
    // collector's later call into a delete of null.
    block->bitmap = nullptr;
    return 0;
}

int ToString(lua_State* L) {
    LBitmap* block = CheckSelf(L);
    if (block->bitmap == nullptr) {
        lua_pushliteral(L, "LBitmap(empty)");
    } else {
        lua_pushfstring(
            L, "LBitmap(%d x %d, format %d, %d dpi)", static_cast<int>(block->bitmap->GetWidth()),
            static_cast<int>(block->bitmap->GetHeight()),
            static_cast<int>(block->bitmap->GetFormat()), block->bitmap->GetResolution());
    }
    return 1;
}

int Width(lua_State* L) {
    lua_pushnumber(L, CheckBitmap(L)->GetWidth());
    return 1;
}

int Height(lua_State* L) {
    lua_pushnumber(L, CheckBitmap(L)->GetHeight());
    return 1;
}

int Format(lua_State* L) {
    lua_pushnumber(L, CheckBitmap(L)->GetFormat());
    return 1;
}

int Resolution(lua_State* L) {
    lua_pushnumber(L, CheckBitmap(L)->GetResolution());
    return 1;
}

// The three bytes of pixel (x, y) of a format-3 bitmap; raises an error
// outside the bitmap.
std::size_t PixelOffset(lua_State* L, const BitmapBuffer* bitmap) {
    if (bitmap->GetFormat() != IF_RGB24) luaL_error(L, "getpixel/setpixel need format 3");
    const lua_Integer x = luaL_checkinteger(L, 2);
    const lua_Integer y = luaL_checkinteger(L, 3);
    if (x < 0 || y < 0 || x >= static_cast<lua_Integer>(bitmap->GetWidth()) ||
        y >= static_cast<lua_Integer>(bitmap->GetHeight())) {
        luaL_error(L, "pixel (%d, %d) outside the bitmap", static_cast<int>(x),
                   static_cast<int>(y));
    }
    // With 12-byte rows, pixel (2, 1) starts at 1 * 12 + 2 * 3 = 18.
    return static_cast<std::size_t>(y) * bitmap->GetRowBytes() + static_cast<std::size_t>(x) * 3;
}

int GetPixel(lua_State* L) {
    const BitmapBuffer* bitmap = CheckBitmap(L);
    // Comes before Lock because a Lua error jumps out of the function and would leave the lock
    // count raised.
    const std::size_t offset = PixelOffset(L, bitmap);
    const unsigned char* rows = bitmap->Lock(0, bitmap->GetHeight());
    if (rows == nullptr) return luaL_error(L, "bitmap has no rows");
    for (int c = 0; c < 3; ++c) lua_pushnumber(L, rows[offset + static_cast<std::size_t>(c)]);
    bitmap->Unlock(rows);
    return 3;
}

unsigned char CheckByte(lua_State* L, int index) {
    const lua_Integer v = luaL_checkinteger(L, index);
    // Clamps instead of wrapping: -5 becomes 0 and 300 becomes 255.
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

int SetPixel(lua_State* L) {
    BitmapBuffer* bitmap = CheckBitmap(L);
    const std::size_t offset = PixelOffset(L, bitmap);
    // The colour arguments can raise errors too, so they are read while no lock is held.
    const unsigned char rgb[3] = {CheckByte(L, 4), CheckByte(L, 5), CheckByte(L, 6)};
    unsigned char* rows = bitmap->Lock(0, bitmap->GetHeight());
    if (rows == nullptr) return luaL_error(L, "bitmap has no rows");
    std::memcpy(rows + offset, rgb, 3);
    bitmap->Unlock(rows);
    return 0;
}

const luaL_Reg kMethods[] = {
    {"width", Width},       {"height", Height},     {"format", Format}, {"resolution", Resolution},
    {"getpixel", GetPixel}, {"setpixel", SetPixel}, {nullptr, nullptr}};

}  // namespace

void KelRegisterLBitmap(lua_State* L) {
    luaL_newmetatable(L, kLBitmapMetatable);
    lua_pushcfunction(L, Collect);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, ToString);
    lua_setfield(L, -2, "__tostring");
    lua_newtable(L);
    for (const luaL_Reg* m = kMethods; m->name != nullptr; ++m) {
        lua_pushcfunction(L, m->func);
        lua_setfield(L, -2, m->name);
    }
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
    lua_pushcfunction(L, KelNewBitmap);
    lua_setglobal(L, "NewBitmap");
}

LBitmap* KelPushLBitmap(lua_State* L, BitmapBuffer* bitmap) {
    LBitmap* block = static_cast<LBitmap*>(lua_newuserdata(L, sizeof(LBitmap)));
    // Both fields are filled before the metatable is attached, so Collect cannot meet an unset
    // pointer. From here on the Lua value owns the bitmap.
    block->bitmap = bitmap;
    block->self = block;
    luaL_getmetatable(L, kLBitmapMetatable);
    lua_setmetatable(L, -2);
    return block;
}

LBitmap* KelToLBitmap(lua_State* L, int index) {
    void* data = lua_touserdata(L, index);
    // lua_touserdata also accepts light userdata, which has no LBitmap block behind it, so that is
    // ruled out first. lua_getmetatable pushes nothing when it fails, which leaves the stack
    // balanced on this early return.
    if (data == nullptr || lua_islightuserdata(L, index) || !lua_getmetatable(L, index)) {
        return nullptr;
    }
    luaL_getmetatable(L, kLBitmapMetatable);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? static_cast<LBitmap*>(data) : nullptr;
}

int KelNewBitmap(lua_State* L) {
    const lua_Integer width = luaL_checkinteger(L, 1);
    const lua_Integer height = luaL_checkinteger(L, 2);
    const lua_Integer resolution = luaL_optinteger(L, 3, 300);
    const lua_Integer format = luaL_optinteger(L, 4, IF_RGB24);
    // Rejecting negative sizes here keeps the later casts to unsigned from turning -1 into a huge
    // width.
    if (width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF) {
        return luaL_error(L, "NewBitmap: size out of range");
    }
    if (format < 0 || format > IF_RGB565) return luaL_error(L, "NewBitmap: unknown format");
    // Push the empty value first so that the bitmap is owned even if the
    // interpreter runs out of memory.
    LBitmap* block = KelPushLBitmap(L, nullptr);
    BitmapBuffer* bitmap = new BitmapBuffer(
        static_cast<unsigned int>(width), static_cast<unsigned int>(height), 0,
        static_cast<ImageFormat>(format), static_cast<int>(resolution), 0, nullptr, false);
    if (bitmap == nullptr) return luaL_error(L, "NewBitmap: no memory");
    // Handing over ownership before Lock lets the collector free the bitmap if the next check
    // raises an error.
    block->bitmap = bitmap;
    unsigned char* rows = bitmap->Lock(0, bitmap->GetHeight());
    if (rows == nullptr) return luaL_error(L, "NewBitmap: no memory");
    std::memset(rows, 255, static_cast<std::size_t>(bitmap->GetRowBytes()) * bitmap->GetHeight());
    bitmap->Unlock(rows);
    return 1;
}
