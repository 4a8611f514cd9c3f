// register_in_engine and the script functions GetAutoCrop, Crop and
// GetAutoCropItems.
#include "AutoCrop/L_AutoCrop.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "AutoCrop/PluginLog.h"
#include "BitmapBuffer.h"
#include "LBitmap.h"
#include "OutputStuff.h"

namespace {

constexpr const char* kGetAutoCropTask = "GetAutoCrop";
constexpr const char* kItemsTask = "GetAutoCropItems";
constexpr const char* kCropTask = "Crop";
constexpr const char* kOnlyRgb = "Only RGB images supported.";
constexpr const char* kBadArgument = "##err_bad_argumrnt##";
constexpr double kMarginMm = 2.0;
// Detected rectangles narrower or lower than this become the whole bitmap.
constexpr std::int64_t kSmallestSide = 10;
constexpr std::int32_t kDetectionProgress = 10;
constexpr int kRgbBytes = 3;

std::int32_t SaturateToInt32(lua_Integer value) {
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int register_in_engine(lua_State* L) {
    lua_pushcclosure(L, GetAutoCrop, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "GetAutoCrop");
    lua_pushcclosure(L, Crop, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "Crop");
    lua_pushcclosure(L, GetAutoCropItems, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "GetAutoCropItems");
    std::cout << "registered - AutoCrop plug-in" << std::endl;
    return 0;
}

int GetAutoCrop(lua_State* L) {
    LBitmap* block = CheckLBitmap(L, -1);
    if (block == nullptr) {
        ReportFail(L, kGetAutoCropTask);
        return 0;
    }
    // The argument is done with here, but it stays on the stack until the
    // function returns: CallBack runs script code while the detection is in
    // progress, and the collector must not free the bitmap meanwhile.
    if (BitmapFormat(block) != IF_RGB24) {
        ReportFailReason(L, kGetAutoCropTask, kOnlyRgb);
        return 0;
    }
    ScriptRect rect{0, 0, 0, 0};
    if (RunAutoCrop(L, block->bitmap, &rect) != 0) return 0;

    const std::int32_t width = BitmapWidth(block);
    const std::int32_t height = BitmapHeight(block);
    rect = ScriptRectOrWholeBitmap(rect, width, height);

    lua_createtable(L, 0, 0);
    const std::int32_t values[4] = {rect.left, rect.top, rect.right, rect.bottom};
    for (int k = 0; k < 4; ++k) {
        lua_pushnumber(L, k + 1);
        lua_pushnumber(L, values[k]);
        lua_rawset(L, -3);
    }
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL,
                   "DazoVozo Image Size: " << width << "," << height << "\n");
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "DazoVozo Rect: " << rect.left << "," << rect.top
                                                                 << "," << rect.right << ","
                                                                 << rect.bottom << "\n");
    ReportOk(L, kGetAutoCropTask);
    return 1;
}

ScriptRect ScriptRectOrWholeBitmap(const ScriptRect& rect, std::int32_t width,
                                   std::int32_t height) {
    // Also catches the inverted rectangle of a scan without content.
    if (static_cast<std::int64_t>(rect.right) - rect.left < kSmallestSide ||
        static_cast<std::int64_t>(rect.bottom) - rect.top < kSmallestSide)
        return ScriptRect{0, 0, width, height};
    return rect;
}

std::int32_t RunAutoCrop(lua_State* L, const BitmapBuffer* bitmap, ScriptRect* rect) {
    if (bitmap == nullptr) return -1;
    const std::uint32_t width = bitmap->GetWidth();
    const std::uint32_t height = bitmap->GetHeight();
    if (bitmap->GetFormat() != IF_RGB24) {
        *rect =
            ScriptRect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
        return -1;
    }
    *rect = ScriptRect{0, 0, 0, 0};
    CImageAutoCrop detector;
    // A resolution Create refuses (0 or negative) leaves the detector
    // unconfigured, and Apply then reports failure.
    detector.Create(static_cast<unsigned char>(bitmap->GetBitsPerPixel() / 8),
                    static_cast<unsigned long>(static_cast<long>(bitmap->GetResolution())),
                    kMarginMm);
    if (!ReportProgress(L, kGetAutoCropTask, kDetectionProgress)) return -1;

    const unsigned char* pixels = bitmap->Lock(0, height);
    if (pixels == nullptr) {
        PrintError("##err_no_memory##", nullptr);
        ReportFail(L, kGetAutoCropTask);
        return -1;
    }
    const unsigned long bytes = detector.Apply(pixels, width, height);
    bitmap->Unlock(pixels);
    if (bytes == 0) {
        ReportFail(L, kGetAutoCropTask);
        return -1;
    }
    const tagIMAGE_RECT& box = detector.getBBox();
    *rect = ScriptRect{static_cast<std::int32_t>(box.left), static_cast<std::int32_t>(box.top),
                       static_cast<std::int32_t>(box.right), static_cast<std::int32_t>(box.bottom)};
    return 0;
}

namespace {
// pushBitmap for the bitmap passed as light userdata; leaves the new LBitmap.
int PushBitmapProtected(lua_State* L) {
    BitmapBuffer* bitmap = static_cast<BitmapBuffer*>(lua_touserdata(L, 1));
    pushBitmap(L, bitmap);
    return 1;
}
}  // namespace

int Crop(lua_State* L) {
    if (!lua_istable(L, -1)) {
        if (lua_gettop(L) > 0) lua_pop(L, 1);
        ReportFail(L, kCropTask);
        return 0;
    }
    // The first four entries in traversal order (1 to 4 for a sequence); a
    // missing entry leaves the table on top, which the integer check refuses.
    std::int32_t values[4] = {0, 0, 0, 0};
    lua_pushnil(L);
    for (int k = 0; k < 4; ++k) {
        if (lua_next(L, -2) == 0) {
            luaL_checkinteger(L, -1);
            return 0;
        }
        values[k] = SaturateToInt32(luaL_checkinteger(L, -1));
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    ScriptRect rect{values[0], values[1], values[2], values[3]};

    LBitmap* block = CheckLBitmap(L, -1);
    if (block == nullptr) {
        ReportFail(L, kCropTask);
        return 0;
    }
    // The source stays on the stack while rows are copied (see GetAutoCrop).
    if (BitmapFormat(block) != IF_RGB24) {
        ReportFailReason(L, kCropTask, kOnlyRgb);
        return 0;
    }
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "Crop Rect: " << rect.left << "," << rect.top << ","
                                                             << rect.right << "," << rect.bottom
                                                             << "\n");
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL,
                   "Crop Image Size: " << BitmapWidth(block) << "," << BitmapHeight(block) << "\n");
    // The new LBitmap is pushed in protected mode: when the interpreter runs out
    // of memory for it, the bitmap is destroyed instead of being lost. The
    // function is pushed before the bitmap exists, so its own allocation
    // failing loses nothing.
    lua_pushcfunction(L, PushBitmapProtected);
    BitmapBuffer* cropped = CropBitmap(L, block->bitmap, &rect);
    if (cropped == nullptr) {
        lua_pop(L, 1);
        ReportFail(L, kCropTask);
        return 0;
    }
    lua_pushlightuserdata(L, cropped);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        lua_pop(L, 1);
        delete cropped;
        ReportFail(L, kCropTask);
        return 0;
    }
    ReportOk(L, kCropTask);
    return 1;
}

BitmapBuffer* CropBitmap(lua_State* L, const BitmapBuffer* bitmap, ScriptRect* rect) {
    if (bitmap == nullptr || bitmap->GetFormat() != IF_RGB24) return nullptr;
    const std::int64_t width = bitmap->GetWidth();
    const std::int64_t height = bitmap->GetHeight();
    if (rect->left >= width || rect->top >= height) {
        PrintError(kBadArgument, " the crop rectangle don't intersect image");
        return nullptr;
    }
    // A negative left or top is cut to the bitmap like right and bottom, so no
    // row is read before its first byte.
    if (rect->left < 0) rect->left = 0;
    if (rect->top < 0) rect->top = 0;
    if (rect->right > width) rect->right = static_cast<std::int32_t>(width);
    if (rect->bottom > height) rect->bottom = static_cast<std::int32_t>(height);
    const std::int64_t h = static_cast<std::int64_t>(rect->bottom) - rect->top;
    const std::int64_t w = static_cast<std::int64_t>(rect->right) - rect->left;
    if (h < 0 || w < 0) {
        PrintError(kBadArgument, " wrong crop rectangle");
        return nullptr;
    }
    // w <= width, but w x 3 may still not fit the row length of 32 bits.
    const std::int64_t rowBytes = w * kRgbBytes;
    if (rowBytes > static_cast<std::int64_t>(std::numeric_limits<unsigned int>::max()))
        return nullptr;

    BitmapBuffer* cropped =
        new BitmapBuffer(static_cast<unsigned int>(w), static_cast<unsigned int>(h),
                         static_cast<unsigned int>(rowBytes), bitmap->GetFormat(),
                         bitmap->GetResolution(), 0, nullptr, false);
    if (cropped == nullptr) return nullptr;

    const std::size_t sourceOffset = static_cast<std::size_t>(rect->left) * kRgbBytes;
    const std::size_t rowLength = static_cast<std::size_t>(rowBytes);
    const unsigned int top = static_cast<unsigned int>(rect->top);
    for (unsigned int i = 0; i < static_cast<unsigned int>(h); ++i) {
        const unsigned char* source = bitmap->Lock(top + i, 1);
        unsigned char* target = cropped->Lock(i, 1);
        if (source == nullptr || target == nullptr) {
            // The new bitmap got no row memory.
            if (source != nullptr) bitmap->Unlock(source);
            if (target != nullptr) cropped->Unlock(target);
            delete cropped;
            return nullptr;
        }
        std::memcpy(target, source + sourceOffset, rowLength);
        bitmap->Unlock(source);
        cropped->Unlock(target);
        const auto percent =
            static_cast<std::int32_t>(static_cast<double>(i) * 100.0 / static_cast<double>(h));
        if (!ReportProgress(L, kCropTask, percent)) {
            delete cropped;
            return nullptr;
        }
    }
    return cropped;
}

namespace {

// A number field of the table on top of the stack.
void SetNumberField(lua_State* L, const char* key, double value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// Runs in protected mode with the ItemsResult as light userdata: pushes the
// items table and the content name. Built in protected mode so that running
// out of interpreter memory is a failure report, not an error that skips the
// result's destructor.
int PushItemsProtected(lua_State* L) {
    const auto* result = static_cast<const kel::ItemsResult*>(lua_touserdata(L, 1));
    lua_createtable(L, static_cast<int>(result->items.size()), 0);
    int n = 0;
    for (const kel::Item& item : result->items) {
        const ScriptRect box = ItemScriptRect(item);
        lua_createtable(L, 4, 9);
        // Entries 1 to 4 come first in a traversal: Crop(bitmap, item) cuts the box.
        const std::int32_t values[4] = {box.left, box.top, box.right, box.bottom};
        for (int k = 0; k < 4; ++k) {
            lua_pushnumber(L, values[k]);
            lua_rawseti(L, -2, k + 1);
        }
        lua_createtable(L, 4, 0);
        for (int c = 0; c < 4; ++c) {
            lua_createtable(L, 2, 0);
            lua_pushnumber(L, item.corners[static_cast<std::size_t>(c)].x);
            lua_rawseti(L, -2, 1);
            lua_pushnumber(L, item.corners[static_cast<std::size_t>(c)].y);
            lua_rawseti(L, -2, 2);
            lua_rawseti(L, -2, c + 1);
        }
        lua_setfield(L, -2, "corners");
        SetNumberField(L, "angle", item.angle);
        SetNumberField(L, "left", box.left);
        SetNumberField(L, "top", box.top);
        SetNumberField(L, "right", box.right);
        SetNumberField(L, "bottom", box.bottom);
        SetNumberField(L, "score", item.score);
        lua_pushboolean(L, item.touchesBorder ? 1 : 0);
        lua_setfield(L, -2, "touches_border");
        lua_pushstring(L, kel::ItemBasisName(item.basis));
        lua_setfield(L, -2, "basis");
        lua_rawseti(L, -2, ++n);
    }
    lua_pushstring(L, kel::ContentName(result->content));
    return 2;
}

// "content,count" and ";left,top,right,bottom,angle" per item, the box as the
// script gets it.
std::string ItemsLogText(const kel::ItemsResult& result) {
    std::ostringstream text;
    text << kel::ContentName(result.content) << "," << result.items.size();
    for (const kel::Item& item : result.items) {
        const ScriptRect box = ItemScriptRect(item);
        text << ";" << box.left << "," << box.top << "," << box.right << "," << box.bottom << ","
             << item.angle;
    }
    return text.str();
}

// The bitmap of GetAutoCropItems: its first argument, whatever follows it.
// Anything else raises the error Lua's own argument checks raise, with the
// function named even where the call site gives no name (a pcall).
LBitmap* ItemsBitmapArgument(lua_State* L) {
    void* block = lua_touserdata(L, 1);
    if (block != nullptr && lua_getmetatable(L, 1) != 0) {
        luaL_getmetatable(L, kLBitmapMetatable);
        const bool bitmap = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 2);
        if (bitmap) return static_cast<LBitmap*>(block);
    }
    luaL_error(L, "bad argument #1 to '%s' (%s expected, got %s)", kItemsTask, kLBitmapMetatable,
               luaL_typename(L, 1));
    return nullptr;
}

}  // namespace

ScriptRect ItemScriptRect(const kel::Item& item) {
    // The box is inclusive and cut to the image, whose sides fit 31 bits.
    return ScriptRect{static_cast<std::int32_t>(item.left), static_cast<std::int32_t>(item.top),
                      static_cast<std::int32_t>(item.right) + 1,
                      static_cast<std::int32_t>(item.bottom) + 1};
}

int GetAutoCropItems(lua_State* L) {
    LBitmap* block = ItemsBitmapArgument(L);
    // The argument stays on the stack until the function returns (see GetAutoCrop).
    if (BitmapFormat(block) != IF_RGB24) {
        ReportFailReason(L, kItemsTask, kOnlyRgb);
        return 0;
    }
    // Pushed before the result exists, so that its own allocation failing
    // loses nothing.
    lua_pushcfunction(L, PushItemsProtected);
    kel::ItemsResult result;
    if (RunAutoCropItems(L, block->bitmap, &result) != 0) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushlightuserdata(L, &result);
    if (lua_pcall(L, 1, 2, 0) != 0) {
        lua_pop(L, 1);
        ReportFail(L, kItemsTask);
        return 0;
    }
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "DazoVozo Image Size: " << BitmapWidth(block) << ","
                                                                       << BitmapHeight(block)
                                                                       << "\n");
    KEL_PLUGIN_LOG(log4cplus::DEBUG_LOG_LEVEL, "DazoVozo Items: " << ItemsLogText(result) << "\n");
    ReportOk(L, kItemsTask);
    return 2;
}

std::int32_t RunAutoCropItems(lua_State* L, const BitmapBuffer* bitmap, kel::ItemsResult* result) {
    if (bitmap == nullptr || bitmap->GetFormat() != IF_RGB24) return -1;
    const std::uint32_t width = bitmap->GetWidth();
    const std::uint32_t height = bitmap->GetHeight();
    if (!ReportProgress(L, kItemsTask, kDetectionProgress)) return -1;

    const unsigned char* pixels = bitmap->Lock(0, height);
    if (pixels == nullptr) {
        PrintError("##err_no_memory##", nullptr);
        ReportFail(L, kItemsTask);
        return -1;
    }
    // Rows of width x 3 bytes back to back, as for GetAutoCrop; a resolution
    // of 0 or below is refused by the detection.
    kel::ImageView view;
    view.pixels = pixels;
    view.width = width;
    view.height = height;
    view.bytesPerPixel = kRgbBytes;
    view.stride = static_cast<std::size_t>(width) * kRgbBytes;
    const int resolution = bitmap->GetResolution();
    kel::ItemsOptions options;
    options.marginMm = kMarginMm;
    *result =
        kel::FindItems(view, resolution > 0 ? static_cast<std::uint32_t>(resolution) : 0u, options);
    bitmap->Unlock(pixels);
    if (result->status != kel::ItemsStatus::Ok) {
        ReportFail(L, kItemsTask);
        return -1;
    }
    return 0;
}
