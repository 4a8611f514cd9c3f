// autocrop: finds the scanned item in scan files, prints its rectangle and
// optionally writes the crop, a preview with the rectangle drawn on it and the
// detection's stage images. The rectangle comes from CImageAutoCrop, one object
// per worker; the tool adds no detection of its own.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"
#include "tools/common/DebugCapture.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#include "tools/common/Paths.h"
#include "tools/common/Picture.h"
#include "tools/common/SafeOutput.h"

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "autocrop";
constexpr double kDefaultMarginMm = 2.0;
constexpr std::int32_t kOverlayMaxSide = 1200;
constexpr int kMaxJobs = 256;
// The values CImageAutoCrop::Apply hands to the detection; the debug run
// repeats them to reach the debug sink.
constexpr std::uint32_t kWorkingResolution = 75;
constexpr std::uint32_t kMergeDistance = 50;
constexpr std::uint64_t kMaxBufferBytes = 0xFFFFFFFFull;

const Rgb kRectColour{230, 0, 0};
const Rgb kRegionColour{0, 190, 0};

void PrintUsage(FILE* out) {
    std::fprintf(
        out,
        "usage: autocrop [options] FILE...\n"
        "\n"
        "Finds the scanned item (a page, a photo, several photos) inside each scan and\n"
        "prints one line per file:\n"
        "\n"
        "  FILE: rect LEFT TOP RIGHT BOTTOM, size WIDTHxHEIGHT, DPI dpi\n"
        "\n"
        "LEFT TOP RIGHT BOTTOM are source pixels, all four inclusive, as the library\n"
        "returns them. When no content is found the line says so.\n"
        "Reads PNG, JPEG, TIFF, WebP and PNM: grey, RGB, with alpha (flattened on\n"
        "white), 16-bit, palette, 1-bit and CMYK images.\n"
        "\n"
        "options:\n"
        "  --dpi N          resolution in dots per inch, instead of the one stored in the\n"
        "                   file (rounded to a whole dpi); a file that stores none (PNM\n"
        "                   never does) needs it\n"
        "  --margin MM      margin in millimetres (default 2.0, as in the script door):\n"
        "                   the detection widens each side of the rectangle by\n"
        "                   MM x 75 / 25.4 pixels of the source, whatever its\n"
        "                   resolution (5.9 pixels for 2 mm); a negative margin shrinks it\n"
        "  --crop OUT       writes the cropped image to OUT in the input's format and\n"
        "                   resolution; with no content found the whole image is kept.\n"
        "                   For several files OUT is a pattern such as\n"
        "                   {dir}/{stem}.crop.{ext} or a folder (OUT/{stem}.crop.{ext})\n"
        "  --overlay OUT    writes a PNG preview, longest side at most %d pixels, with\n"
        "                   the rectangle drawn in red; patterns as for --crop (a folder\n"
        "                   gives OUT/{stem}.overlay.png)\n"
        "  --regions        with --overlay: also draws every accepted region's fitted\n"
        "                   rectangle, in green\n"
        "  --debug-dir DIR  writes the detection's stage images (PNG, working size at\n"
        "                   75 dpi) and its trace: DIR/{stem}.working.png, .edges.png,\n"
        "                   .foreground.png, .labels.png, .fitted.png and .trace.txt\n"
        "  --page N         page N of a multi-page TIFF, counted from 0 (default 0)\n"
        "  --json           one JSON object per file and line instead: file, width,\n"
        "                   height, dpi, rect [left, top, right, bottom], found, ms (the\n"
        "                   detection's time), crop and overlay (when written), error\n"
        "  -j, --jobs N     files worked on at the same time (default: the number of\n"
        "                   cores, at most %d)\n"
        "  --force          replaces existing output files (never an input)\n"
        "  -h, --help       this text\n"
        "  --version        the version\n"
        "\n"
        "Patterns: {dir} the input's folder, {name} its file name, {stem} the name\n"
        "without extension, {ext} the extension.\n"
        "\n"
        "Outputs are written to a temporary file and moved into place, so an interrupted\n"
        "run leaves no partial file. One failing file does not stop the others; a\n"
        "summary goes to standard error at the end, with a progress bar while it runs\n"
        "when standard error is a terminal.\n"
        "\n"
        "exit status: 0 every file succeeded, 1 any file failed, 2 bad usage.\n",
        kOverlayMaxSide, kMaxJobs);
}

struct Options {
    bool json = false;
    bool force = false;
    bool regions = false;
    std::uint32_t dpi = 0;  // 0: from the file
    double marginMm = kDefaultMarginMm;
    std::int32_t page = 0;
    std::string crop;
    std::string overlay;
    std::string debugDir;
    int jobs = 0;  // 0: the number of cores
    std::vector<std::string> files;
};

// Where one input's outputs go ("" for none).
struct Outputs {
    std::string crop;
    std::string overlay;
    std::string debugPrefix;  // DIR/stem; files are prefix + ".label.png"
};

struct FileResult {
    std::string error;
    bool haveSize = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t dpi = 0;
    bool haveRect = false;
    tagIMAGE_RECT rect{0, 0, 0, 0};
    bool found = false;
    double ms = -1.0;
    std::string crop;
    bool cropWhole = false;
    std::string overlay;
    bool failed() const { return !error.empty(); }
};

// ---- command line ----

bool ParseInt(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseNumber(const std::string& s, double* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// 0 parsed, 1 --help/--version done, 2 bad usage (message printed).
int ParseOptions(int argc, char** argv, Options* opt) {
    auto bad = [](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n%s: try 'autocrop --help'\n", kProgram, message.c_str(),
                     kProgram);
        return 2;
    };
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
            opt->files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFiles = true;
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        if (arg.compare(0, 2, "--") == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasInlineValue = true;
            }
        } else if (arg.size() > 2 && arg.compare(0, 2, "-j") == 0) {
            value = arg.substr(2);
            arg = "-j";
            hasInlineValue = true;
        }
        auto takeValue = [&](std::string* out) {
            if (hasInlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto noValue = [&]() { return !hasInlineValue; };

        std::string v;
        long long n = 0;
        if (arg == "-h" || arg == "--help") {
            PrintUsage(stdout);
            return 1;
        } else if (arg == "--version") {
            std::printf("autocrop (kel_AutoCrop) %s\n", KEL_VERSION);
            return 1;
        } else if (arg == "--json") {
            if (!noValue()) return bad("--json takes no value");
            opt->json = true;
        } else if (arg == "--force") {
            if (!noValue()) return bad("--force takes no value");
            opt->force = true;
        } else if (arg == "--regions") {
            if (!noValue()) return bad("--regions takes no value");
            opt->regions = true;
        } else if (arg == "--dpi") {
            if (!takeValue(&v) || !ParseInt(v, 1, 0xFFFFFFFFll, &n))
                return bad("--dpi needs a whole number of dots per inch, 1 or more");
            opt->dpi = static_cast<std::uint32_t>(n);
        } else if (arg == "--margin") {
            if (!takeValue(&v) || !ParseNumber(v, &opt->marginMm))
                return bad("--margin needs a number of millimetres");
        } else if (arg == "--page") {
            if (!takeValue(&v) || !ParseInt(v, 0, 1000000, &n))
                return bad("--page needs a page number, counted from 0");
            opt->page = static_cast<std::int32_t>(n);
        } else if (arg == "-j" || arg == "--jobs") {
            if (!takeValue(&v) || !ParseInt(v, 1, kMaxJobs, &n))
                return bad("-j needs a number of jobs from 1 to " + std::to_string(kMaxJobs));
            opt->jobs = static_cast<int>(n);
        } else if (arg == "--crop") {
            if (!takeValue(&opt->crop) || opt->crop.empty()) return bad("--crop needs a file name");
        } else if (arg == "--overlay") {
            if (!takeValue(&opt->overlay) || opt->overlay.empty())
                return bad("--overlay needs a file name");
        } else if (arg == "--debug-dir") {
            if (!takeValue(&opt->debugDir) || opt->debugDir.empty())
                return bad("--debug-dir needs a folder");
        } else {
            return bad("unknown option " + arg);
        }
    }
    if (opt->files.empty()) return bad("no input files");
    if (opt->regions && opt->overlay.empty()) return bad("--regions needs --overlay");
    return 0;
}

// What {ext} stands for when the input's name has none: the usual extension
// of its format.
std::string UsualExtension(const std::string& file) {
    if (!ExtensionOf(file).empty()) return "";
    FileFacts facts;
    std::string error;
    ReadFileFacts(file, 0, &facts, &error);
    switch (facts.format) {
        case ImageFileFormat::Png: return "png";
        case ImageFileFormat::Jpeg: return "jpg";
        case ImageFileFormat::Tiff: return "tif";
        case ImageFileFormat::WebP: return "webp";
        case ImageFileFormat::Pnm: return "pnm";
        default: return "img";
    }
}

// Turns a --crop or --overlay value into one output per file. 0 or 2.
int PlanOutput(const std::string& value, const char* option, const char* folderPattern,
               const std::vector<std::string>& files, std::vector<std::string>* out) {
    std::string pattern = value;
    if (LooksLikeFolder(value))
        pattern = (value.back() == '/' ? value : value + "/") + folderPattern;
    if (files.size() > 1 && !HasPlaceholder(pattern)) {
        std::fprintf(stderr,
                     "%s: %s %s: several files need a pattern such as %s or a folder\n",
                     kProgram, option, value.c_str(), folderPattern);
        return 2;
    }
    out->clear();
    for (const std::string& file : files) {
        std::string path, error;
        if (!ExpandPattern(pattern, file, UsualExtension(file), &path, &error)) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, option, error.c_str());
            return 2;
        }
        // {dir} of a bare file name is "."; "./x" is said as "x".
        if (path.compare(0, 2, "./") == 0 && pattern.compare(0, 2, "./") != 0)
            path = path.substr(2);
        out->push_back(path);
    }
    return 0;
}

int PlanOutputs(const Options& opt, std::vector<Outputs>* outputs) {
    const std::size_t n = opt.files.size();
    outputs->assign(n, Outputs());
    std::vector<std::string> paths;
    if (!opt.crop.empty()) {
        if (PlanOutput(opt.crop, "--crop", "{stem}.crop.{ext}", opt.files, &paths) != 0) return 2;
        for (std::size_t i = 0; i < n; ++i) (*outputs)[i].crop = paths[i];
    }
    if (!opt.overlay.empty()) {
        if (PlanOutput(opt.overlay, "--overlay", "{stem}.overlay.png", opt.files, &paths) != 0)
            return 2;
        for (std::size_t i = 0; i < n; ++i) (*outputs)[i].overlay = paths[i];
    }
    if (!opt.debugDir.empty()) {
        // Inputs with the same stem get numbered prefixes.
        std::set<std::string> used;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string base = opt.debugDir + "/" + StemOf(opt.files[i]);
            std::string prefix = base;
            for (int k = 2; used.count(prefix) != 0; ++k) prefix = base + "-" + std::to_string(k);
            used.insert(prefix);
            (*outputs)[i].debugPrefix = prefix;
        }
    }
    // No output may be named twice or name an input.
    std::set<std::string> named;
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string* p : {&(*outputs)[i].crop, &(*outputs)[i].overlay}) {
            if (p->empty()) continue;
            if (!named.insert(*p).second) {
                std::fprintf(stderr, "%s: two outputs would be written to %s\n", kProgram,
                             p->c_str());
                return 2;
            }
            for (const std::string& file : opt.files) {
                if (*p == file || SameFile(*p, file)) {
                    std::fprintf(stderr, "%s: %s: an output would overwrite this input\n",
                                 kProgram, file.c_str());
                    return 2;
                }
            }
        }
    }
    return 0;
}

// ---- output of results ----

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonLine(const std::string& file, const FileResult& r) {
    std::string s = "{\"file\":" + JsonString(file);
    if (r.haveSize)
        s += ",\"width\":" + std::to_string(r.width) + ",\"height\":" + std::to_string(r.height);
    else
        s += ",\"width\":null,\"height\":null";
    s += ",\"dpi\":" + (r.dpi > 0 ? std::to_string(r.dpi) : std::string("null"));
    if (r.haveRect) {
        s += ",\"rect\":[" + std::to_string(r.rect.left) + "," + std::to_string(r.rect.top) + "," +
             std::to_string(r.rect.right) + "," + std::to_string(r.rect.bottom) + "]";
    } else {
        s += ",\"rect\":null";
    }
    s += std::string(",\"found\":") + (r.found ? "true" : "false");
    if (r.ms >= 0.0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", r.ms);
        s += std::string(",\"ms\":") + buf;
    } else {
        s += ",\"ms\":null";
    }
    if (!r.crop.empty()) {
        s += ",\"crop\":" + JsonString(r.crop);
        if (r.cropWhole) s += ",\"crop_whole\":true";
    }
    if (!r.overlay.empty()) s += ",\"overlay\":" + JsonString(r.overlay);
    if (r.failed()) s += ",\"error\":" + JsonString(r.error);
    return s + "}";
}

std::string TextLine(const std::string& file, const FileResult& r) {
    char rect[96];
    std::snprintf(rect, sizeof rect, "rect %u %u %u %u", static_cast<unsigned>(r.rect.left),
                  static_cast<unsigned>(r.rect.top), static_cast<unsigned>(r.rect.right),
                  static_cast<unsigned>(r.rect.bottom));
    std::string s = file + ": ";
    s += r.found ? std::string(rect) : "no content found (" + std::string(rect) + ")";
    s += ", size " + std::to_string(r.width) + "x" + std::to_string(r.height) + ", " +
         std::to_string(r.dpi) + " dpi";
    if (!r.crop.empty())
        s += ", crop " + r.crop + (r.cropWhole ? " (whole image kept)" : "");
    if (!r.overlay.empty()) s += ", overlay " + r.overlay;
    return s;
}

// Prints results in the order of the inputs as they become ready, and keeps a
// progress bar on standard error when that is a terminal.
class Reporter {
public:
    Reporter(const Options& opt, std::size_t count)
        : m_opt(opt), m_results(count), m_done(count, false), m_bar(isatty(STDERR_FILENO) != 0) {
        Draw("");
    }

    void Finished(std::size_t index, const std::string& file, FileResult result) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_finished;
        if (result.failed())
            ++m_failed;
        else if (result.found)
            ++m_withContent;
        else
            ++m_withoutContent;
        m_results[index] = std::move(result);
        m_done[index] = true;
        ClearBar();
        while (m_next < m_done.size() && m_done[m_next]) {
            Print(m_opt.files[m_next], m_results[m_next]);
            m_results[m_next] = FileResult();
            ++m_next;
        }
        Draw(file);
    }

    void Summary(double seconds) {
        std::lock_guard<std::mutex> lock(m_lock);
        ClearBar();
        m_bar = false;
        std::fprintf(stderr, "%s: %zu file%s: %zu with content, %zu without, %zu failed (%.1f s)\n",
                     kProgram, m_done.size(), m_done.size() == 1 ? "" : "s", m_withContent,
                     m_withoutContent, m_failed, seconds);
        std::fflush(stderr);
    }

    bool anyFailed() const { return m_failed > 0; }

private:
    void Print(const std::string& file, const FileResult& r) {
        if (m_opt.json) {
            std::printf("%s\n", JsonLine(file, r).c_str());
        } else if (!r.failed()) {
            std::printf("%s\n", TextLine(file, r).c_str());
        }
        std::fflush(stdout);
        if (r.failed() && !m_opt.json) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), r.error.c_str());
            std::fflush(stderr);
        }
    }

    void ClearBar() {
        if (!m_bar) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }

    void Draw(const std::string& last) {
        if (!m_bar) return;
        struct winsize ws;
        int columns = 80;
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
        constexpr int kBarWidth = 30;
        const std::size_t total = m_done.size();
        const int filled = total == 0 ? kBarWidth
                                      : static_cast<int>(m_finished * kBarWidth / total);
        std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
                           std::to_string(m_finished) + "/" + std::to_string(total);
        if (m_failed > 0) line += " (" + std::to_string(m_failed) + " failed)";
        if (!last.empty()) line += " " + BaseName(last);
        if (line.size() > static_cast<std::size_t>(columns - 1))
            line.resize(static_cast<std::size_t>(columns - 1));
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    const Options& m_opt;
    std::mutex m_lock;
    std::vector<FileResult> m_results;
    std::vector<bool> m_done;
    std::size_t m_next = 0;
    std::size_t m_finished = 0;
    std::size_t m_failed = 0;
    std::size_t m_withContent = 0;
    std::size_t m_withoutContent = 0;
    bool m_bar;
};

// ---- one file ----

bool WriteTextFile(const std::string& path, const std::string& text, bool force,
                   std::string* error) {
    PendingOutput out;
    if (!out.Begin(path, force, error)) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(out.descriptor(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return out.Commit(error);
}

bool WritePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
              std::int32_t channels, std::uint32_t dpi, const std::string& path, bool force,
              std::string* error) {
    PendingOutput out;
    if (!out.Begin(path, force, error)) return false;
    if (!WritePixels(pixels, width, height, channels, dpi, ImageFileFormat::Png, out.descriptor(),
                     error))
        return false;
    return out.Commit(error);
}

bool WriteDebugDump(const DebugCapture& capture, const std::string& prefix,
                    const FileResult& r, bool force, std::string* error) {
    std::set<std::string> used;
    for (const StageImage& stage : capture.stages()) {
        std::string name = stage.label;
        for (int k = 2; used.count(name) != 0; ++k) name = stage.label + "-" + std::to_string(k);
        used.insert(name);
        const std::string path = prefix + "." + name + ".png";
        if (!WritePng(stage.pixels.data(), stage.width, stage.height, stage.channels,
                      kWorkingResolution, path, force, error)) {
            *error = path + ": " + *error;
            return false;
        }
    }
    std::string text;
    for (const std::string& line : capture.trace()) text += line + "\n";
    char buf[160];
    std::snprintf(buf, sizeof buf, "rect %u %u %u %u found=%d\n", static_cast<unsigned>(r.rect.left),
                  static_cast<unsigned>(r.rect.top), static_cast<unsigned>(r.rect.right),
                  static_cast<unsigned>(r.rect.bottom), r.found ? 1 : 0);
    text += buf;
    const std::string path = prefix + ".trace.txt";
    if (!WriteTextFile(path, text, force, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

void ProcessFile(const Options& opt, const std::string& file, const Outputs& outs,
                 FileResult* r) {
    SourceImage src;
    std::string error;
    if (!src.Open(file, opt.page, &error)) {
        r->error = error;
        return;
    }
    const FileFacts& facts = src.facts();
    r->width = src.width();
    r->height = src.height();
    r->haveSize = true;
    if (!outs.crop.empty()) {
        const ImageFileFormat named = FormatOfExtension(ExtensionOf(outs.crop));
        if (named != ImageFileFormat::Unknown && named != facts.format) {
            r->error = std::string("crop ") + outs.crop + ": the crop keeps the input's format (" +
                       FormatName(facts.format) + "), the name says " + FormatName(named);
            return;
        }
    }
    const std::uint32_t dpi = opt.dpi != 0 ? opt.dpi : RoundedDpi(facts);
    if (dpi == 0) {
        r->error = "no resolution stored in the file; give one with --dpi N";
        return;
    }
    r->dpi = dpi;
    const std::int32_t channels = src.detectionChannels();
    const std::uint64_t bytes = static_cast<std::uint64_t>(r->width) *
                                static_cast<std::uint64_t>(r->height) *
                                static_cast<std::uint64_t>(channels);
    if (bytes > kMaxBufferBytes) {
        r->error = "too large: " + std::to_string(r->width) + " x " + std::to_string(r->height) +
                   " pixels x " + std::to_string(channels) + " bytes = " + std::to_string(bytes) +
                   " bytes, more than fits in 32 bits";
        return;
    }
    PixelBuffer pixels;
    if (!src.Decode(false, &pixels, &error)) {
        r->error = error;
        return;
    }

    CImageAutoCrop autoCrop;
    if (!autoCrop.Create(static_cast<unsigned char>(pixels.channels), dpi, opt.marginMm)) {
        r->error = "the detection refused its configuration (" + std::to_string(dpi) + " dpi)";
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const unsigned long size = autoCrop.Apply(pixels.data.get(),
                                              static_cast<unsigned long>(pixels.width),
                                              static_cast<unsigned long>(pixels.height));
    r->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    if (size == 0) {
        r->error = "the detection failed (memory not available, or the image is too large at " +
                   std::to_string(dpi) + " dpi)";
        return;
    }
    r->rect = autoCrop.getBBox();
    r->haveRect = true;
    r->found = !(r->rect.left > r->rect.right || r->rect.top > r->rect.bottom);

    // A second run through the debug sink, for the stage images and regions.
    std::unique_ptr<DebugCapture> capture;
    if (!outs.debugPrefix.empty() || opt.regions) {
        capture.reset(new DebugCapture());
        const AutoCropParams params{dpi, kWorkingResolution, opt.marginMm, kMergeDistance};
        std::uint32_t bounds[4] = {0, 0, 0, 0};
        DetectCropRect(pixels.data.get(), static_cast<std::uint32_t>(pixels.width),
                       static_cast<std::uint32_t>(pixels.height), pixels.channels * 8, &params,
                       bounds, capture->sink());
    }

    if (!outs.crop.empty()) {
        std::int32_t left = 0, top = 0, w = r->width, h = r->height;
        if (r->found) {
            left = static_cast<std::int32_t>(r->rect.left);
            top = static_cast<std::int32_t>(r->rect.top);
            w = static_cast<std::int32_t>(r->rect.right - r->rect.left + 1);
            h = static_cast<std::int32_t>(r->rect.bottom - r->rect.top + 1);
        }
        // The file's own resolution is kept unless --dpi replaced it.
        const bool ownResolution = opt.dpi == 0 && facts.hasResolution;
        const double xDpi = ownResolution ? facts.xDpi : dpi;
        const double yDpi = ownResolution ? facts.yDpi : dpi;
        PendingOutput out;
        if (!out.Begin(outs.crop, opt.force, &error) ||
            !src.SaveArea(left, top, w, h, xDpi, yDpi, out.descriptor(), &error) ||
            !out.Commit(&error)) {
            r->error = "crop " + outs.crop + ": " + error;
            return;
        }
        r->crop = outs.crop;
        r->cropWhole = !r->found;
    }

    if (!outs.overlay.empty()) {
        RgbPicture preview = MakePreview(pixels.data.get(), pixels.width, pixels.height,
                                         pixels.channels, kOverlayMaxSide);
        const double sx = static_cast<double>(preview.width) / pixels.width;
        const double sy = static_cast<double>(preview.height) / pixels.height;
        const std::int32_t thickness =
            std::max<std::int32_t>(2, (std::max(preview.width, preview.height) + 200) / 400);
        if (opt.regions && capture) {
            const double scale = capture->scale() > 0.0 ? capture->scale()
                                                        : static_cast<double>(dpi) /
                                                              kWorkingResolution;
            for (const RegionRecord& region : capture->regions()) {
                if (region.state != Fitted) continue;
                const IntPoint* c = region.fitCorners;
                auto X = [&](std::int32_t v) { return v * scale * sx; };
                auto Y = [&](std::int32_t v) { return v * scale * sy; };
                DrawLine(&preview, X(c[0].x), Y(c[0].y), X(c[1].x), Y(c[1].y), kRegionColour,
                         thickness);
                DrawLine(&preview, X(c[1].x), Y(c[1].y), X(c[3].x), Y(c[3].y), kRegionColour,
                         thickness);
                DrawLine(&preview, X(c[3].x), Y(c[3].y), X(c[2].x), Y(c[2].y), kRegionColour,
                         thickness);
                DrawLine(&preview, X(c[2].x), Y(c[2].y), X(c[0].x), Y(c[0].y), kRegionColour,
                         thickness);
            }
        }
        if (r->found) {
            DrawBox(&preview, (r->rect.left + 0.5) * sx - 0.5, (r->rect.top + 0.5) * sy - 0.5,
                    (r->rect.right + 0.5) * sx - 0.5, (r->rect.bottom + 0.5) * sy - 0.5,
                    kRectColour, thickness);
        }
        const std::uint32_t previewDpi =
            std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(dpi * sx)));
        if (!WritePng(preview.rgb.data(), preview.width, preview.height, 3, previewDpi,
                      outs.overlay, opt.force, &error)) {
            r->error = "overlay " + outs.overlay + ": " + error;
            return;
        }
        r->overlay = outs.overlay;
    }

    if (!outs.debugPrefix.empty() && capture) {
        std::string dirError;
        if (!MakeDirectories(opt.debugDir, &dirError) ||
            !WriteDebugDump(*capture, outs.debugPrefix, *r, opt.force, &dirError)) {
            r->error = "debug output: " + dirError;
            return;
        }
    }
}

bool OnInterrupt(int, int) {
    std::fputs("\nautocrop: interrupted\n", stderr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    StartInterruptWatcher(&OnInterrupt);

    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;
    std::vector<Outputs> outputs;
    if (PlanOutputs(opt, &outputs) != 0) return 2;

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int jobs = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::min<unsigned>(cores, kMaxJobs));
    jobs = std::max(1, std::min(jobs, static_cast<int>(opt.files.size())));
    std::string error;
    if (!StartImageIO(argv[0], std::max(1, static_cast<int>(cores) / jobs), &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    SetImageErrorDetails(jobs == 1);
    for (const std::string& file : opt.files) ProtectInput(file);

    const auto start = std::chrono::steady_clock::now();
    Reporter reporter(opt, opt.files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= opt.files.size()) return;
            FileResult result;
            try {
                ProcessFile(opt, opt.files[i], outputs[i], &result);
            } catch (const std::bad_alloc&) {
                result.error = "memory not available";
            }
            reporter.Finished(i, opt.files[i], std::move(result));
        }
    };
    std::vector<std::thread> workers;
    for (int k = 1; k < jobs; ++k) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reporter.Summary(seconds);
    return reporter.anyFailed() ? 1 : 0;
}
