// kel-lua [OPTIONS] SCRIPT [ARGS]: a Lua 5.1 host for the AutoCrop plug-in.
//
// It loads libkel_AutoCrop.so at run time, calls register_in_engine (the
// globals GetAutoCrop, GetAutoCropItems and Crop) and gives scripts what the
// plug-in expects of its host: LBitmap values (the registry's "LBitmap"
// metatable, from the host layer), a CallBack function for the status messages
// and the cancel event of this process, which Ctrl-C signals so that a running
// Crop or GetAutoCrop stops. On top come LoadBitmap, SaveBitmap and two folder
// helpers. Quiet by default: the plug-in's registration line and its progress
// and ":OK" messages reach standard error only with -v; failures and errors
// always do. Options are parsed with CLI11; everything from SCRIPT on belongs
// to the script.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <lua.hpp>
#include <new>
#include <string>
#include <vector>

#include "CommonLogger.h"
#include "LuaBitmap.h"
#include "NamedEvent.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#include "tools/common/Paths.h"
#include "tools/common/SafeOutput.h"

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "kel-lua";
constexpr const char* kPluginEnv = "KEL_AUTOCROP_PLUGIN";
constexpr const char* kEntryName = "register_in_engine";
// Also returned when start-up fails, for example when the interpreter cannot be created, which
// keeps 1 for errors of the script.
constexpr int kUsageError = 2;

// The part of --help after the options: what scripts get, Ctrl-C, exit status.
const char* const kHelpFooter =
    R"(Runs a Lua 5.1 script with the AutoCrop plug-in registered. The script's
arguments are in the table arg (arg[0] is the script) and in "...". SCRIPT "-"
reads the script from standard input.

The plug-in gives:
  GetAutoCrop(bitmap)       the content rectangle {left, top, right, bottom},
                            right and bottom inclusive; {0, 0, width, height}
                            for a blank scan or a rectangle under 10 pixels
  GetAutoCropItems(bitmap)  items, content: every item with corners, angle and
                            box {left, top, right, bottom} (right and bottom
                            one past the end, so Crop(bitmap, item) cuts it),
                            and "none", "found" or "whole"
  Crop(bitmap, rect)        a new bitmap of rect (right and bottom one past
                            the end)
  Each returns nothing on failure and reports to CallBack ("Crop:%42",
  "Crop:OK", "GetAutoCrop:FAIL - reason").

The host adds:
  LoadBitmap(path [, dpi])  a 24-bit RGB bitmap read from PNG, JPEG, TIFF, WebP
                            or PNM; dpi replaces the file's own resolution
                            (needed for files that store none). nil, message
                            on failure
  SaveBitmap(bitmap, path)  writes the bitmap (type from the extension: .png,
                            .jpg, .tif, .webp, .ppm) with its resolution,
                            replacing an existing file in one step. true, or
                            nil, message
  bitmap:width(), bitmap:height(), bitmap:resolution(), bitmap:format()
  NewBitmap(width, height [, dpi [, format]])
  ListFiles(folder)         sorted names of the folder's files (no folders)
  MakeFolder(path)          creates a folder and its parents; true or nil,
                            message
  CallBack(message)         receives every status message of the plug-in; until
                            the script defines its own, failures go to standard
                            error, and with -v progress and ":OK" too

The plug-in loaded: --plugin PATH, else $KEL_AUTOCROP_PLUGIN, else the one
installed beside this program (../lib), else the build tree's, else the one
on the system's library path.

Ctrl-C signals this process's cancel event, so that a running Crop or
GetAutoCrop stops, and ends the script; a second Ctrl-C ends the program.

Exit status: the script's os.exit value, 0 when it ends normally, 1 on a
script error, 2 for bad usage or a plug-in that cannot be loaded, 130 when
interrupted.)";

// CLI11's usage line, with the script and its arguments.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " [OPTIONS] SCRIPT [ARGS...]\n";
    }
};

// ---- interrupts ----

std::atomic<lua_State*> g_state{nullptr};
// Lets main tell an interrupt from an ordinary script error without looking at the error's text.
std::atomic<bool> g_interrupted{false};

// Stays set: an error raised inside CallBack is dropped by the plug-in, and a
// script may catch one with pcall, so every later step raises it again.
void InterruptHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted"); }

// First Ctrl-C: the cancel event for the plug-in, and a hook that stops the
// script at its next instruction. A second one, or SIGTERM/SIGHUP, ends the
// process (the watcher removes pending temporary files).
bool OnInterrupt(int sig, int count) {
    // This runs on the watcher thread while the script runs on the main one. The flag is stored
    // before the hook is set, so main finds it set when the hook's error comes out of lua_pcall.
    // Returning false keeps the process alive for the script to unwind.
    if (sig == SIGINT && count == 1) {
        g_interrupted.store(true);
        KelSignalCancelEvent(static_cast<long>(::getpid()));
        lua_State* L = g_state.load();
        if (L != nullptr)
            lua_sethook(L, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
        return false;
    }
    // Ending by a signal skips the atexit functions, so the cancel event has to be removed here as
    // well.
    KelRemoveCancelEvent(static_cast<long>(::getpid()));
    return true;
}

void RemoveCancelEvent() { KelRemoveCancelEvent(static_cast<long>(::getpid())); }

// ---- script functions of the host ----

// With -v every status message goes to standard error; without, only failures.
bool g_verbose = false;

// Stands in until the script defines its own CallBack. A failure is recognised by ":FAIL" anywhere
// in the message, so "Crop:%42" stays silent without -v.
int DefaultCallBack(lua_State* L) {
    const char* message = luaL_checkstring(L, 1);
    if (!g_verbose && std::strstr(message, ":FAIL") == nullptr) return 0;
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    return 0;
}

// The usual Lua failure result, nil and a message. Lua copies the text, so a temporary string may
// be passed, and callers return this function's value directly as their result count.
int Fail(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushstring(L, message.c_str());
    return 2;
}

// Reads the file's facts first and decodes only once resolution and size are acceptable, so a
// refused file costs no pixel memory. Bad arguments raise a Lua error, while problems with the
// file return nil and a message.
int LoadBitmap(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const lua_Integer dpiArg = luaL_optinteger(L, 2, 0);
    // Argument errors are raised before any object with a destructor exists, because a Lua error
    // may leave the function by longjmp and skip destructors.
    if (dpiArg < 0 || dpiArg > INT_MAX) return luaL_argerror(L, 2, "dpi out of range");

    SourceImage src;
    std::string error;
    if (!src.Open(path, 0, &error)) return Fail(L, std::string(path) + ": " + error);
    const std::uint32_t dpi =
        dpiArg > 0 ? static_cast<std::uint32_t>(dpiArg) : RoundedDpi(src.facts());
    // The upper limit is there because the value is passed on as an int below.
    if (dpi == 0 || dpi > INT_MAX)
        return Fail(
            L, std::string(path) + ": no resolution stored in the file; use LoadBitmap(path, dpi)");
    // Computed in 64 bits, as the product can pass the 32-bit limit tested next: 40000 x 40000 x 3
    // is 4.8 billion, above 4294967295.
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(src.width()) * static_cast<std::uint64_t>(src.height()) * 3;
    if (bytes > 0xFFFFFFFFull) return Fail(L, std::string(path) + ": too large for a bitmap");
    PixelBuffer pixels;
    if (!src.Decode(true, &pixels, &error)) return Fail(L, std::string(path) + ": " + error);

    const unsigned int w = static_cast<unsigned int>(pixels.width);
    const unsigned int h = static_cast<unsigned int>(pixels.height);
    BitmapBuffer* bitmap =
        new BitmapBuffer(w, h, w * 3, IF_RGB24, static_cast<int>(dpi), 0, nullptr, false);
    if (bitmap == nullptr) return Fail(L, std::string(path) + ": memory not available");
    unsigned char* rows = bitmap->Lock(0, h);
    // The bitmap has not been given to Lua yet, so it must be deleted here.
    if (rows == nullptr) {
        delete bitmap;
        return Fail(L, std::string(path) + ": memory not available");
    }
    // One copy is enough because the bitmap was created with rows of exactly w * 3 bytes, without
    // padding.
    std::memcpy(rows, pixels.data.get(), pixels.size);
    bitmap->Unlock(rows);
    KelPushLBitmap(L, bitmap);
    return 1;
}

// Packs the bitmap's rows into plain RGB or grey and writes them through a PendingOutput, so an
// existing file stays as it was until the new one is complete. Everything that can be refused
// about the bitmap or the file name is tested before the output is begun.
int SaveBitmap(lua_State* L) {
    LBitmap* block = KelToLBitmap(L, 1);
    if (block == nullptr) return luaL_typerror(L, 1, kLBitmapMetatable);
    const char* path = luaL_checkstring(L, 2);
    const BitmapBuffer* bitmap = block->bitmap;
    if (bitmap == nullptr) return Fail(L, "the bitmap is empty");
    const ImageFormat format = bitmap->GetFormat();
    if (format != IF_RGB24 && format != IF_BGR24 && format != IF_GREY8)
        return Fail(L, "only 24-bit RGB or BGR and 8-bit grey bitmaps can be saved");
    const ImageFileFormat type = FormatOfExtension(ExtensionOf(path));
    if (type == ImageFileFormat::Unknown)
        return Fail(
            L, std::string(path) + ": unknown image type (use .png, .jpg, .tif, .webp or .ppm)");

    const std::int32_t w = static_cast<std::int32_t>(bitmap->GetWidth());
    const std::int32_t h = static_cast<std::int32_t>(bitmap->GetHeight());
    if (w <= 0 || h <= 0) return Fail(L, std::string(path) + ": the bitmap has no pixels");
    const std::int32_t channels = format == IF_GREY8 ? 1 : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> packed;
    // The exception is turned into an ordinary nil and message here, since it must not travel
    // through Lua's C code.
    try {
        packed.resize(rowBytes * static_cast<std::size_t>(h));
    } catch (const std::bad_alloc&) {
        return Fail(L, std::string(path) + ": memory not available");
    }
    const unsigned char* rows = bitmap->Lock(0, static_cast<unsigned int>(h));
    if (rows == nullptr) return Fail(L, std::string(path) + ": the bitmap cannot be read");
    // A row may occupy more bytes than its pixels: 5 RGB pixels take 15 bytes but could be stored
    // in 16. Source and target offsets are therefore computed separately.
    const std::size_t stride = bitmap->GetRowBytes();
    for (std::int32_t y = 0; y < h; ++y) {
        const unsigned char* src = rows + static_cast<std::size_t>(y) * stride;
        std::uint8_t* dst = packed.data() + static_cast<std::size_t>(y) * rowBytes;
        // Red and blue change places, because the writer receives RGB order; the other two formats
        // are copied as they are.
        if (format == IF_BGR24) {
            for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
                dst[x * 3] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3];
            }
        } else {
            std::memcpy(dst, src, rowBytes);
        }
    }
    bitmap->Unlock(rows);

    const int resolution = bitmap->GetResolution();
    std::string error;
    PendingOutput out;
    // The || chain fixes the order: the descriptor is read only after Begin has opened it, and
    // Commit runs only after a complete write. When a step fails, the destructor of out removes
    // the temporary file. A resolution of zero or less is passed as 0.
    if (!out.Begin(path, true, &error) ||
        !WritePixels(packed.data(), w, h, channels,
                     resolution > 0 ? static_cast<std::uint32_t>(resolution) : 0, type,
                     out.descriptor(), &error) ||
        !out.Commit(&error))
        return Fail(L, std::string(path) + ": " + error);
    lua_pushboolean(L, 1);
    return 1;
}

int ListFiles(lua_State* L) {
    const char* folder = luaL_checkstring(L, 1);
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // The error_code forms do not throw. A failure while reading also ends the loop, so ec is
    // tested afterwards to tell it from the normal end.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // A separate error code means that an entry whose type cannot be read is left out without
        // ending the listing. Links to regular files count as files.
        if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(L, std::string(folder) + ": " + ec.message());
    // The folder's own order is unspecified. Sorting compares bytes, so page10.png comes before
    // page2.png.
    std::sort(names.begin(), names.end());
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        lua_pushstring(L, names[i].c_str());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int MakeFolder(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Creation reports no error for a folder that already exists, so repeating the call succeeds.
    // The second test makes sure that the path really is a folder.
    if (ec || !std::filesystem::is_directory(path, ec))
        return Fail(L,
                    std::string(path) + ": " + (ec ? ec.message() : std::string("not a folder")));
    lua_pushboolean(L, 1);
    return 1;
}

// ---- the plug-in ----

std::string ExecutableDir() {
    // An empty result means that the link could not be read; PluginCandidates then leaves out the
    // places beside the program.
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// A path that cannot be examined counts as missing.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The plug-in paths to try, in order.
std::vector<std::string> PluginCandidates(const std::string& option) {
    // A path given by option or environment is the only candidate, so a mistake in it is reported
    // instead of being hidden by another plug-in that happens to load. The option wins over the
    // environment, and an empty variable counts as unset.
    if (!option.empty()) return {option};
    std::vector<std::string> out;
    if (const char* env = std::getenv(kPluginEnv); env != nullptr && *env != '\0') return {env};
    const std::string exeDir = ExecutableDir();
#if defined(KEL_PLUGIN_SONAME) && defined(KEL_RELATIVE_LIBDIR)
    if (!exeDir.empty()) {
        out.push_back(exeDir + "/" + KEL_PLUGIN_SONAME);
        out.push_back(exeDir + "/../" KEL_RELATIVE_LIBDIR "/" + KEL_PLUGIN_SONAME);
    }
#endif
#if defined(KEL_BUILD_PLUGIN_PATH) && defined(KEL_BUILD_BINARY_DIR)
    // The build tree's plug-in, for the program run from its build folder.
    if (exeDir == KEL_BUILD_BINARY_DIR) out.push_back(KEL_BUILD_PLUGIN_PATH);
#endif
#if defined(KEL_INSTALL_PLUGIN_PATH)
    out.push_back(KEL_INSTALL_PLUGIN_PATH);
#endif
#if defined(KEL_PLUGIN_SONAME)
    // Without a slash in the name, dlopen searches the system's library folders, which is why this
    // entry comes last.
    out.push_back(KEL_PLUGIN_SONAME);  // the dynamic linker's search path
#else
    out.push_back("libkel_AutoCrop.so.1");
#endif
    return out;
}

using RegisterFunction = int (*)(lua_State*);

// Returns the handle of the first candidate that loads and stores its path in used. When none
// does, the error lists the reason for each attempt on a line of its own.
void* LoadPlugin(const std::string& option, std::string* used, std::string* error) {
    const std::vector<std::string> candidates = PluginCandidates(option);
    std::string reasons;
    for (const std::string& path : candidates) {
        const bool isPath = path.find('/') != std::string::npos;
        // Absent files are passed over so that they do not clutter the message. A single candidate
        // is tried even when absent, so that the user gets dlopen's reason for it.
        if (isPath && !Exists(path) && candidates.size() > 1) continue;
        // RTLD_NOW resolves every function at once, so a missing symbol shows up here and not in
        // the middle of a script.
        void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) {
            *used = path;
            return lib;
        }
        // Read straight away, because the next dl call replaces the text.
        const char* why = ::dlerror();
        reasons += std::string("\n  ") + (why != nullptr ? why : path.c_str());
    }
    *error = "cannot load the AutoCrop plug-in (set " + std::string(kPluginEnv) +
             " or use --plugin PATH)" + reasons;
    return nullptr;
}

// lua_pcall runs this before the stack is unwound, so the failing calls can still be listed. Error
// values that are neither strings nor numbers pass through unchanged, and so does the message when
// the script has removed debug or its traceback function.
int Traceback(lua_State* L) {
    if (!lua_isstring(L, 1)) return 1;
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 2);
        return 1;
    }
    lua_pushvalue(L, 1);
    // Level 1 would be this handler itself; level 2 starts the trace at the function that raised
    // the error.
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    StartInterruptWatcher(&OnInterrupt);

    CLI::App app("kel-lua: a Lua 5.1 host for the AutoCrop plug-in.", kProgram);
    app.formatter(std::make_shared<UsageFormatter>());
    app.footer(kHelpFooter);
    std::string pluginOption;
    std::string logLevel = "off";
    app.add_option("--plugin", pluginOption, "the plug-in to load (default: see below)")
        ->type_name("PATH");
    app.add_option("--log", logLevel, "the plug-in's log records on standard error")
        ->check(CLI::IsMember({"debug", "error", "off"}))
        ->type_name("LEVEL")
        ->default_str("off");
    app.add_flag("-v,--verbose", g_verbose,
                 "the plug-in's registration line and every status message\n"
                 "on standard error (without it: failures only)");
    app.set_version_flag(
        "--version", std::string(kProgram) + " (kel_AutoCrop) " + KEL_VERSION + ", " + LUA_RELEASE);
    // Everything from the script on is the script's.
    app.prefix_command();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help, the version or the error here. Help and version give 0; its
        // various error codes all become 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : kUsageError;
    }
    std::vector<std::string> rest = app.remaining();
    // A leading "--" ends the options and is not part of the script's arguments, so "kel-lua --
    // -x.lua" runs the file -x.lua.
    if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
    if (rest.empty()) {
        std::fprintf(stderr, "%s: no script given\n%s: try 'kel-lua --help'\n", kProgram, kProgram);
        return kUsageError;
    }
    // An option the parser does not know ends up among the remaining words, where it would be
    // taken for the script. It is refused unless "--" came before it; a lone "-" is let through,
    // as it means standard input.
    if (rest.front().size() > 1 && rest.front()[0] == '-' && app.remaining().front() != "--") {
        std::fprintf(stderr, "%s: unknown option %s\n%s: try 'kel-lua --help'\n", kProgram,
                     rest.front().c_str(), kProgram);
        return kUsageError;
    }

    // Must live as long as anything may log, so it stays a local of main and shuts logging down
    // when main returns.
    log4cplus::Initializer logInit;
    if (logLevel == "off")
        CommonLogger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    else
        CommonLoggerToStderr(logLevel == "debug" ? log4cplus::DEBUG_LOG_LEVEL
                                                 : log4cplus::ERROR_LOG_LEVEL);

    std::string error;
    if (!StartImageIO(argv[0], 0, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kUsageError;
    }
    std::string pluginPath;
    void* plugin = LoadPlugin(pluginOption, &pluginPath, &error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kUsageError;
    }
    // Looked up before the interpreter is created, so this failure has no Lua state to close.
    auto registerInEngine = reinterpret_cast<RegisterFunction>(::dlsym(plugin, kEntryName));
    if (registerInEngine == nullptr) {
        std::fprintf(stderr, "%s: %s has no %s\n", kProgram, pluginPath.c_str(), kEntryName);
        return kUsageError;
    }

    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create the interpreter\n", kProgram);
        return kUsageError;
    }
    // The standard libraries, the bitmap type and the host's functions are all in place before the
    // plug-in registers and the script is loaded. CallBack is an ordinary global, so a script
    // replaces it by assigning its own.
    luaL_openlibs(L);
    KelRegisterLBitmap(L);
    lua_register(L, "CallBack", DefaultCallBack);
    lua_register(L, "LoadBitmap", LoadBitmap);
    lua_register(L, "SaveBitmap", SaveBitmap);
    lua_register(L, "ListFiles", ListFiles);
    lua_register(L, "MakeFolder", MakeFolder);

    const long pid = static_cast<long>(::getpid());
    // Running without the event is allowed: Ctrl-C then still stops the script through the hook.
    if (KelCreateCancelEvent(pid))
        std::atexit(RemoveCancelEvent);  // also after os.exit in the script
    else
        std::fprintf(stderr, "%s: no cancel event (Ctrl-C cannot stop a running Crop)\n", kProgram);
    // The plug-in announces itself on standard output; the script's output
    // stays its own, so the line goes to standard error, and only with -v.
    std::fflush(stdout);
    // The descriptor itself is redirected, which catches the plug-in's output however it is
    // printed. The flush before keeps earlier text out of the sink.
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int sink = g_verbose ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If either descriptor is missing, nothing is redirected and registration goes ahead, so
    // standard output is never lost.
    if (savedStdout >= 0 && sink >= 0) ::dup2(sink, STDOUT_FILENO);
    registerInEngine(L);
    // Text still buffered by the plug-in must leave while the sink is in place, or it would appear
    // in the script's output after the restore.
    std::fflush(stdout);
    if (savedStdout >= 0) {
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
    }
    // With -v the sink is standard error itself, which has to stay open.
    if (sink >= 0 && sink != STDERR_FILENO) ::close(sink);

    // arg: [0] the script, [1 ..] its arguments, [-1] this program.
    const std::string& script = rest.front();
    // The script's own name is not counted: for "a.lua x y" this is 2, arg[0] is a.lua, arg[1] is
    // x and arg[2] is y.
    const int scriptArgs = static_cast<int>(rest.size()) - 1;
    lua_createtable(L, scriptArgs, 2);
    lua_pushstring(L, argv[0]);
    lua_rawseti(L, -2, -1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        lua_pushstring(L, rest[i].c_str());
        lua_rawseti(L, -2, static_cast<int>(i));
    }
    lua_setglobal(L, "arg");

    int status = 0;
    lua_pushcfunction(L, Traceback);
    // The handler lies below the chunk and its arguments, so this index stays valid when lua_pcall
    // takes those off the stack.
    const int handler = lua_gettop(L);
    // "-": the script from standard input.
    if (luaL_loadfile(L, script == "-" ? nullptr : script.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, lua_tostring(L, -1));
        status = 1;
    } else {
        // The same arguments go on the stack after the chunk, where the script receives them as
        // "...".
        for (std::size_t i = 1; i < rest.size(); ++i) lua_pushstring(L, rest[i].c_str());
        // Published only while the script runs, which is when the watcher may set its hook on this
        // state.
        g_state.store(L);
        if (lua_pcall(L, scriptArgs, 0, handler) != 0) {
            const char* message = lua_tostring(L, -1);
            // After a Ctrl-C any error that ends the script counts as the interrupt, whatever its
            // text, since the script may have wrapped or replaced the message.
            if (g_interrupted.load()) {
                std::fprintf(stderr, "%s: interrupted\n", kProgram);
                status = 130;
            } else {
                // The message is null when the script raised something other than a string or
                // number, such as a table.
                std::fprintf(stderr, "%s: %s\n", kProgram, message != nullptr ? message : "error");
                status = 1;
            }
        }
        // Withdrawn before lua_close, so that a later Ctrl-C finds no state to set the hook on.
        g_state.store(nullptr);
    }
    // Closing runs the remaining finalizers. The plug-in is still loaded at this point, so its
    // functions can be called from them.
    lua_close(L);
    return status;
}
