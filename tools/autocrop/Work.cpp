#include "tools/autocrop/Work.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "AutoCrop/DebugRun.h"
#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "tools/autocrop/Review.h"
#include "tools/common/DebugCapture.h"
#ifdef KEL_HAVE_FAST_DECODE
#include "tools/common/FastDecode.h"
#endif
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#include "tools/common/Paths.h"
#include "tools/common/Preview.h"
#include "tools/common/SafeOutput.h"

namespace autocrop {
namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr std::uint64_t kMaxBufferBytes = 0xFFFFFFFFull;

const Rgb kRectColour{230, 0, 0};
const Rgb kRegionColour{0, 190, 0};
const Rgb kItemColour{0, 90, 255};

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Decodes the opened input into the buffer the detection takes. A PNG or JPEG
// file goes to the direct decoder first, which gives the same bytes as
// SourceImage::Decode in about half the time and holds nothing else of the
// file; whatever it declines (or anything it would give in another size or
// form than the one SourceImage reports) is decoded by SourceImage, so every
// result and message stays the general decoder's. Each call has its own
// decoder state: workers decoding at once share nothing.
bool DecodeInput(const std::string& file, std::int32_t page, const SourceImage& src,
                 PixelBuffer* out, std::string* error) {
#ifdef KEL_HAVE_FAST_DECODE
    // The direct decoder is given a path and no page number, so it can serve neither standard
    // input nor any page but the first.
    const ImageFileFormat format = src.facts().format;
    if (file != kStdStream && page == 0 &&
        (format == ImageFileFormat::Png || format == ImageFileFormat::Jpeg)) {
        std::string reason;
        // The size and channels are compared only after a successful decode, thanks to the order
        // of the tests. On any mismatch the buffer is reset, so the general decoder starts from an
        // empty one. The reason is dropped on purpose: a message, if any, comes from the general
        // decoder.
        if (FastDecodeFile(file, false, kMaxBufferBytes, out, &reason) ==
                FastDecodeResult::Decoded &&
            out->width == src.width() && out->height == src.height() &&
            out->channels == src.detectionChannels())
            return true;
        *out = PixelBuffer();
    }
#else
    (void)file;
    (void)page;
#endif
    return src.Decode(false, out, error);
}

}  // namespace

// Opens page `page` of the job's input, a file or standard input's bytes.
bool OpenInput(const std::string& file, std::int32_t page, const Bytes& stdinBytes,
               SourceImage* src, std::string* error) {
    if (file == kStdStream) return src->OpenBuffer(stdinBytes, page, error);
    return src->Open(file, page, error);
}

namespace {

// One output on its way, with the words that name it in a reason.
struct Pending {
    std::string what;  // "crop out/a.png"
    PendingOutput out;
};

bool WriteText(int fd, const std::string& text, std::string* error) {
    // A single write may accept only part of the text or be interrupted by a signal, so the loop
    // goes on from the bytes already taken until all are out.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The stages' figures of a native run, from its trace lines.
std::string StageFigures(const DebugCapture& capture) {
    std::string working, edge, regions;
    std::string bands;
    for (const std::string& line : capture.trace()) {
        // sscanf returns how many values it converted, and a line is taken only when all the
        // values of its form were read; other trace lines are passed over. "working 300 400"
        // becomes "working image 300x400", and "n 1" becomes "1 region". The width in %15s leaves
        // room for the closing zero in side.
        int a = 0, b = 0, c = 0, d = 0;
        char side[16] = {0};
        if (std::sscanf(line.c_str(), "working %d %d", &a, &b) == 2) {
            working = "working image " + std::to_string(a) + "x" + std::to_string(b);
        } else if (std::sscanf(line.c_str(), "edge t=%d", &a) == 1) {
            edge = "edge threshold " + std::to_string(a);
        } else if (std::sscanf(line.c_str(), "side %15s count=%d band=%d offset=%d", side, &b, &c,
                               &d) == 4) {
            // Sides without a band are left out, so the list names only those that have one, as in
            // "bands top 12 left 3", and reads "none" when it stays empty.
            if (c > 0)
                bands += std::string(bands.empty() ? "" : " ") + side + " " + std::to_string(c);
        } else if (std::sscanf(line.c_str(), "n %d", &a) == 1) {
            regions = std::to_string(a) + (a == 1 ? " region" : " regions");
        }
    }
    std::int32_t accepted = 0;
    for (const RegionRecord& region : capture.regions()) accepted += region.state == Fitted;
    std::string s = working;
    for (const std::string* part : {&edge, &regions})
        if (!part->empty()) s += (s.empty() ? "" : ", ") + *part;
    s += std::string(s.empty() ? "" : ", ") + "bands " + (bands.empty() ? "none" : bands);
    // The bands part is always present, so the text is not empty here and the comma needs no test.
    s += ", " + std::to_string(accepted) + " accepted";
    return s;
}

std::string Ms(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    return buf;
}

constexpr const char* kResolutionHint = " (give the scan's resolution with --dpi N)";

// "W x H pixels are X x Y mm", at dpi.
std::string SizeInMm(std::int32_t width, std::int32_t height, std::uint32_t dpi) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d x %d pixels are %.3g x %.3g mm", width, height,
                  width * kMillimetresPerInch / dpi, height * kMillimetresPerInch / dpi);
    return buf;
}

// Why a margin that shrinks left nothing: what of the scan it removed.
std::string MarginRemoves(double marginMm, const char* what, std::int32_t width,
                          std::int32_t height, std::uint32_t dpi) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "--margin %g mm removes the whole rectangle: %s is %.3g x %.3g mm", marginMm,
                  what, width * kMillimetresPerInch / dpi, height * kMillimetresPerInch / dpi);
    return buf;
}

// Why an image this small has nothing to look at at dpi: its working image
// (75 dpi) would hold no pixel. The hint names the option only where the
// resolution came from the file or the default.
std::string EmptyWorkingImage(std::int32_t width, std::int32_t height, std::uint32_t dpi,
                              DpiSource source) {
    return "the working image would be empty at " + std::to_string(dpi) +
           " dpi: " + SizeInMm(width, height, dpi) +
           (source == DpiSource::Option ? std::string(", not a scan at that resolution")
                                        : std::string(kResolutionHint));
}

// Whether the detection can look at a width x height image at dpi: its
// working image (the source at 75 dpi) must hold a pixel and stay within the
// detection's limit, which the items detection shares; the native detection
// also takes at most kMaxSourcePixels. False with the reason; told before the
// file is decoded, and apart from a failed allocation.
bool SizeFitsResolution(std::int32_t width, std::int32_t height, std::uint32_t dpi, bool items,
                        DpiSource source, std::string* error) {
    const AutoCropParams params = MakeAutoCropParams(dpi, 0.0);
    WorkingGeometry geometry{};
    const bool fits = DeriveWorkingGeometry(static_cast<std::uint32_t>(width),
                                            static_cast<std::uint32_t>(height), &params, &geometry);
    if (fits) {
        if (items || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <=
                         kMaxSourcePixels)
            return true;
        *error = "too large: " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels, more than the detection takes";
        return false;
    }
    if (geometry.width > 0 && geometry.height > 0) {
        *error = "too large at " + std::to_string(dpi) + " dpi: the working image (" +
                 std::to_string(params.workingResolution) + " dpi) would be " +
                 std::to_string(geometry.width) + " x " + std::to_string(geometry.height) +
                 " pixels, more than the detection takes" + kResolutionHint;
        return false;
    }
    // The items detection has a working image of its own; it says itself
    // whether it can look at this one.
    if (items) return true;
    *error = EmptyWorkingImage(width, height, dpi, source);
    return false;
}

// The native detection, once; with a capture the same run feeds its sink.
bool RunNative(const PixelBuffer& pixels, std::uint32_t dpi, double marginMm, DebugCapture* capture,
               tagIMAGE_RECT* rect, double* ms, std::string* error) {
    CImageAutoCrop autoCrop;
    if (!autoCrop.Create(static_cast<unsigned char>(pixels.channels), dpi, marginMm)) {
        *error = "the detection refused its configuration (" + std::to_string(dpi) + " dpi)";
        return false;
    }
    const auto start = Clock::now();
    const unsigned long size = ApplyWithDebug(
        autoCrop, pixels.data.get(), static_cast<unsigned long>(pixels.width),
        static_cast<unsigned long>(pixels.height), capture != nullptr ? capture->sink() : nullptr);
    *ms = MsSince(start);
    // Sizes and resolutions it refuses were told apart before (SizeFitsResolution).
    if (size == 0) {
        *error = "the detection failed: memory not available";
        return false;
    }
    *rect = autoCrop.getBBox();
    return true;
}

// Source pixels per working pixel of the native detection at dpi, and its
// margin in source pixels (millimetres at the working resolution), from the
// parameter block the detection itself uses.
double WorkingScale(std::uint32_t dpi) {
    // Used to bring coordinates from the working image back to the source: if the source had 600
    // dpi and the working image 100, the factor would be 6 and a corner at 50 would land at 300.
    const AutoCropParams params = MakeAutoCropParams(dpi, 0.0);
    return static_cast<double>(params.resolution) / params.workingResolution;
}
double NativeMarginPx(double marginMm) {
    const AutoCropParams params = MakeAutoCropParams(1, marginMm);
    return params.marginMm * params.workingResolution / kMillimetresPerInch;
}
std::uint32_t WorkingResolution() { return MakeAutoCropParams(1, 0.0).workingResolution; }

bool IsWholeImage(const tagIMAGE_RECT& rect, std::int32_t width, std::int32_t height) {
    // Right and bottom name the last pixel inside, not the one after it: an image of 100x80 is
    // whole at 0 0 99 79.
    return rect.left == 0 && rect.top == 0 && rect.right == static_cast<std::uint32_t>(width - 1) &&
           rect.bottom == static_cast<std::uint32_t>(height - 1);
}

double Distance(const kel::Point& a, const kel::Point& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// keep(path): true when the file is kept as it is and not written.
bool WriteDebugFiles(const DebugCapture& capture, const std::string& prefix, const FileResult& r,
                     bool force, const std::function<bool(const std::string&)>& keep,
                     std::vector<std::unique_ptr<Pending>>* pending, std::string* error) {
    std::set<std::string> used;
    for (const StageImage& stage : capture.stages()) {
        std::string name = stage.label;
        for (int k = 2; used.count(name) != 0; ++k) name = stage.label + "-" + std::to_string(k);
        used.insert(name);
        if (keep(prefix + "." + name + ".png")) continue;
        auto p = std::make_unique<Pending>();
        p->what = "debug output " + prefix + "." + name + ".png";
        if (!p->out.Begin(prefix + "." + name + ".png", force, error) ||
            !WritePixels(stage.pixels.data(), stage.width, stage.height, stage.channels,
                         WorkingResolution(), ImageFileFormat::Png, p->out.descriptor(), error)) {
            *error = p->what + ": " + *error;
            return false;
        }
        pending->push_back(std::move(p));
    }
    std::string text;
    for (const std::string& line : capture.trace()) text += line + "\n";
    text += "rect " + std::to_string(r.rect.left) + " " + std::to_string(r.rect.top) + " " +
            std::to_string(r.rect.right) + " " + std::to_string(r.rect.bottom) +
            " found=" + (r.found ? "1" : "0") + "\n";
    if (keep(prefix + ".trace.txt")) return true;
    auto p = std::make_unique<Pending>();
    p->what = "debug output " + prefix + ".trace.txt";
    if (!p->out.Begin(prefix + ".trace.txt", force, error) ||
        !WriteText(p->out.descriptor(), text, error)) {
        *error = p->what + ": " + *error;
        return false;
    }
    pending->push_back(std::move(p));
    return true;
}

}  // namespace

void ProcessJob(const Options& opt, const Job& job, const Bytes& stdinBytes, FileResult* r) {
    r->file = job.file;
    r->page = job.page;
    r->itemsMode = opt.items;
    const Outputs& outs = job.outs;
    const auto readStart = Clock::now();
    SourceImage src;
    std::string error;
    if (!OpenInput(job.file, job.page, stdinBytes, &src, &error)) {
        r->error = error;
        return;
    }
    const FileFacts& facts = src.facts();
    r->width = src.width();
    r->height = src.height();
    r->haveSize = true;
    const std::uint32_t stored = RoundedDpi(facts);
    std::uint32_t dpi = 0;
    if (opt.dpi != 0) {
        dpi = opt.dpi;
        r->dpiSource = DpiSource::Option;
    } else if (stored != 0) {
        dpi = stored;
        r->dpiSource = DpiSource::File;
    } else if (opt.defaultDpi != 0) {
        dpi = opt.defaultDpi;
        r->dpiSource = DpiSource::Default;
    } else {
        r->error = "no resolution stored in the file; give one with --dpi N or --default-dpi N";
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
    if (!SizeFitsResolution(r->width, r->height, dpi, opt.items, r->dpiSource, &r->error)) return;
    PixelBuffer pixels;
    if (!DecodeInput(job.file, job.page, src, &pixels, &error)) {
        r->error = error;
        return;
    }
    const double readMs = MsSince(readStart);

    // ---- detection ----
    std::unique_ptr<DebugCapture> capture;
    std::string figures;
    if (opt.items) {
        kel::ImageView view;
        view.pixels = pixels.data.get();
        view.width = static_cast<std::uint32_t>(pixels.width);
        view.height = static_cast<std::uint32_t>(pixels.height);
        view.bytesPerPixel = static_cast<std::uint32_t>(pixels.channels);
        view.stride = static_cast<std::size_t>(pixels.width) * view.bytesPerPixel;
        kel::ItemsOptions options;
        options.marginMm = opt.marginMm;
        const auto start = Clock::now();
        kel::ItemsResult found = kel::FindItems(view, dpi, options);
        r->ms = MsSince(start);
        if (found.status == kel::ItemsStatus::OutOfMemory) {
            r->error = "the items detection failed: memory not available";
            return;
        }
        if (found.status != kel::ItemsStatus::Ok) {
            // The view is well formed and the margin finite: what is left to
            // refuse is the resolution, too high for an image this small.
            r->error = EmptyWorkingImage(r->width, r->height, dpi, r->dpiSource);
            return;
        }
        // A margin that shrinks may leave nothing of the items: a failure,
        // told before anything of the result is kept.
        const double marginPx = opt.marginMm * dpi / kMillimetresPerInch;
        if (marginPx < 0.0 && !found.items.empty()) {
            std::uint32_t left = found.items[0].left, top = found.items[0].top;
            std::uint32_t right = found.items[0].right, bottom = found.items[0].bottom;
            for (const kel::Item& item : found.items) {
                left = std::min(left, item.left);
                top = std::min(top, item.top);
                right = std::max(right, item.right);
                bottom = std::max(bottom, item.bottom);
            }
            const std::int32_t w = static_cast<std::int32_t>(right - left + 1);
            const std::int32_t h = static_cast<std::int32_t>(bottom - top + 1);
            if (w + 2.0 * marginPx < 1.0 || h + 2.0 * marginPx < 1.0) {
                r->error = MarginRemoves(opt.marginMm, "the items' union", w, h, dpi);
                return;
            }
        }
        r->content = found.content;
        r->items = std::move(found.items);
        r->lid = found.lid;
        r->rect = found.rect;
        r->marginPx = marginPx;
        // A correction replaces what was found; the lid stays the detected
        // one, the tone the items' files are filled with past the scan.
        if (job.correction != nullptr) {
            if (!ApplyCorrection(*job.correction, r->width, r->height, marginPx, &r->items,
                                 &r->content, &r->rect, &r->error))
                return;
            r->corrected = true;
        }
        r->found = r->content != kel::Content::None;
        figures = std::string("lid ") +
                  std::to_string(static_cast<int>(std::lround(found.lid.tone))) + " (" +
                  kel::LidKindName(found.lid.kind) + "), " + std::to_string(r->items.size()) +
                  (r->items.size() == 1 ? " item" : " items");
    } else {
        const bool wantImages = !outs.debugPrefix.empty();
        if (wantImages || opt.regions || opt.verbose)
            capture = std::make_unique<DebugCapture>(wantImages);
        if (!RunNative(pixels, dpi, opt.marginMm, capture.get(), &r->rect, &r->ms, &r->error))
            return;
        bool inverted = r->rect.left > r->rect.right || r->rect.top > r->rect.bottom;
        // A margin that shrinks may leave nothing of what was found.
        tagIMAGE_RECT bare{};
        double bareMs = 0.0;
        if (inverted && opt.marginMm < 0.0 &&
            RunNative(pixels, dpi, 0.0, nullptr, &bare, &bareMs, &r->error) &&
            bare.left <= bare.right && bare.top <= bare.bottom) {
            r->error = MarginRemoves(opt.marginMm, "the content box",
                                     static_cast<std::int32_t>(bare.right - bare.left + 1),
                                     static_cast<std::int32_t>(bare.bottom - bare.top + 1), dpi);
            return;
        }
        if (r->failed()) return;
        r->found = !inverted;
        r->content = inverted                                     ? kel::Content::None
                     : IsWholeImage(r->rect, r->width, r->height) ? kel::Content::Whole
                                                                  : kel::Content::Found;
        r->marginPx = NativeMarginPx(opt.marginMm);
        if (capture) figures = StageFigures(*capture);
    }
    r->haveRect = true;
    if (r->content == kel::Content::None) {
        r->cropLeft = 0;
        r->cropTop = 0;
        r->cropWidth = r->width;
        r->cropHeight = r->height;
    } else {
        r->cropLeft = static_cast<std::int32_t>(r->rect.left);
        r->cropTop = static_cast<std::int32_t>(r->rect.top);
        r->cropWidth = static_cast<std::int32_t>(r->rect.right - r->rect.left + 1);
        r->cropHeight = static_cast<std::int32_t>(r->rect.bottom - r->rect.top + 1);
    }

    // ---- outputs, moved into place together ----
    const auto writeStart = Clock::now();
    // The file's own resolution is kept unless --dpi or --default-dpi gave one.
    const bool ownResolution = r->dpiSource == DpiSource::File;
    const double xDpi = ownResolution ? facts.xDpi : dpi;
    const double yDpi = ownResolution ? facts.yDpi : dpi;
    std::vector<std::unique_ptr<Pending>> pending;
    // With --skip-existing an output in place is kept as it is; the others
    // are written.
    std::size_t kept = 0;
    auto keep = [&](const std::string& path) {
        std::error_code ec;
        const bool there = opt.skipExisting && std::filesystem::exists(path, ec);
        kept += there ? 1 : 0;
        return there;
    };
    auto begin = [&](const std::string& what, const std::string& path) -> PendingOutput* {
        auto p = std::make_unique<Pending>();
        p->what = what + " " + path;
        if (!p->out.Begin(path, opt.force, &error)) {
            r->error = p->what + ": " + error;
            return nullptr;
        }
        pending.push_back(std::move(p));
        return &pending.back()->out;
    };
    auto fail = [&](const std::string& what, const std::string& path) {
        r->error = what + " " + path + ": " + error;
    };
    // The format of a crop or an item: its name's, else --format's, else the
    // input's (Unknown).
    auto formatOf = [&](const std::string& path) {
        const ImageFileFormat named =
            path == kStdStream ? ImageFileFormat::Unknown : FormatOfExtension(ExtensionOf(path));
        return named != ImageFileFormat::Unknown ? named : opt.format;
    };

    if (!outs.crop.empty() && outs.crop != kStdStream && !keep(outs.crop)) {
        PendingOutput* out = begin("crop", outs.crop);
        if (out == nullptr) return;
        if (!src.SaveArea(r->cropLeft, r->cropTop, r->cropWidth, r->cropHeight, xDpi, yDpi,
                          formatOf(outs.crop), opt.quality, out->descriptor(), &error))
            return fail("crop", outs.crop);
    }

    std::vector<std::string> splitNames;
    if (!outs.split.empty()) {
        for (std::size_t i = 0; i < r->items.size(); ++i) {
            const kel::Item& item = r->items[i];
            const std::string path = ExpandItemNumber(outs.split, static_cast<std::int32_t>(i + 1));
            splitNames.push_back(path);
            if (keep(path)) continue;
            PendingOutput* out = begin("split", path);
            if (out == nullptr) return;
            // An item that is the whole scan gives the scan as it is, without
            // a margin around it.
            const bool whole = r->content == kel::Content::Whole ||
                               (item.angle == 0.0 && item.left == 0 && item.top == 0 &&
                                item.right == static_cast<std::uint32_t>(r->width - 1) &&
                                item.bottom == static_cast<std::uint32_t>(r->height - 1));
            bool saved = false;
            if (whole) {
                saved = src.SaveArea(0, 0, r->width, r->height, xDpi, yDpi, formatOf(path),
                                     opt.quality, out->descriptor(), &error);
            } else {
                const auto& c = item.corners;
                const double w = (Distance(c[0], c[1]) + Distance(c[3], c[2])) / 2.0;
                const double h = (Distance(c[0], c[3]) + Distance(c[1], c[2])) / 2.0;
                const double cx = (c[0].x + c[1].x + c[2].x + c[3].x) / 4.0;
                const double cy = (c[0].y + c[1].y + c[2].y + c[3].y) / 4.0;
                const std::int32_t outW = std::max<std::int32_t>(
                    1, static_cast<std::int32_t>(std::lround(w + 2 * r->marginPx)));
                const std::int32_t outH = std::max<std::int32_t>(
                    1, static_cast<std::int32_t>(std::lround(h + 2 * r->marginPx)));
                // Where the item and its margin run past the scan, the lid
                // goes on.
                saved = src.SaveTurnedArea(cx, cy, item.angle, outW, outH, r->lid.tone, xDpi, yDpi,
                                           formatOf(path), opt.quality, out->descriptor(), &error);
            }
            if (!saved) return fail("split", path);
        }
    }

    if (!outs.overlay.empty() && !keep(outs.overlay)) {
        Preview preview;
        if (!preview.Make(pixels.data.get(), pixels.width, pixels.height, pixels.channels,
                          kOverlayMaxSide, &error))
            return fail("overlay", outs.overlay);
        if (opt.regions && capture) {
            const double scale = WorkingScale(dpi);
            for (const RegionRecord& region : capture->regions()) {
                if (region.state != Fitted) continue;
                const IntPoint* p = region.fitCorners;
                // Corner order: top-left, top-right, bottom-left, bottom-right.
                const int order[5] = {0, 1, 3, 2, 0};
                for (int k = 0; k < 4; ++k)
                    preview.Line(p[order[k]].x * scale, p[order[k]].y * scale,
                                 p[order[k + 1]].x * scale, p[order[k + 1]].y * scale,
                                 kRegionColour);
            }
        }
        for (std::size_t i = 0; i < r->items.size(); ++i) {
            const kel::Item& item = r->items[i];
            double xs[4], ys[4];
            for (int k = 0; k < 4; ++k) {
                xs[k] = item.corners[static_cast<std::size_t>(k)].x;
                ys[k] = item.corners[static_cast<std::size_t>(k)].y;
            }
            preview.Polygon(xs, ys, 4, kItemColour);
            const double inset = 3.0 * preview.thickness() / preview.scaleX();
            preview.Label(std::to_string(i + 1), xs[0] + inset, ys[0] + inset, kItemColour);
        }
        if (r->content != kel::Content::None)
            preview.Box(r->rect.left, r->rect.top, r->rect.right, r->rect.bottom, kRectColour);
        const std::uint32_t previewDpi = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::lround(dpi * preview.scaleX())));
        PendingOutput* out = begin("overlay", outs.overlay);
        if (out == nullptr) return;
        if (!preview.Save(FormatOfExtension(ExtensionOf(outs.overlay)), previewDpi, opt.quality,
                          out->descriptor(), &error))
            return fail("overlay", outs.overlay);
    }

    // The review page's pictures, from the pixels the detection looked at;
    // always replaced (the page of a rerun shows this run).
    auto picture = [&](const std::string& path, std::int32_t maxSide, std::int32_t* size) {
        Preview preview;
        if (!preview.Make(pixels.data.get(), pixels.width, pixels.height, pixels.channels, maxSide,
                          &error))
            return false;
        size[0] = preview.width();
        size[1] = preview.height();
        auto p = std::make_unique<Pending>();
        p->what = "review picture " + path;
        const std::uint32_t previewDpi = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::lround(dpi * preview.scaleX())));
        if (!p->out.Begin(path, true, &error) ||
            !preview.Save(ImageFileFormat::Jpeg, previewDpi, kReviewQuality, p->out.descriptor(),
                          &error))
            return false;
        pending.push_back(std::move(p));
        return true;
    };
    if (!outs.thumb.empty()) {
        if (!picture(outs.thumb, kThumbMaxSide, r->thumbSize))
            return fail("review picture", outs.thumb);
        if (!picture(outs.view, kViewMaxSide, r->viewSize))
            return fail("review picture", outs.view);
    }

    if (!outs.debugPrefix.empty() && capture) {
        if (!MakeDirectories(opt.debugDir, &error) ||
            !WriteDebugFiles(*capture, outs.debugPrefix, *r, opt.force, keep, &pending, &error)) {
            r->error = error.compare(0, 6, "debug ") == 0 ? error : "debug output: " + error;
            return;
        }
    }

    std::vector<PendingOutput*> unit;
    for (const auto& p : pending) unit.push_back(&p->out);
    std::size_t refused = 0;
    if (!PendingOutput::CommitAll(unit.data(), unit.size(), &error, &refused)) {
        r->error = pending[refused]->what + ": " + error;
        return;
    }
    // Every output was in place already: nothing was done.
    r->skipped = pending.empty() && kept > 0 && outs.crop != kStdStream;
    if (!outs.crop.empty()) r->crop = outs.crop;
    r->cropWhole = !outs.crop.empty() && r->content == kel::Content::None;
    r->overlay = outs.overlay;
    r->split = std::move(splitNames);
    if (!outs.thumb.empty()) {
        r->thumb = ThumbName(job.index);
        r->view = ViewName(job.index);
    }

    // Standard output is written last: it cannot be taken back.
    if (outs.crop == kStdStream) {
        if (!src.SaveArea(r->cropLeft, r->cropTop, r->cropWidth, r->cropHeight, xDpi, yDpi,
                          opt.format, opt.quality, STDOUT_FILENO, &error)) {
            r->error = "crop to standard output: " + error;
            return;
        }
    }
    if (opt.verbose)
        r->verbose = "read " + Ms(readMs) + ", detect " + Ms(r->ms) + ", write " +
                     Ms(MsSince(writeStart)) + (figures.empty() ? "" : "; " + figures);
}

}  // namespace autocrop
