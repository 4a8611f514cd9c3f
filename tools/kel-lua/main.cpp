// kel-lua SCRIPT [ARGS]: a Lua 5.1 host for the AutoCrop plug-in.
//
// It loads libkel_AutoCrop.so at run time, calls register_in_engine (the
// globals GetAutoCrop and Crop) and gives scripts what the plug-in expects of
// its host: LBitmap values (the registry's "LBitmap" metatable, from the host
// layer), a CallBack function for the status messages (writing them to
// standard error until the script defines its own) and the cancel event of
// this process, which Ctrl-C signals so that a running Crop or GetAutoCrop
// stops. On top come LoadBitmap, SaveBitmap and two folder helpers.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <lua.hpp>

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

void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "usage: kel-lua [options] SCRIPT [ARGS...]\n"
        "\n"
        "Runs a Lua 5.1 script with the AutoCrop plug-in registered: GetAutoCrop(bitmap)\n"
        "gives the content rectangle {left, top, right, bottom}, Crop(bitmap, rect) a new\n"
        "bitmap. The script's arguments are in the table arg (arg[0] is the script).\n"
        "\n"
        "The host adds:\n"
        "  LoadBitmap(path [, dpi])  a 24-bit RGB bitmap read from PNG, JPEG, TIFF, WebP\n"
        "                            or PNM; dpi replaces the file's own resolution (needed\n"
        "                            for files that store none). nil, message on failure\n"
        "  SaveBitmap(bitmap, path)  writes the bitmap (type from the extension: .png, .jpg,\n"
        "                            .tif, .webp, .ppm) with its resolution, replacing an\n"
        "                            existing file in one step. true, or nil, message\n"
        "  bitmap:width(), bitmap:height(), bitmap:resolution(), bitmap:format()\n"
        "  NewBitmap(width, height [, dpi [, format]])\n"
        "  ListFiles(folder)         sorted names of the folder's files (no folders)\n"
        "  MakeFolder(path)          creates a folder and its parents; true or nil, message\n"
        "  CallBack(message)         receives the plug-in's status messages (\"Crop:%%42\",\n"
        "                            \"Crop:OK\", \"GetAutoCrop:FAIL\"); writes them to standard\n"
        "                            error until the script defines its own\n"
        "\n"
        "Ctrl-C signals this process's cancel event, so that a running Crop or\n"
        "GetAutoCrop stops, and ends the script; a second Ctrl-C ends the program.\n"
        "\n"
        "options:\n"
        "  --plugin PATH   the plug-in to load (default: $%s, then the one\n"
        "                  installed beside this program, then the build tree's, then\n"
        "                  the system's)\n"
        "  --log LEVEL     the plug-in's log records on standard error: debug, error or\n"
        "                  off (default off)\n"
        "  -h, --help      this text\n"
        "  --version       the version\n"
        "\n"
        "exit status: the script's os.exit value, 0 when it ends normally, 1 on a\n"
        "script error, 2 for bad usage or a plug-in that cannot be loaded, 130 when\n"
        "interrupted.\n",
        kPluginEnv);
}

// ---- interrupts ----

std::atomic<lua_State*> g_state{nullptr};
std::atomic<bool> g_interrupted{false};

// Stays set: an error raised inside CallBack is dropped by the plug-in, and a
// script may catch one with pcall, so every later step raises it again.
void InterruptHook(lua_State* L, lua_Debug*) { luaL_error(L, "interrupted"); }

// First Ctrl-C: the cancel event for the plug-in, and a hook that stops the
// script at its next instruction. A second one, or SIGTERM/SIGHUP, ends the
// process (the watcher removes pending temporary files).
bool OnInterrupt(int sig, int count) {
    if (sig == SIGINT && count == 1) {
        g_interrupted.store(true);
        KelSignalCancelEvent(static_cast<long>(::getpid()));
        lua_State* L = g_state.load();
        if (L != nullptr) lua_sethook(L, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
        return false;
    }
    KelRemoveCancelEvent(static_cast<long>(::getpid()));
    return true;
}

void RemoveCancelEvent() { KelRemoveCancelEvent(static_cast<long>(::getpid())); }

// ---- script functions of the host ----

int DefaultCallBack(lua_State* L) {
    const char* message = luaL_checkstring(L, 1);
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    return 0;
}

int Fail(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushstring(L, message.c_str());
    return 2;
}

int LoadBitmap(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const lua_Integer dpiArg = luaL_optinteger(L, 2, 0);
    if (dpiArg < 0 || dpiArg > INT_MAX) return luaL_argerror(L, 2, "dpi out of range");

    SourceImage src;
    std::string error;
    if (!src.Open(path, 0, &error)) return Fail(L, std::string(path) + ": " + error);
    const std::uint32_t dpi =
        dpiArg > 0 ? static_cast<std::uint32_t>(dpiArg) : RoundedDpi(src.facts());
    if (dpi == 0 || dpi > INT_MAX)
        return Fail(L, std::string(path) + ": no resolution stored in the file; use LoadBitmap(path, dpi)");
    const std::uint64_t bytes = static_cast<std::uint64_t>(src.width()) *
                                static_cast<std::uint64_t>(src.height()) * 3;
    if (bytes > 0xFFFFFFFFull) return Fail(L, std::string(path) + ": too large for a bitmap");
    PixelBuffer pixels;
    if (!src.Decode(true, &pixels, &error)) return Fail(L, std::string(path) + ": " + error);

    const unsigned int w = static_cast<unsigned int>(pixels.width);
    const unsigned int h = static_cast<unsigned int>(pixels.height);
    BitmapBuffer* bitmap =
        new BitmapBuffer(w, h, w * 3, IF_RGB24, static_cast<int>(dpi), 0, nullptr, false);
    if (bitmap == nullptr) return Fail(L, std::string(path) + ": memory not available");
    unsigned char* rows = bitmap->Lock(0, h);
    if (rows == nullptr) {
        delete bitmap;
        return Fail(L, std::string(path) + ": memory not available");
    }
    std::memcpy(rows, pixels.data.get(), pixels.size);
    bitmap->Unlock(rows);
    KelPushLBitmap(L, bitmap);
    return 1;
}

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
        return Fail(L, std::string(path) + ": unknown image type (use .png, .jpg, .tif, .webp or .ppm)");

    const std::int32_t w = static_cast<std::int32_t>(bitmap->GetWidth());
    const std::int32_t h = static_cast<std::int32_t>(bitmap->GetHeight());
    if (w <= 0 || h <= 0) return Fail(L, std::string(path) + ": the bitmap has no pixels");
    const std::int32_t channels = format == IF_GREY8 ? 1 : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
    std::vector<std::uint8_t> packed;
    try {
        packed.resize(rowBytes * static_cast<std::size_t>(h));
    } catch (const std::bad_alloc&) {
        return Fail(L, std::string(path) + ": memory not available");
    }
    const unsigned char* rows = bitmap->Lock(0, static_cast<unsigned int>(h));
    if (rows == nullptr) return Fail(L, std::string(path) + ": the bitmap cannot be read");
    const std::size_t stride = bitmap->GetRowBytes();
    for (std::int32_t y = 0; y < h; ++y) {
        const unsigned char* src = rows + static_cast<std::size_t>(y) * stride;
        std::uint8_t* dst = packed.data() + static_cast<std::size_t>(y) * rowBytes;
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
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return Fail(L, std::string(folder) + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::stat((std::string(folder) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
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
    std::string error;
    if (!MakeDirectories(path, &error)) return Fail(L, error);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- the plug-in ----

std::string ExecutableDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return DirName(buf);
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The plug-in paths to try, in order.
std::vector<std::string> PluginCandidates(const std::string& option) {
    if (!option.empty()) return {option};
    std::vector<std::string> out;
    if (const char* env = std::getenv(kPluginEnv); env != nullptr && *env != '\0')
        return {env};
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
    out.push_back(KEL_PLUGIN_SONAME);  // the dynamic linker's search path
#else
    out.push_back("libkel_AutoCrop.so.1");
#endif
    return out;
}

using RegisterFunction = int (*)(lua_State*);

void* LoadPlugin(const std::string& option, std::string* used, std::string* error) {
    const std::vector<std::string> candidates = PluginCandidates(option);
    std::string reasons;
    for (const std::string& path : candidates) {
        const bool isPath = path.find('/') != std::string::npos;
        if (isPath && !Exists(path) && candidates.size() > 1) continue;
        void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib != nullptr) {
            *used = path;
            return lib;
        }
        const char* why = ::dlerror();
        reasons += std::string("\n  ") + (why != nullptr ? why : path.c_str());
    }
    *error = "cannot load the AutoCrop plug-in (set " + std::string(kPluginEnv) +
             " or use --plugin PATH)" + reasons;
    return nullptr;
}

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
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    StartInterruptWatcher(&OnInterrupt);

    std::string pluginOption;
    std::string logLevel = "off";
    int first = 1;
    for (; first < argc; ++first) {
        const std::string a = argv[first];
        if (a == "-h" || a == "--help") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("kel-lua (kel_AutoCrop) %s, %s\n", KEL_VERSION, LUA_RELEASE);
            return 0;
        }
        if (a == "--plugin" || a == "--log") {
            if (first + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", kProgram, a.c_str());
                return 2;
            }
            (a == "--plugin" ? pluginOption : logLevel) = argv[++first];
            continue;
        }
        if (a == "--") {
            ++first;
            break;
        }
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n%s: try 'kel-lua --help'\n", kProgram,
                         a.c_str(), kProgram);
            return 2;
        }
        break;
    }
    if (first >= argc) {
        std::fprintf(stderr, "%s: no script given\n%s: try 'kel-lua --help'\n", kProgram, kProgram);
        return 2;
    }
    if (logLevel != "off" && logLevel != "debug" && logLevel != "error") {
        std::fprintf(stderr, "%s: --log takes debug, error or off\n", kProgram);
        return 2;
    }

    log4cplus::Initializer logInit;
    if (logLevel == "off")
        CommonLogger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    else
        CommonLoggerToStderr(logLevel == "debug" ? log4cplus::DEBUG_LOG_LEVEL
                                                 : log4cplus::ERROR_LOG_LEVEL);

    std::string error;
    if (!StartImageIO(argv[0], 0, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }
    std::string pluginPath;
    void* plugin = LoadPlugin(pluginOption, &pluginPath, &error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }
    auto registerInEngine = reinterpret_cast<RegisterFunction>(::dlsym(plugin, kEntryName));
    if (registerInEngine == nullptr) {
        std::fprintf(stderr, "%s: %s has no %s\n", kProgram, pluginPath.c_str(), kEntryName);
        return 2;
    }

    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        std::fprintf(stderr, "%s: cannot create the interpreter\n", kProgram);
        return 2;
    }
    luaL_openlibs(L);
    KelRegisterLBitmap(L);
    lua_register(L, "CallBack", DefaultCallBack);
    lua_register(L, "LoadBitmap", LoadBitmap);
    lua_register(L, "SaveBitmap", SaveBitmap);
    lua_register(L, "ListFiles", ListFiles);
    lua_register(L, "MakeFolder", MakeFolder);

    const long pid = static_cast<long>(::getpid());
    if (KelCreateCancelEvent(pid))
        std::atexit(RemoveCancelEvent);  // also after os.exit in the script
    else
        std::fprintf(stderr, "%s: no cancel event (Ctrl-C cannot stop a running Crop)\n", kProgram);
    // The plug-in announces itself on standard output; the script's output
    // stays its own, so the line goes to standard error.
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    if (savedStdout >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    registerInEngine(L);
    std::fflush(stdout);
    if (savedStdout >= 0) {
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
    }

    // arg: [0] the script, [1 ..] its arguments, [-1] this program.
    const char* script = argv[first];
    lua_createtable(L, argc - first - 1, 2);
    lua_pushstring(L, argv[0]);
    lua_rawseti(L, -2, -1);
    for (int i = first; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - first);
    }
    lua_setglobal(L, "arg");

    int status = 0;
    lua_pushcfunction(L, Traceback);
    const int handler = lua_gettop(L);
    if (luaL_loadfile(L, script) != 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, lua_tostring(L, -1));
        status = 1;
    } else {
        for (int i = first + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
        g_state.store(L);
        if (lua_pcall(L, argc - first - 1, 0, handler) != 0) {
            const char* message = lua_tostring(L, -1);
            if (g_interrupted.load()) {
                std::fprintf(stderr, "%s: interrupted\n", kProgram);
                status = 130;
            } else {
                std::fprintf(stderr, "%s: %s\n", kProgram, message != nullptr ? message : "error");
                status = 1;
            }
        }
        g_state.store(nullptr);
    }
    lua_close(L);
    return status;
}
