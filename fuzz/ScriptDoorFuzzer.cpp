// Fuzzes the script door: a fresh Lua 5.1 interpreter per input with the
// host's LBitmap metatable and a CallBack, the plug-in registered in it, and
// the input read as a little program of operations on eight value slots:
// make bitmaps (any size up to 96 x 96, any ImageFormat, resolution and row
// length, or an empty LBitmap), other values (nil, numbers, strings, tables,
// foreign userdata), rectangle tables (0 to 6 entries, holes, string keys,
// non-numbers, NaN, huge values), calls of GetAutoCrop, GetAutoCropItems and
// Crop with any arguments, cancels and CallBack misbehaviour, collections, and
// allocation failures of the detection, of the host heap and of the
// interpreter.
//
// Checked: no crash or sanitizer report; a call that returns a result said
// ":OK" last, one that returns nothing said ":FAIL" (or saw a cancel);
// rectangles and items lie inside their bitmap; a crop is no larger than its source and
// holds the source's pixels; no row stays locked; closing the interpreter
// frees every bitmap.
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <string>

#include "AutoCrop/L_AutoCrop.h"
#include "AutoCrop/OutputStuffTesting.h"
#include "BitmapBuffer.h"
#include "CommonLogger.h"
#include "GlobalHeap.h"
#include "LBitmap.h"
#include "LuaBitmap.h"
#include "NamedEvent.h"
#include "fuzz/FuzzInput.h"
#include "support/AllocationFailure.h"

namespace {

constexpr int kSlots = 8;
constexpr int kMaxOps = 24;
constexpr unsigned kMaxSide = 96;

// What CallBack does when it receives message number `trigger` (1-based).
enum CallBackMode : std::uint8_t { kNothing = 0, kCancel = 1, kRaise = 2, kCollect = 3 };

struct Session {
    lua_State* L = nullptr;
    int messages = 0;
    std::string last;
    int trigger = 0;
    std::uint8_t mode = kNothing;
    // Interpreter allocations: number `luaFailAt` counted from the start of
    // the next door call fails (0: none), and with luaFailOn every later one
    // too (memory used up); only growing requests count.
    long luaFailNext = 0;
    bool luaFailOnNext = false;
    long luaFailAt = 0;
    bool luaFailOn = false;
    long luaAllocations = 0;
};

Session* g_session = nullptr;

void* Allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) {
    auto* s = static_cast<Session*>(ud);
    if (newSize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // The interpreter relies on shrinking never failing.
    if (ptr == nullptr || newSize > oldSize) {
        ++s->luaAllocations;
        if (s->luaFailAt != 0 && (s->luaAllocations == s->luaFailAt ||
                                  (s->luaFailOn && s->luaAllocations > s->luaFailAt)))
            return nullptr;
    }
    return std::realloc(ptr, newSize);
}

int CallBack(lua_State* L) {
    Session& s = *g_session;
    size_t length = 0;
    const char* text = lua_tolstring(L, 1, &length);
    ++s.messages;
    s.last.assign(text != nullptr ? text : "", text != nullptr ? length : 0);
    if (s.messages == s.trigger) {
        switch (s.mode) {
            case kCancel:
                KelSignalCancelEvent(static_cast<long>(getpid()));
                break;
            case kRaise:
                return luaL_error(L, "CallBack refuses %s", s.last.c_str());
            case kCollect:
                lua_gc(L, LUA_GCCOLLECT, 0);
                break;
            default:
                break;
        }
    }
    return 0;
}

// Slot k lives in the registry as a table field, so that the collector sees it.
void PushSlot(lua_State* L, int k) {
    lua_getfield(L, LUA_REGISTRYINDEX, "fuzz_slots");
    lua_rawgeti(L, -1, k + 1);
    lua_remove(L, -2);
}

void StoreTop(lua_State* L, int k) {
    lua_getfield(L, LUA_REGISTRYINDEX, "fuzz_slots");
    lua_insert(L, -2);
    lua_rawseti(L, -2, k + 1);
    lua_pop(L, 1);
}

// Resolutions below 30 dpi are raised by 30: on a 96-pixel side they would
// make working images of millions of pixels and runs of seconds (the
// bad-input test tries them).
int TakeResolution(FuzzInput& in) {
    static const int kResolutions[8] = {0, 30, 74, 75, 76, 300, 2400, -300};
    const std::uint8_t sel = in.U8();
    if (sel < 200) return kResolutions[sel % 8];
    const int raw = in.I32();
    return raw > 0 && raw < 30 ? raw + 30 : raw;
}

void MakeBitmap(Session& s, FuzzInput& in, int slot) {
    const unsigned width = in.U8() % (kMaxSide + 1);
    const unsigned height = in.U8() % (kMaxSide + 1);
    const std::uint8_t formatSel = in.U8();
    // Values 11 ... 15 are formats without a pixel layout; the enumeration
    // holds nothing beyond 15.
    const int format = formatSel % 3 == 0 ? IF_RGB24 : formatSel % 16;
    const int resolution = TakeResolution(in);
    const std::uint8_t rowSel = in.U8();
    const unsigned bits = KelBitsPerPixel(format);
    const unsigned minRow = (width * bits + 7) / 8;
    unsigned rowBytes = 0;
    switch (rowSel % 4) {
        case 1:
            rowBytes = minRow;
            break;
        case 2:
            rowBytes = minRow > 0 ? minRow - 1 : 0;
            break;
        case 3:
            rowBytes = minRow + rowSel / 4;
            break;
        default:
            break;
    }
    auto* bitmap = new BitmapBuffer(width, height, rowBytes, static_cast<ImageFormat>(format),
                                    resolution, 0, nullptr, false);
    if (bitmap != nullptr) {
        // A dark box on a light ground, so that the detection finds something.
        unsigned char* rows = bitmap->Lock(0, height);
        if (rows != nullptr) {
            const std::size_t row = bitmap->GetRowBytes();
            std::memset(rows, 0xF0, row * height);
            const unsigned x0 = in.U8() % (width + 1), y0 = in.U8() % (height + 1);
            const unsigned x1 = in.U8() % (width + 1), y1 = in.U8() % (height + 1);
            const std::uint8_t tone = in.U8();
            for (unsigned y = y0; y < y1; ++y)
                for (unsigned x = x0; x < x1 && (x + 1) * 3 <= row; ++x)
                    std::memset(rows + y * row + x * 3, tone, 3);
            bitmap->Unlock(rows);
        }
    }
    KelPushLBitmap(s.L, bitmap);
    StoreTop(s.L, slot);
}

int OtherMetatableGc(lua_State*) { return 0; }

void MakeOtherValue(Session& s, FuzzInput& in, int slot) {
    lua_State* L = s.L;
    switch (in.U8() % 9) {
        case 0:
            lua_pushnil(L);
            break;
        case 1:
            lua_pushnumber(L, in.RawDouble());
            break;
        case 2:
            lua_pushstring(L, "not a bitmap");
            break;
        case 3:
            lua_newtable(L);
            break;
        case 4:
            lua_pushboolean(L, 1);
            break;
        case 5:
            KelPushLBitmap(L, nullptr);
            break;  // an empty LBitmap
        case 6: {
            // A userdata of the right size with another metatable.
            auto* block = static_cast<LBitmap*>(lua_newuserdata(L, sizeof(LBitmap)));
            block->bitmap = nullptr;
            block->self = block;
            luaL_newmetatable(L, "NotLBitmap");
            lua_pushcfunction(L, OtherMetatableGc);
            lua_setfield(L, -2, "__gc");
            lua_setmetatable(L, -2);
            break;
        }
        case 7:
            lua_newuserdata(L, 1);
            break;  // no metatable at all
        default:
            lua_pushlightuserdata(L, &s);
            break;
    }
    StoreTop(L, slot);
}

void PushRectValue(lua_State* L, FuzzInput& in) {
    const std::uint8_t sel = in.U8();
    switch (sel % 12) {
        case 0:
            lua_pushnumber(L, static_cast<double>(in.U8()) - 32.0);
            break;
        case 1:
            lua_pushnumber(L, static_cast<double>(in.I32()));
            break;
        case 2:
            lua_pushnumber(L, in.RawDouble());
            break;
        case 3:
            lua_pushnumber(L, NAN);
            break;
        case 4:
            lua_pushnumber(L, sel & 0x80 ? -INFINITY : INFINITY);
            break;
        case 5:
            lua_pushnumber(L, sel & 0x80 ? -1e300 : 1e300);
            break;
        case 6:
            lua_pushnumber(L, 2.5 + in.U8());
            break;
        case 7:
            lua_pushstring(L, "12");
            break;
        case 8:
            lua_pushstring(L, "left");
            break;
        case 9:
            lua_pushboolean(L, 0);
            break;
        case 10:
            lua_newtable(L);
            break;
        default:
            lua_pushnumber(L, sel & 0x80 ? 2147483648.0 : -2147483649.0);
            break;
    }
}

void MakeRectTable(Session& s, FuzzInput& in, int slot) {
    lua_State* L = s.L;
    const int entries = in.U8() % 7;
    const std::uint8_t keys = in.U8();
    lua_newtable(L);
    for (int k = 1; k <= entries; ++k) {
        switch (keys % 4) {
            case 0:
                lua_pushinteger(L, k);
                break;  // a sequence
            case 1:
                lua_pushinteger(L, k == 3 ? 7 : k);
                break;  // a hole at 3
            case 2:
                lua_pushfstring(L, "k%d", k);
                break;  // string keys
            default:
                lua_pushnumber(L, k * 0.5);
                break;  // fractional keys
        }
        PushRectValue(L, in);
        lua_settable(L, -3);
    }
    StoreTop(L, slot);
}

BitmapBuffer* SlotBitmap(lua_State* L, int slot) {
    PushSlot(L, slot);
    LBitmap* block = KelToLBitmap(L, -1);
    lua_pop(L, 1);
    return block != nullptr ? block->bitmap : nullptr;
}

void CheckNoLocks(lua_State* L) {
    for (int k = 0; k < kSlots; ++k) {
        const BitmapBuffer* b = SlotBitmap(L, k);
        if (b != nullptr) KEL_FUZZ_CHECK(b->GetLockCount() == 0);
    }
}

void CheckCropped(lua_State* L, const BitmapBuffer* source, const BitmapBuffer* cropped,
                  int rectSlot) {
    KEL_FUZZ_CHECK(cropped->GetFormat() == IF_RGB24);
    KEL_FUZZ_CHECK(cropped->GetWidth() <= source->GetWidth());
    KEL_FUZZ_CHECK(cropped->GetHeight() <= source->GetHeight());
    KEL_FUZZ_CHECK(cropped->GetResolution() == source->GetResolution());
    if (cropped->GetWidth() == 0 || cropped->GetHeight() == 0) return;
    // For a sequence rectangle of whole numbers the crop starts at the
    // rectangle's left and top, raised to 0.
    PushSlot(L, rectSlot);
    lua_Integer left = 0, top = 0;
    bool plain = lua_istable(L, -1) != 0;
    if (plain) {
        lua_rawgeti(L, -1, 1);
        lua_rawgeti(L, -2, 2);
        plain = lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TNUMBER &&
                lua_tonumber(L, -2) == std::floor(lua_tonumber(L, -2)) &&
                lua_tonumber(L, -1) == std::floor(lua_tonumber(L, -1)) &&
                std::fabs(lua_tonumber(L, -2)) < 1e6 && std::fabs(lua_tonumber(L, -1)) < 1e6;
        left = lua_tointeger(L, -2);
        top = lua_tointeger(L, -1);
        lua_pop(L, 2);
        // Traversal order equals key order only for a table that is a sequence.
        lua_pushnil(L);
        plain = plain && lua_next(L, -2) != 0 && lua_tonumber(L, -2) == 1.0;
        if (plain) lua_pop(L, 2);
    }
    lua_pop(L, 1);
    if (!plain) return;
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    const unsigned char* from = source->Lock(static_cast<unsigned>(top), 1);
    const unsigned char* to = cropped->Lock(0, 1);
    KEL_FUZZ_CHECK(from != nullptr && to != nullptr);
    KEL_FUZZ_CHECK(std::memcmp(from + left * 3, to, 3) == 0);
    source->Unlock(from);
    cropped->Unlock(to);
}

// The items GetAutoCropItems returned (items table at -2, content at -1): a
// known content, each item's box inside the source with entries 1 to 4
// repeating it, four corners.
void CheckItems(lua_State* L, const BitmapBuffer* source) {
    KEL_FUZZ_CHECK(lua_istable(L, -2) && lua_type(L, -1) == LUA_TSTRING);
    const std::string content = lua_tostring(L, -1);
    KEL_FUZZ_CHECK(content == "none" || content == "found" || content == "whole");
    const int count = static_cast<int>(lua_objlen(L, -2));
    if (content == "none") KEL_FUZZ_CHECK(count == 0);
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, -2, i);
        KEL_FUZZ_CHECK(lua_istable(L, -1));
        double box[4];
        const char* keys[4] = {"left", "top", "right", "bottom"};
        for (int k = 0; k < 4; ++k) {
            lua_getfield(L, -1, keys[k]);
            box[k] = lua_tonumber(L, -1);
            lua_rawgeti(L, -2, k + 1);
            KEL_FUZZ_CHECK(lua_tonumber(L, -1) == box[k]);
            lua_pop(L, 2);
        }
        if (source != nullptr) {
            const double w = source->GetWidth(), h = source->GetHeight();
            KEL_FUZZ_CHECK(0 <= box[0] && box[0] < box[2] && box[2] <= w);
            KEL_FUZZ_CHECK(0 <= box[1] && box[1] < box[3] && box[3] <= h);
        }
        lua_getfield(L, -1, "corners");
        KEL_FUZZ_CHECK(lua_istable(L, -1) && lua_objlen(L, -1) == 4);
        lua_pop(L, 2);
    }
}

// Calls GetAutoCrop, GetAutoCropItems or Crop with up to three slots as
// arguments, in protected mode, and checks what came back.
void CallDoor(Session& s, FuzzInput& in) {
    lua_State* L = s.L;
    const std::uint8_t sel = in.U8();
    const bool crop = (sel & 1) != 0;
    const bool items = !crop && (sel & 0x80) != 0;
    const int argc = (sel >> 1) % 4;
    int args[3] = {0, 0, 0};
    for (int i = 0; i < argc; ++i) args[i] = in.U8() % kSlots;
    const int result = in.U8() % kSlots;
    const char* task = crop ? "Crop" : items ? "GetAutoCropItems" : "GetAutoCrop";

    const int base = lua_gettop(L);
    lua_getglobal(L, task);
    for (int i = 0; i < argc; ++i) PushSlot(L, args[i]);
    const int before = s.messages;
    s.luaAllocations = 0;
    s.luaFailAt = s.luaFailNext;
    s.luaFailOn = s.luaFailOnNext;
    const int status = lua_pcall(L, argc, LUA_MULTRET, 0);
    const bool memoryFailed = s.luaFailAt != 0 && s.luaAllocations >= s.luaFailAt;
    s.luaFailAt = 0;
    s.luaFailNext = 0;
    const int results = lua_gettop(L) - base;
    CheckNoLocks(L);
    if (status != 0) {
        lua_settop(L, base);
        return;  // an argument error, or the interpreter out of memory
    }
    // A status message the interpreter had no memory for is dropped.
    if (memoryFailed) {
        lua_settop(L, base);
        return;
    }
    const std::string ok = std::string(task) + ":OK";
    if (results == 0) {
        // Failure: a ":FAIL" report, or silence (a cancel seen before the
        // detection's progress report).
        if (s.messages > before) KEL_FUZZ_CHECK(s.last.find(":FAIL") != std::string::npos);
        return;
    }
    KEL_FUZZ_CHECK(results == (items ? 2 : 1));
    KEL_FUZZ_CHECK(s.messages > before && s.last == ok);
    // GetAutoCrop takes the bitmap on top, GetAutoCropItems its first
    // argument; Crop the table on top and the bitmap below it.
    const int sourceArg = crop ? argc - 2 : (items ? (argc > 0 ? 0 : -1) : argc - 1);
    const BitmapBuffer* source = sourceArg >= 0 ? SlotBitmap(L, args[sourceArg]) : nullptr;
    if (items) {
        CheckItems(L, source);
        lua_pop(L, 1);  // the content; the items table is stored
    } else if (!crop) {
        KEL_FUZZ_CHECK(lua_istable(L, -1));
        double v[4];
        for (int k = 0; k < 4; ++k) {
            lua_rawgeti(L, -1, k + 1);
            KEL_FUZZ_CHECK(lua_type(L, -1) == LUA_TNUMBER);
            v[k] = lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        if (source != nullptr) {
            const double w = source->GetWidth(), h = source->GetHeight();
            KEL_FUZZ_CHECK(0 <= v[0] && v[0] <= v[2] && v[2] <= w);
            KEL_FUZZ_CHECK(0 <= v[1] && v[1] <= v[3] && v[3] <= h);
        }
    } else {
        LBitmap* block = KelToLBitmap(L, -1);
        KEL_FUZZ_CHECK(block != nullptr && block->bitmap != nullptr && block->self == block);
        if (source != nullptr) CheckCropped(L, source, block->bitmap, args[argc - 1]);
    }
    StoreTop(L, result);
}

void RunProgram(Session& s, FuzzInput& in) {
    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        const std::uint8_t code = in.U8();
        const int slot = in.U8() % kSlots;
        switch (code % 10) {
            case 0:
            case 1:
                MakeBitmap(s, in, slot);
                break;
            case 2:
                MakeOtherValue(s, in, slot);
                break;
            case 3:
                MakeRectTable(s, in, slot);
                break;
            case 4:
            case 5:
            case 6:
                CallDoor(s, in);
                break;
            case 7:
                s.mode = static_cast<std::uint8_t>(in.U8() % 4);
                s.trigger = s.messages + 1 + in.U8() % 8;
                break;
            case 8:
                lua_gc(s.L, LUA_GCCOLLECT, 0);
                break;
            default: {
                const std::uint8_t which = in.U8();
                switch (which % 3) {
                    case 0:
                        SetAllocationFailure(which / 3);
                        break;
                    case 1:
                        KelGlobalFailAfter(which / 48);
                        break;
                    default: {
                        const std::uint16_t at = in.U16();
                        s.luaFailNext = 1 + at % 512;
                        s.luaFailOnNext = (at & 0x8000) != 0;
                        break;
                    }
                }
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static log4cplus::Initializer initializer;
    log4cplus::Logger logger = CommonLogger();
    logger.removeAllAppenders();
    logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    // Every record is formatted, as with a host that logs at debug level.
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    SetErrorPauseForTesting(0);
    KelCreateCancelEvent(static_cast<long>(getpid()));
    std::atexit([] { KelRemoveCancelEvent(static_cast<long>(getpid())); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const long liveBlocks = KelGlobalLiveBlocks();
    const long liveBitmaps = BitmapBuffer::LiveCount();
    ResetProgressThrottleForTesting();
    KelCreateCancelEvent(static_cast<long>(getpid()));  // not signalled

    Session s;
    g_session = &s;
    s.L = lua_newstate(Allocate, &s);
    KEL_FUZZ_CHECK(s.L != nullptr);
    luaL_openlibs(s.L);
    KelRegisterLBitmap(s.L);
    lua_pushcfunction(s.L, CallBack);
    lua_setglobal(s.L, "CallBack");
    lua_newtable(s.L);
    lua_setfield(s.L, LUA_REGISTRYINDEX, "fuzz_slots");
    register_in_engine(s.L);

    RunProgram(s, in);

    KelGlobalFailAfter(-1);
    SetAllocationFailure(0);
    lua_close(s.L);
    g_session = nullptr;
    KEL_FUZZ_CHECK(BitmapBuffer::LiveCount() == liveBitmaps);
    KEL_FUZZ_CHECK(KelGlobalLiveBlocks() == liveBlocks);
    return 0;
}
