// The decoders the tool could read scans with, on generated A4 300 dpi files
// (the scene of apply/300/24, written as PNG the way kel-scangen writes it and
// as JPEG at the tool's quality), decoded into the 8-bit RGB rows the
// detection takes. Names:
//   decode/FORMAT/DECODER/threads:N   one file per thread, N files at once;
//                                     the time is the wall time of one round
// FORMAT png or jpeg; DECODER:
//   tool          SourceImage::Open + Decode (libvips, random access: the tool today)
//   vips_seq      libvips' loader with sequential access, written to memory
//   direct        FastDecodeFile: libdeflate (libspng for the rarer forms) for
//                 PNG, libjpeg-turbo for JPEG
// decode_check/FORM runs once and fails unless FastDecodeFile gives the bytes
// of SourceImage::Decode (or declines) for a file of that form;
// decode_refusal/DAMAGE runs once and fails unless it declines a damaged copy
// (a PNG with one byte of its image data changed, so that the chunk's CRC no
// longer matches; a PNG and a JPEG cut in half).
// Compiled only with KEL_HAVE_DECODE_BENCH (bench/CMakeLists.txt sets it when
// libvips, libspng, libjpeg and the tools' common library are there).
#if defined(KEL_HAVE_DECODE_BENCH)

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchScene.h"
#include "tools/common/FastDecode.h"
#include "tools/common/ImageIO.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

constexpr std::uint32_t kDpi = 300;
constexpr int kJpegQuality = 95;  // the tool's own
constexpr std::uint64_t kMaxBytes = 0xffffffffu;

ScanSpec DecodeSpec(std::int32_t channels) { return BenchPageSpec(kDpi, channels); }

bool StartVips() {
    static const bool started = [] {
        std::string error;
        return StartImageIO("kel_bench", 1, &error);
    }();
    return started;
}

// A folder of its own under TMPDIR (or /tmp), removed at exit.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/kel-decode-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const char* made = mkdtemp(name.data());
        return made != nullptr ? std::string(made) : std::string();
    }();
    return folder;
}

std::vector<std::string>& Written() {
    static std::vector<std::string> files;
    return files;
}

void RemoveWritten() {
    for (const std::string& f : Written()) std::remove(f.c_str());
    if (!Folder().empty()) rmdir(Folder().c_str());
}

// The forms a file is written in: the benchmark's two, and the checks' others.
enum class Form {
    Png,
    Jpeg,
    PngGrey,
    PngGrey1,
    PngGrey16,
    PngRgb16,
    PngPalette,
    PngAlpha,
    JpegGrey,
    PngFiltered,
    PngGreyFiltered,
    PngInterlaced,
    kCount
};

// Writes the scene in `form`; the file name, or "" when it cannot be written.
std::string WriteScene(Form form) {
    if (!StartVips() || Folder().empty()) return "";
    const bool grey = form == Form::PngGrey || form == Form::PngGrey1 || form == Form::PngGrey16 ||
                      form == Form::JpegGrey;
    Scan scan;
    GenerateScan(DecodeSpec(grey ? 1 : 3), &scan);
    VipsImage* raw = vips_image_new_from_memory(scan.pixels.data(), scan.pixels.size(), scan.width,
                                                scan.height, scan.channels, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return "";
    VipsImage* cur = nullptr;
    const double perMm = kDpi / 25.4;
    vips_copy(raw, &cur, "interpretation",
              grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, "xres", perMm, "yres",
              perMm, nullptr);
    g_object_unref(raw);
    if (cur == nullptr) return "";
    // One step of the conversion: `cur` becomes the step's output `next`.
    VipsImage* next = nullptr;
    auto replace = [&](int failed) {
        g_object_unref(cur);
        cur = failed == 0 ? next : nullptr;
        next = nullptr;
        return cur != nullptr;
    };
    if (form == Form::PngGrey16 || form == Form::PngRgb16) {
        // Samples spread to 16 bits with a low byte that differs from the high one.
        if (!replace(vips_linear1(cur, &next, 257.0, 3.0, nullptr))) return "";
        if (!replace(vips_cast_ushort(cur, &next, nullptr))) return "";
        if (!replace(vips_copy(cur, &next, "interpretation",
                               grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16,
                               nullptr)))
            return "";
    }
    if (form == Form::PngAlpha) {
        if (!replace(vips_bandjoin_const1(cur, &next, 200.0, nullptr))) return "";
    }
    static int serial = 0;
    const bool jpeg = form == Form::Jpeg || form == Form::JpegGrey;
    const std::string path =
        Folder() + "/scan-" + std::to_string(serial++) + (jpeg ? ".jpg" : ".png");
    int failed = 0;
    switch (form) {
        case Form::Jpeg:
        case Form::JpegGrey:
            failed = vips_jpegsave(cur, path.c_str(), "Q", kJpegQuality, nullptr);
            break;
        case Form::PngGrey1:
            failed = vips_pngsave(cur, path.c_str(), "bitdepth", 1, nullptr);
            break;
        case Form::PngFiltered:
        case Form::PngGreyFiltered:
            // Every row filtered by libpng's choice of the five filters.
            failed =
                vips_pngsave(cur, path.c_str(), "filter", VIPS_FOREIGN_PNG_FILTER_ALL, nullptr);
            break;
        case Form::PngInterlaced:
            failed = vips_pngsave(cur, path.c_str(), "interlace", TRUE, nullptr);
            break;
        case Form::PngPalette:
            failed = vips_pngsave(cur, path.c_str(), "palette", TRUE, "dither", 0.0, nullptr);
            break;
        default:
            failed = vips_pngsave(cur, path.c_str(), nullptr);
            break;
    }
    g_object_unref(cur);
    if (failed != 0) {
        vips_error_clear();
        return "";
    }
    if (Written().empty()) std::atexit(RemoveWritten);
    Written().push_back(path);
    return path;
}

const std::string& SceneFile(Form form) {
    static std::string files[static_cast<int>(Form::kCount)];
    static bool made[static_cast<int>(Form::kCount)] = {false};
    const int i = static_cast<int>(form);
    if (!made[i]) {
        files[i] = WriteScene(form);
        made[i] = true;
    }
    return files[i];
}

enum class Decoder { Tool, VipsSequential, Direct };

bool DecodeOnce(Decoder decoder, bool jpeg, const std::string& path, std::size_t* bytes) {
    std::string error;
    switch (decoder) {
        case Decoder::Tool: {
            SourceImage src;
            PixelBuffer pixels;
            if (!src.Open(path, 0, &error) || !src.Decode(false, &pixels, &error)) return false;
            *bytes = pixels.size;
            return true;
        }
        case Decoder::VipsSequential: {
            VipsImage* image = nullptr;
            const int failed =
                jpeg ? vips_jpegload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                     "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr)
                     : vips_pngload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL,
                                    "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
            if (failed != 0) return false;
            std::size_t size = 0;
            void* memory = vips_image_write_to_memory(image, &size);
            g_object_unref(image);
            if (memory == nullptr) return false;
            *bytes = size;
            g_free(memory);
            return true;
        }
        case Decoder::Direct: {
            PixelBuffer pixels;
            if (FastDecodeFile(path, false, kMaxBytes, &pixels, &error) !=
                FastDecodeResult::Decoded)
                return false;
            *bytes = pixels.size;
            return true;
        }
    }
    return false;
}

void BM_Decode(benchmark::State& state, bool jpeg, Decoder decoder) {
    const std::string& path = SceneFile(jpeg ? Form::Jpeg : Form::Png);
    if (path.empty()) {
        state.SkipWithError("the scan file could not be written");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!DecodeOnce(decoder, jpeg, path, &bytes)) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

// FastDecodeFile against SourceImage::Decode, grey and forced RGB alike.
void BM_DecodeCheck(benchmark::State& state, Form form, bool expectDecoded) {
    const std::string& path = SceneFile(form);
    if (path.empty()) {
        state.SkipWithError("the scan file could not be written");
        return;
    }
    for (auto _ : state) {
        for (bool forceRgb : {false, true}) {
            std::string error;
            SourceImage src;
            PixelBuffer want, got;
            if (!src.Open(path, 0, &error) || !src.Decode(forceRgb, &want, &error)) {
                state.SkipWithError(("the general decoder failed: " + error).c_str());
                return;
            }
            const FastDecodeResult r = FastDecodeFile(path, forceRgb, kMaxBytes, &got, &error);
            if (!expectDecoded) {
                if (r != FastDecodeResult::Declined)
                    state.SkipWithError("decoded a form it should decline");
                continue;
            }
            if (r != FastDecodeResult::Decoded) {
                state.SkipWithError(("declined: " + error).c_str());
                return;
            }
            if (got.width != want.width || got.height != want.height ||
                got.channels != want.channels || got.size != want.size ||
                std::memcmp(got.data.get(), want.data.get(), got.size) != 0) {
                state.SkipWithError("pixels differ from SourceImage::Decode");
                return;
            }
        }
    }
}

// A copy of the scan file in `form` with its bytes damaged by `damage`; ""
// when it cannot be written.
std::string DamagedCopy(Form form, const char* name, void (*damage)(std::string*)) {
    const std::string& path = SceneFile(form);
    if (path.empty()) return "";
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return "";
    std::string bytes;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
    std::fclose(in);
    damage(&bytes);
    const std::string out = Folder() + "/" + name;
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) return "";
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) return "";
    Written().push_back(out);
    return out;
}

void BM_DecodeRefusal(benchmark::State& state, Form form, const char* name,
                      void (*damage)(std::string*)) {
    const std::string path = DamagedCopy(form, name, damage);
    if (path.empty()) {
        state.SkipWithError("the damaged file could not be written");
        return;
    }
    for (auto _ : state) {
        PixelBuffer got;
        std::string reason;
        if (FastDecodeFile(path, false, kMaxBytes, &got, &reason) == FastDecodeResult::Decoded)
            state.SkipWithError("decoded a damaged file");
    }
}

int Register() {
    const std::pair<const char*, Decoder> decoders[] = {{"tool", Decoder::Tool},
                                                        {"vips_seq", Decoder::VipsSequential},
                                                        {"direct", Decoder::Direct}};
    for (bool jpeg : {false, true}) {
        for (const auto& d : decoders) {
            const Decoder which = d.second;
            benchmark::RegisterBenchmark(
                (std::string("decode/") + (jpeg ? "jpeg/" : "png/") + d.first).c_str(),
                [=](benchmark::State& st) { BM_Decode(st, jpeg, which); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Threads(1)
                ->Threads(2);
        }
    }
    const struct {
        const char* name;
        Form form;
        bool decoded;
    } checks[] = {{"png_rgb", Form::Png, true},
                  {"png_grey", Form::PngGrey, true},
                  {"png_grey1", Form::PngGrey1, true},
                  {"png_grey16", Form::PngGrey16, true},
                  {"png_rgb16", Form::PngRgb16, true},
                  {"png_palette", Form::PngPalette, true},
                  {"png_alpha", Form::PngAlpha, false},
                  {"jpeg_rgb", Form::Jpeg, true},
                  {"jpeg_grey", Form::JpegGrey, true},
                  {"png_rgb_filtered", Form::PngFiltered, true},
                  {"png_grey_filtered", Form::PngGreyFiltered, true},
                  {"png_interlaced", Form::PngInterlaced, true}};
    for (const auto& c : checks) {
        const Form form = c.form;
        const bool decoded = c.decoded;
        benchmark::RegisterBenchmark(
            (std::string("decode_check/") + c.name).c_str(),
            [=](benchmark::State& st) { BM_DecodeCheck(st, form, decoded); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    const struct {
        const char* name;
        Form form;
        void (*damage)(std::string*);
    } refusals[] = {{"png_crc", Form::Png,
                     [](std::string* b) {
                         (*b)[b->size() / 2] = static_cast<char>((*b)[b->size() / 2] ^ 0x55);
                     }},
                    {"png_cut", Form::Png, [](std::string* b) { b->resize(b->size() / 2); }},
                    {"jpeg_cut", Form::Jpeg, [](std::string* b) { b->resize(b->size() / 2); }}};
    for (const auto& c : refusals) {
        const Form form = c.form;
        const char* name = c.name;
        void (*damage)(std::string*) = c.damage;
        benchmark::RegisterBenchmark(
            (std::string("decode_refusal/") + name).c_str(),
            [=](benchmark::State& st) { BM_DecodeRefusal(st, form, name, damage); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int g_registered = Register();

}  // namespace

#endif  // KEL_HAVE_DECODE_BENCH
