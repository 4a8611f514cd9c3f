/*
 * Runs programs and collects their output, and makes and reads the image and JSON data that goes
 * in and comes out. A run starts in SpawnOn, is read through PumpPipes until both descriptors are
 * -1, and is reaped by Finish, which completes the same RunResult. Pictures go from a Scan through
 * a VipsImage to a file and come back as an Image, while PNG, JPEG and TIFF bytes with chosen
 * headers are put together as plain strings. ParseJson and LoadImage report failure through a
 * return value and a text; the process, scan and format helpers throw runtime_error.
 */
#include "ToolTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; SpawnOn passes it on so that a child gets the
// test's own environment.
extern char** environ;

namespace {

// Works depth first, because rmdir takes only an empty directory. lstat keeps a symbolic link from
// being followed: the link is unlinked and its target stays. A path that does not exist is passed
// over.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    // The mode is widened first so that a directory left without read or write permission can
    // still be listed and emptied.
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const struct dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                // Without this test the recursion would enter the directory itself and then climb
                // into its parent.
                if (name != "." && name != "..") RemoveTree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Starts argv with standard input from stdinPath and standard output and
// error on the given descriptors; the error number of a failed start, with
// pid -1.
int SpawnOn(const std::vector<std::string>& argv, const std::string& stdinPath, int out, int err,
            pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order added. Its copies on 1 and 2 do not inherit
    // close-on-exec, so they survive the exec while the descriptors they were made from are
    // closed.
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // posix_spawn wants a null-terminated array of pointers. They point into argv's own strings,
    // so argv must stay unchanged until the call returns.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    *pid = -1;
    // The first argument is taken as a path, with no search through PATH. The error comes back as
    // the return value, not in errno, which is why callers pass it to strerror.
    const int rc = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// On success the caller owns both read ends and the pid, and has to drain the pipes and reap the
// child. On a failed start both read ends are closed before the throw.
pid_t Spawn(const std::vector<std::string>& argv, int* outFd, int* errFd,
            const std::string& stdinPath = "/dev/null") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = -1;
    // The parent's write ends are closed right after this, whether or not the start worked. While
    // one stayed open, the read end would not reach its end and the pump loops would go on
    // forever.
    const int rc = SpawnOn(argv, stdinPath, out[1], err[1], &pid);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

// Blocks until the child ends, taking up the wait again if a signal interrupts it. An exit with 3
// gives exitCode 3; a child ended by SIGKILL gives exitCode -1 and that signal's number.
void Finish(pid_t pid, RunResult* r) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r->exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r->exitCode = -1;
        r->signal = WTERMSIG(status);
    }
}

// Reads what is available from the two pipes; closes a pipe at its end.
void PumpPipes(int* outFd, int* errFd, RunResult* r, int timeoutMs) {
    // Open descriptors are packed to the front, so slot 0 is the error pipe once the output pipe
    // is closed. That is why the loop tells them apart by descriptor and not by index.
    pollfd fds[2];
    int n = 0;
    if (*outFd >= 0) fds[n++] = pollfd{*outFd, POLLIN, 0};
    if (*errFd >= 0) fds[n++] = pollfd{*errFd, POLLIN, 0};
    if (n == 0) return;
    // A timeout and an interrupted poll both return with nothing changed; the callers loop and ask
    // again.
    if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive without POLLIN, and must still lead to the read that finds the end
        // and closes the pipe.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[65536];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool isOut = fds[i].fd == *outFd;
        // Zero means the end of the pipe. An error other than EINTR counts as the end as well, and
        // EIO from a terminal's master side takes this way out.
        if (got > 0) {
            (isOut ? r->out : r->err).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (isOut ? *outFd : *errFd) = -1;
        }
    }
}

// Turns a null definition into an empty string, since a std::string must not be built from a null
// pointer.
std::string Definition(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

// mkdtemp writes the unique name over the X's in place, so it needs a writable, null-terminated
// copy of the pattern. An unset or empty TMPDIR falls back to /tmp.
ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/kel-tools-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

ScratchDir::~ScratchDir() { RemoveTree(m_path); }

// A final newline adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and an empty
// one, and empty text gives none.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// With in "/x" and out "/y", "$D/a $O/b" becomes "/x/a /y/b". The search goes on behind the
// inserted value, so a value that contains its own key cannot loop forever.
std::string Replace(std::string s, const Dirs& d) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"$D", d.in}, {"$O", d.out}})
        for (std::size_t at = s.find(key); at != std::string::npos;
             at = s.find(key, at + value.size()))
            s.replace(at, key.size(), value);
    return s;
}

std::vector<std::string> RunResult::outLines() const { return SplitLines(out); }
std::vector<std::string> RunResult::errLines() const { return SplitLines(err); }

RunResult RunProgram(const std::vector<std::string>& argv) { return RunProgram(argv, "/dev/null"); }

// Both pipes are drained side by side, and before the child is waited for: a child blocked on a
// full pipe would never exit. The 1000 ms limits a single poll, not the run, so a child that hangs
// holds up the caller.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath) {
    RunResult r;
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn(argv, &outFd, &errFd, stdinPath);
    while (outFd >= 0 || errFd >= 0) PumpPipes(&outFd, &errFd, &r, 1000);
    Finish(pid, &r);
    return r;
}

// The child sees a terminal on standard output, while its standard error stays a pipe. Terminal
// settings are left as they are, so with the usual defaults a newline arrives in out as "\r\n".
RunResult RunOnTerminal(const std::vector<std::string>& argv) {
    // grantpt and unlockpt have to come before the slave side can be opened. O_NOCTTY keeps the
    // terminal from becoming the test process's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int err[2];
    if (slave < 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("no pseudo-terminal");
    pid_t pid = -1;
    const int rc = SpawnOn(argv, "/dev/null", slave, err[1], &pid);
    ::close(slave);
    ::close(err[1]);
    if (rc != 0) {
        ::close(master);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // The master reads EIO once the child's side is closed: the end.
    RunResult r;
    int outFd = master, errFd = err[0];
    while (outFd >= 0 || errFd >= 0) PumpPipes(&outFd, &errFd, &r, 1000);
    Finish(pid, &r);
    return r;
}

Child::Child(const std::vector<std::string>& argv) { m_pid = Spawn(argv, &m_out, &m_err); }

// A child not yet waited for is killed and then reaped, so no zombie stays behind. After Wait the
// pid is -1, which keeps the signal from reaching an unrelated process that was given the same
// number.
Child::~Child() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
}

void Child::Pump(int timeoutMs) { PumpPipes(&m_out, &m_err, &m_result, timeoutMs); }

// Looks through all the error output gathered so far, so text that came before the call matches at
// once. Gives up when both pipes have ended or the time is over; the 50 ms polls keep the overrun
// short.
bool Child::WaitForErr(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (m_result.err.find(text) == std::string::npos) {
        if (m_out < 0 && m_err < 0) return false;
        if (std::chrono::steady_clock::now() > end) return false;
        Pump(50);
    }
    return true;
}

// May be called again: with the pipes and the pid at -1, a later call just returns the stored
// result.
RunResult Child::Wait() {
    while (m_out >= 0 || m_err >= 0) Pump(1000);
    if (m_pid > 0) {
        Finish(m_pid, &m_result);
        m_pid = -1;
    }
    return m_result;
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; FileExists
// tells a missing file from an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// readdir promises no order, so the names are sorted to make lists comparable. A directory that
// cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string AutocropExe() { return Definition(KEL_AUTOCROP_EXE); }
std::string KelLuaExe() { return Definition(KEL_LUA_EXE); }
std::string PluginPath() { return Definition(KEL_PLUGIN_FILE); }
std::string ExamplesDir() { return Definition(KEL_EXAMPLES_DIR); }
std::string CorpusDir() { return Definition(KEL_CORPUS_DIR); }

// ---- JSON ----

const Json& Json::operator[](const std::string& key) const {
    // A missing key yields this one shared value, so lookups such as line["a"]["b"] can be chained
    // without checks. Being static, it outlives the reference handed out.
    static const Json kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : it->second;
}

namespace {

// Copies the library's tree recursively into Json. All three number kinds become double, so
// integers beyond 2^53 can lose their last digits. A JSON null takes the default branch and stays
// a default Json.
Json FromLibrary(const nlohmann::json& value) {
    Json out;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out.type = Json::Bool;
            out.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            out.type = Json::Number;
            out.number = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            out.type = Json::String;
            out.string = value.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            out.type = Json::Array;
            for (const nlohmann::json& item : value) out.array.push_back(FromLibrary(item));
            break;
        case nlohmann::json::value_t::object:
            out.type = Json::Object;
            for (auto it = value.begin(); it != value.end(); ++it)
                out.object[it.key()] = FromLibrary(it.value());
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

bool ParseJson(const std::string& text, Json* out, std::string* error) {
    *out = Json();
    // Strict: one JSON text, nothing after it, no comments.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, a syntax error shows as a discarded value. By then *out has been
    // reset, so a failed parse leaves no earlier content in it.
    if (value.is_discarded()) {
        *error = "not one JSON text";
        return false;
    }
    *out = FromLibrary(value);
    return true;
}

// ---- images ----

void EnsureVips() {
    // If the start throws, call_once does not count it as done, and the next caller tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("test_tools") != 0) throw std::runtime_error("libvips does not start");
        // libvips keeps recent operations and can answer a repeated load from memory. With no
        // cache, a file rewritten under the same name is read afresh.
        vips_cache_set_max(0);
    });
}

std::string ToString(const Rect& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) +
           " " + std::to_string(r.bottom);
}

bool LoadImage(const std::string& path, Image* out, std::string* error, int page) {
    EnsureVips();
    *out = Image();
    // The page is passed as a loader option in the file name: page 2 of a.tif opens
    // "a.tif[page=2]". Page 0 adds nothing, so formats whose loader has no such option still open.
    const std::string name = page > 0 ? path + "[page=" + std::to_string(page) + "]" : path;
    VipsImage* image = vips_image_new_from_file(name.c_str(), nullptr);
    if (image == nullptr) {
        *error = vips_error_buffer();
        vips_error_clear();
        return false;
    }
    out->width = image->Xsize;
    out->height = image->Ysize;
    out->bands = image->Bands;
    // libvips counts resolution in pixels per millimetre, so 300 dpi reads as about 11.81 here.
    out->xres = image->Xres;
    const char* loader = nullptr;
    if (vips_image_get_string(image, "vips-loader", &loader) == 0 && loader) out->loader = loader;
    out->sixteen = image->BandFmt == VIPS_FORMAT_USHORT;
    if (image->BandFmt != VIPS_FORMAT_UCHAR && image->BandFmt != VIPS_FORMAT_USHORT) {
        g_object_unref(image);
        *error = "unexpected sample format";
        return false;
    }
    std::size_t size = 0;
    // Opening a file may read just its header; the pixels are decoded here, so a damaged file can
    // fail at this second point. The buffer is separate from the image and is freed with g_free.
    void* memory = vips_image_write_to_memory(image, &size);
    g_object_unref(image);
    if (memory == nullptr) {
        *error = vips_error_buffer();
        vips_error_clear();
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(out->width) *
                          static_cast<std::size_t>(out->height) *
                          static_cast<std::size_t>(out->bands);
    out->samples.resize(n);
    // Eight-bit samples are widened without scaling: 255 stays 255 and does not become 65535. The
    // sixteen flag tells which range applies.
    if (out->sixteen) {
        std::memcpy(out->samples.data(), memory, n * 2);
    } else {
        const auto* p = static_cast<const std::uint8_t*>(memory);
        for (std::size_t i = 0; i < n; ++i) out->samples[i] = p[i];
    }
    g_free(memory);
    return true;
}

Scan MakeScan(ScanKind kind, std::uint32_t dpi, std::uint32_t seed, std::int32_t channels,
              std::int32_t photos) {
    // The scene is only a plan until GenerateScan draws it, so channels and dust have to be set
    // before that call.
    ScanSpec plan = MakeScene(kind, dpi, photos, seed);
    plan.channels = channels;
    // An empty lid needs some dust to give the edge map a strong class;
    // without it the noise alone becomes edges and the whole scan is content.
    if (kind == ScanKind::Blank) plan.dustSpecks = 20;
    Scan scan;
    if (!GenerateScan(plan, &scan)) throw std::runtime_error("scan generation failed");
    return scan;
}

// The pixels are copied, so the caller's buffer may go away afterwards. The caller owns the
// returned image and has to unref it or hand it to SaveVips.
VipsImage* ToVips(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                  std::int32_t bands, std::uint32_t dpi) {
    EnsureVips();
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(bands);
    VipsImage* raw =
        vips_image_new_from_memory_copy(pixels, size, width, height, bands, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) throw std::runtime_error("vips_image_new_from_memory_copy failed");
    VipsImage* tagged = nullptr;
    const double perMm = dpi / 25.4;
    if (vips_copy(raw, &tagged, "interpretation",
                  bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, "xres", perMm,
                  "yres", perMm, nullptr) != 0)
        throw std::runtime_error("vips_copy failed");
    // The tagged image holds its own reference to raw, so only this function's reference is
    // dropped here.
    g_object_unref(raw);
    return tagged;
}

VipsImage* ToVips(const Scan& scan) {
    return ToVips(scan.pixels.data(), scan.width, scan.height, scan.channels, scan.dpi);
}

// Takes over the caller's reference and drops it on success and failure alike, so the image must
// not be used afterwards. The file name's suffix chooses the format, and saver options may follow
// it in brackets.
void SaveVips(VipsImage* image, const std::string& pathWithOptions) {
    const int rc = vips_image_write_to_file(image, pathWithOptions.c_str(), nullptr);
    g_object_unref(image);
    if (rc != 0) {
        const std::string why = vips_error_buffer();
        vips_error_clear();
        throw std::runtime_error("cannot write " + pathWithOptions + ": " + why);
    }
}

void SavePng(const Scan& scan, const std::string& path) { SaveVips(ToVips(scan), path); }

// Joins the pages into one tall column, which the TIFF saver cuts apart again by "page-height":
// three pages of 100 rows make an image of 300 rows with page-height 100. The height comes from
// the first page, so the pages have to be equally high.
void SaveTiffPages(const std::vector<Scan>& pages, std::uint32_t dpi, const std::string& path) {
    std::vector<VipsImage*> images;
    for (const Scan& page : pages) images.push_back(ToVips(page));
    VipsImage* joined = nullptr;
    const int joinedRc = vips_arrayjoin(images.data(), &joined, static_cast<int>(images.size()),
                                        "across", 1, nullptr);
    for (VipsImage* image : images) g_object_unref(image);
    VipsImage* multi = nullptr;
    if (joinedRc != 0 ||
        vips_copy(joined, &multi, "xres", dpi / 25.4, "yres", dpi / 25.4, nullptr) != 0) {
        if (joined != nullptr) g_object_unref(joined);
        vips_error_clear();
        throw std::runtime_error("cannot join the pages of " + path);
    }
    g_object_unref(joined);
    vips_image_set_int(multi, "page-height", pages.at(0).height);
    SaveVips(multi, path);
}

// A line that does not parse throws, and that includes an empty line in the middle; a final
// newline does no harm.
std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    for (const std::string& line : SplitLines(out)) {
        Json j;
        std::string error;
        if (!ParseJson(line, &j, &error))
            throw std::runtime_error("not JSON (" + error + "): " + line);
        lines.push_back(std::move(j));
    }
    return lines;
}

// A missing "rect" comes back as the shared default value, fails the type test and gives the four
// -1s, as does an array of another length. Fractions are cut off towards zero.
Rect RectOf(const Json& line) {
    const Json& r = line["rect"];
    if (r.type != Json::Array || r.array.size() != 4) return Rect{-1, -1, -1, -1};
    return Rect{
        static_cast<std::int64_t>(r.array[0].number), static_cast<std::int64_t>(r.array[1].number),
        static_cast<std::int64_t>(r.array[2].number), static_cast<std::int64_t>(r.array[3].number)};
}

RunResult Autocrop(const std::vector<std::string>& args, const std::string& stdinPath) {
    std::vector<std::string> argv{AutocropExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, stdinPath);
}

// Cuts out the 21 bytes of the first pHYs chunk. The name is found four bytes into the chunk: with
// the name at 37, bytes 33 to 53 go and the rest continues from 54. Each chunk has its own CRC, so
// the others stay valid.
std::string WithoutPhys(const std::string& png) {
    const std::size_t at = png.find("pHYs");
    if (at == std::string::npos || at < 4) return png;
    // length (4), type (4), data (9), CRC (4)
    return png.substr(0, at - 4) + png.substr(at - 4 + 4 + 4 + 9 + 4);
}

// ---- hand-made image files ----

std::string BigEndian16(std::uint32_t v) {
    // 0x1234 gives the bytes 12 34; bits above the lowest 16 are dropped.
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string BigEndian32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string LittleEndian16(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string LittleEndian32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// The CRC-32 that PNG uses, bit by bit. The bytes are taken as unsigned, since a negative char
// would spread its sign into the upper bits. "123456789" gives 0xCBF43926.
std::uint32_t Crc32Of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied or skipped without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The checksum at the end of a zlib stream. For the single byte "a" (97), both sums become 98 and
// the result is 0x00620062. The modulus keeps each sum within 16 bits, so the halves do not
// overlap.
std::uint32_t Adler32Of(const std::string& bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

namespace {

// Four bytes must be present from at on; PngChunksOf makes sure of that in its loop condition.
std::uint32_t ReadBe32(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

std::vector<PngChunkBytes> PngChunksOf(const std::string& png) {
    if (png.compare(0, 8, kPngSignature) != 0) throw std::runtime_error("not a PNG file");
    std::vector<PngChunkBytes> chunks;
    std::size_t at = 8;
    // Twelve bytes are the length, type and CRC of a chunk without data; a shorter rest is
    // ignored. An IHDR at 8 with 13 data bytes puts the next chunk at 33. CRCs are not compared,
    // so a chunk with a wrong one is returned too.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = ReadBe32(png, at);
        // Subtracting cannot wrap, because the loop condition leaves at least 12 bytes after at.
        if (length > png.size() - at - 12) throw std::runtime_error("PNG chunk past the end");
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += std::size_t{length} + 12;
    }
    return chunks;
}

// Lengths and CRCs are worked out anew, so chunks may be changed, added or dropped between
// PngChunksOf and this. The CRC covers type and data but not the length.
std::string PngOfChunks(const std::vector<PngChunkBytes>& chunks) {
    std::string png = kPngSignature;
    for (const PngChunkBytes& c : chunks)
        png += BigEndian32(static_cast<std::uint32_t>(c.data.size())) + c.type + c.data +
               BigEndian32(Crc32Of(c.type + c.data));
    return png;
}

// A PNG may split its compressed stream over several IDAT chunks at any byte, so only the joined
// data is one zlib stream. It is still compressed.
std::string PngImageData(const std::string& png) {
    std::string data;
    for (const PngChunkBytes& c : PngChunksOf(png))
        if (c.type == "IDAT") data += c.data;
    return data;
}

// The given segments go right behind the two-byte start marker, taking the place of the file's own
// APPn segments. Each must be complete, with marker and length, as JfifSegment and ExifSegment
// return them.
std::string WithJpegAppSegments(const std::string& jpeg, const std::vector<std::string>& segments) {
    if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
        static_cast<unsigned char>(jpeg[1]) != 0xD8)
        throw std::runtime_error("not a JPEG file");
    std::string out = jpeg.substr(0, 2);
    for (const std::string& s : segments) out += s;
    std::size_t at = 2;
    // Segments up to the start of scan; APPn ones are left out.
    while (at + 4 <= jpeg.size()) {
        const unsigned marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (marker == 0xDA) break;
        // The stored length counts its own two bytes but not the marker's, so a segment takes
        // length + 2 bytes: a stored 16 means 18.
        const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[at + 2])} << 8) |
                                   static_cast<unsigned char>(jpeg[at + 3]);
        if (marker < 0xE0 || marker > 0xEF) out += jpeg.substr(at, length + 2);
        at += length + 2;
    }
    // From the start of scan on, the bytes are copied as they are, because the coded data that
    // follows is not divided into segments with lengths.
    return out + jpeg.substr(at);
}

// Units are 0 for a bare aspect ratio, 1 for dots per inch and 2 for dots per centimetre. The
// payload is 14 bytes, so the stored length is 16; the last two zeros say there is no thumbnail.
std::string JfifSegment(int units, std::uint16_t x, std::uint16_t y) {
    const std::string payload = std::string("JFIF\0\x01\x02", 7) + static_cast<char>(units) +
                                BigEndian16(x) + BigEndian16(y) + std::string(2, '\0');
    return std::string("\xFF\xE0", 2) +
           BigEndian16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

// Offsets inside the TIFF structure count from its own first byte, not from the "Exif" prefix, so
// a TiffStructure result fits unchanged. The 16-bit length leaves room for 65527 bytes of it.
std::string ExifSegment(const std::string& tiffStructure) {
    const std::string payload = std::string("Exif\0\0", 6) + tiffStructure;
    return std::string("\xFF\xE1", 2) +
           BigEndian16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

// Changes the size the header declares and leaves the coded picture as it was, so the two can
// disagree.
std::string WithJpegFrameSize(const std::string& jpeg, std::uint16_t width, std::uint16_t height) {
    std::string out = jpeg;
    std::size_t at = 2;
    while (at + 9 <= out.size()) {
        const unsigned marker = static_cast<unsigned char>(out[at + 1]);
        const std::size_t length = (std::size_t{static_cast<unsigned char>(out[at + 2])} << 8) |
                                   static_cast<unsigned char>(out[at + 3]);
        // Frame headers use C0 to CF, apart from C4, C8 and CC, which mean other things. After
        // marker, length and one precision byte, height comes at offset 5, before width.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            out.replace(at + 5, 4, BigEndian16(height) + BigEndian16(width));
            return out;
        }
        at += length + 2;
    }
    throw std::runtime_error("no JPEG frame header");
}

// Lays out the header, the directory, the values too long for their entry, and then data. With the
// nine fields of GreyTiffFields the directory takes 2 + 108 + 4 = 114 bytes and no value is long,
// so data starts at 122.
std::string TiffStructure(const std::vector<TiffField>& fields, const std::string& data) {
    const std::size_t ifdSize = 2 + 12 * fields.size() + 4;
    std::size_t valuesSize = 0;
    // The strip offset is needed before the long values are written, so their size is summed up
    // first. The rounding must match the padding below: a value of 5 bytes counts as 6 in both.
    for (const TiffField& f : fields)
        if (f.value.size() > 4) valuesSize += (f.value.size() + 1) & ~std::size_t{1};
    const std::uint32_t dataOffset = static_cast<std::uint32_t>(8 + ifdSize + valuesSize);
    std::string head = std::string("II*\0", 4) + LittleEndian32(8) +
                       LittleEndian16(static_cast<std::uint32_t>(fields.size()));
    std::string values;
    for (const TiffField& f : fields) {
        std::string value = f.value;
        // An empty value for tag 273, the strip offset, asks for the position of data to be filled
        // in; a value given by the caller is kept.
        if (f.tag == 273 && value.empty()) value = LittleEndian32(dataOffset);
        head += LittleEndian16(f.tag) + LittleEndian16(f.type) + LittleEndian32(f.count);
        // Up to four bytes sit in the entry itself, at its left end; longer values leave an offset
        // from the start of the file there.
        if (value.size() <= 4) {
            head += value + std::string(4 - value.size(), '\0');
        } else {
            head += LittleEndian32(static_cast<std::uint32_t>(8 + ifdSize + values.size()));
            values += value;
            if (values.size() % 2 != 0) values += '\0';
        }
    }
    // A zero offset to the next directory marks this one as the last.
    head += LittleEndian32(0);
    return head + values + data;
}

// Describes uncompressed 8-bit grey with 0 as black, all rows in a single strip. The strip offset
// is left empty for TiffStructure to fill in. stripBytes is written as given, so it need not match
// width times height.
std::vector<TiffField> GreyTiffFields(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stripBytes) {
    return {{256, 4, 1, LittleEndian32(width)},     {257, 4, 1, LittleEndian32(height)},
            {258, 3, 1, LittleEndian16(8)},         {259, 3, 1, LittleEndian16(1)},
            {262, 3, 1, LittleEndian16(1)},         {273, 4, 1, ""},
            {277, 3, 1, LittleEndian16(1)},         {278, 4, 1, LittleEndian32(height)},
            {279, 4, 1, LittleEndian32(stripBytes)}};
}

// Extra fields are added, not swapped in: one with a tag already present gives two entries, the
// standard one first because the sort is stable.
std::string GreyTiff(std::uint32_t width, std::uint32_t height, std::uint8_t grey,
                     const std::vector<TiffField>& extra) {
    std::vector<TiffField> fields = GreyTiffFields(width, height, width * height);
    fields.insert(fields.end(), extra.begin(), extra.end());
    // Entries in ascending tag order, as readers expect.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
    return TiffStructure(fields, std::string(std::size_t{width} * height, static_cast<char>(grey)));
}
