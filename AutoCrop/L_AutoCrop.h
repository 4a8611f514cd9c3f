// The script door of kel_AutoCrop: register_in_engine installs the Lua 5.1
// globals GetAutoCrop and Crop in the host's interpreter.
//
//   GetAutoCrop(bitmap) -> {left, top, right, bottom}: the crop detection on a
//     format-3 LBitmap at its resolution with a margin of 2.0 mm; a rectangle
//     narrower or lower than 10 pixels becomes the whole bitmap {0, 0, w, h}.
//   Crop(bitmap, {left, top, right, bottom}) -> new LBitmap of the rectangle
//     (right and bottom exclusive, cut to the bitmap).
//   GetAutoCropItems(bitmap) -> items, content: every item of a format-3
//     LBitmap on any lid (kel::FindItems at its resolution, margin 2.0 mm).
//     The bitmap is the first argument (further ones are ignored); anything
//     else raises "bad argument #1 to 'GetAutoCropItems' (LBitmap expected,
//     got <type>)".
//     items is a sequence of tables
//       {left, top, right, bottom,
//        corners = {{x, y}, {x, y}, {x, y}, {x, y}}, angle = degrees,
//        left = l, top = t, right = r, bottom = b, score = s,
//        touches_border = bool, basis = "edges" | "content"}
//     whose box has right and bottom one past the end, as Crop takes them:
//     entries 1 to 4 repeat it and come first in a traversal, so
//     Crop(bitmap, item) cuts the item's box out. corners are sub-pixel
//     source positions, clockwise from the item's own top-left corner; angle
//     is the turn from upright, positive clockwise, in (-45, 45]; basis says
//     whether the item was found by its sides or, none of them showing, from
//     the marks it holds (kel::ItemBasis). content is
//     "none" (a blank scan, no items), "found" or "whole" (the content fills
//     the scan).
// All three report "Task:%n", "Task:OK" and "Task:FAIL[ - reason]" to CallBack
// and return nothing on failure (GetAutoCropItems as GetAutoCrop: a refused
// bitmap, no memory or rows that cannot be locked give ":FAIL", a cancel
// before the detection no message); only argument checks raise script errors.
#ifndef KEL_AUTOCROP_L_AUTOCROP_H
#define KEL_AUTOCROP_L_AUTOCROP_H

#include <cstdint>
#include <lua.hpp>

#include "AutoCrop/Items.h"

class BitmapBuffer;

#if defined(_WIN32)
#define KEL_PLUGIN_EXPORT __declspec(dllexport)
#else
#define KEL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

// Installs GetAutoCrop, Crop and GetAutoCropItems as globals, writes "registered - AutoCrop
// plug-in" to standard output; returns 0.
extern "C" KEL_PLUGIN_EXPORT int register_in_engine(lua_State* L);

// A rectangle in pixels of a bitmap, origin top-left.
struct ScriptRect {
    std::int32_t left;
    std::int32_t top;
    std::int32_t right;
    std::int32_t bottom;
};

int GetAutoCrop(lua_State* L);
int Crop(lua_State* L);
int GetAutoCropItems(lua_State* L);

// The rectangle GetAutoCrop returns for a detected `rect` on a bitmap of
// width x height: `rect` itself when right - left and bottom - top are both at
// least 10 (signed, so an inverted rectangle never is), otherwise the whole
// bitmap {0, 0, width, height}.
ScriptRect ScriptRectOrWholeBitmap(const ScriptRect& rect, std::int32_t width, std::int32_t height);

// The detection behind GetAutoCrop: 0 with `rect` set to the detected
// rectangle (inclusive edges, inverted when nothing was found), -1 on failure
// after its own report (none for a null bitmap, a format other than 3 or a
// cancel).
std::int32_t RunAutoCrop(lua_State* L, const BitmapBuffer* bitmap, ScriptRect* rect);

// The copy behind Crop: a new bitmap of rect (right and bottom exclusive; they
// are cut to the bitmap, a negative left or top is raised to 0, and `rect` is
// changed accordingly), or null: after an error line for a rectangle that does
// not intersect the bitmap or is inverted; silently for a format other than 3,
// no memory, or a cancel (the partial bitmap is destroyed).
BitmapBuffer* CropBitmap(lua_State* L, const BitmapBuffer* bitmap, ScriptRect* rect);

// The detection behind GetAutoCropItems: 0 with `result` from kel::FindItems
// (status Ok), -1 on failure: after "GetAutoCropItems:FAIL" when the detection
// refuses the bitmap or runs out of memory or its rows cannot be locked
// (with "##err_no_memory##"); without a report for a null bitmap, a format
// other than 3 or a cancel seen at the progress report.
std::int32_t RunAutoCropItems(lua_State* L, const BitmapBuffer* bitmap, kel::ItemsResult* result);

// An item's box as GetAutoCropItems gives it: left and top as found, right and
// bottom one past the item's last column and row.
ScriptRect ItemScriptRect(const kel::Item& item);

#endif  // KEL_AUTOCROP_L_AUTOCROP_H
