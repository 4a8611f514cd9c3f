// kel-scangen: writes a synthetic flatbed scan to a file and prints where its
// items lie, so that a detected rectangle can be checked by eye.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/scangen/ScanGenerator.h"

#if defined(KEL_HAVE_VIPS)
#include <vips/vips.h>
#endif

namespace {

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: kel-scangen [options] -o FILE\n"
                 "Writes a synthetic flatbed scan and prints the items' boxes in pixels\n"
                 "(left,top,right,bottom, inclusive).\n"
                 "\n"
                 "  -o, --output FILE   where to write; .png%s, otherwise PPM (RGB) or PGM (grey)\n"
                 "  --kind KIND         page, photos or blank (default page)\n"
                 "  --photos N          number of photos, 1 to 4 (default 2; implies --kind photos)\n"
                 "  --dpi N             scan resolution (default 300; 75, 150, 300, 600 ...)\n"
                 "  --seed N            random seed (default 1)\n"
                 "  --lid TONE          white, grey, black or saturated (a white lid that reads\n"
                 "                      255; default white)\n"
                 "  --grey, --rgb       8-bit grey or 24-bit RGB (default RGB)\n"
                 "  --size WxH          scanned area in inches (default 8.5x11.7)\n"
                 "  --angle DEG         largest turn of an item (default 3)\n"
                 "  --bands SIDES       dark bands along the sides named by l, r, t, b (e.g. lt)\n"
                 "  --band-width IN     band width in inches (default 0.1)\n"
                 "  --noise SIGMA       sensor noise deviation in grey levels (default 1.5)\n"
                 "  --dust N            N dust specks on the glass (default 0)\n"
                 "  -h, --help          this text\n",
#if defined(KEL_HAVE_VIPS)
                 " (resolution stored)"
#else
                 " (not available in this build)"
#endif
    );
}

bool ParseUnsigned(const char* s, unsigned long* out) {
    if (s == nullptr || *s == '\0' || *s == '-') return false;
    errno = 0;
    char* end = nullptr;
    *out = std::strtoul(s, &end, 10);
    return errno == 0 && *end == '\0';
}

bool ParseDouble(const char* s, double* out) {
    if (s == nullptr || *s == '\0') return false;
    errno = 0;
    char* end = nullptr;
    *out = std::strtod(s, &end);
    return errno == 0 && *end == '\0';
}

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool WritePnm(const Scan& scan, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "P%c\n%d %d\n255\n", scan.channels == 3 ? '6' : '5', scan.width, scan.height);
    const bool ok = std::fwrite(scan.pixels.data(), 1, scan.pixels.size(), f) == scan.pixels.size();
    return std::fclose(f) == 0 && ok;
}

#if defined(KEL_HAVE_VIPS)
bool WritePng(const Scan& scan, const std::string& path) {
    VipsImage* raw = vips_image_new_from_memory(scan.pixels.data(), scan.pixels.size(), scan.width,
                                                scan.height, scan.channels, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return false;
    VipsImage* tagged = nullptr;
    const double perMm = scan.dpi / 25.4;  // libvips keeps resolutions in pixels per millimetre
    const int copied = vips_copy(raw, &tagged, "interpretation",
                                 scan.channels == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                                 "xres", perMm, "yres", perMm, nullptr);
    g_object_unref(raw);
    if (copied != 0) return false;
    const int saved = vips_pngsave(tagged, path.c_str(), nullptr);
    g_object_unref(tagged);
    return saved == 0;
}
#endif

void PrintBox(const char* name, const PixelBox& box) {
    if (IsEmptyBox(box))
        std::printf(" %s=none", name);
    else
        std::printf(" %s=%d,%d,%d,%d", name, box.left, box.top, box.right, box.bottom);
}

}  // namespace

int main(int argc, char** argv) {
    ScanKind kind = ScanKind::Page;
    bool kindGiven = false;
    unsigned long dpi = 300, seed = 1, photos = 2, dust = 0;
    bool photosGiven = false;
    LidTone lid = LidTone::White;
    std::int32_t channels = 3;
    double widthInches = 8.5, heightInches = 11.7, maxAngle = 3.0, bandInches = 0.1, noise = 1.5;
    std::uint32_t bands = 0;
    std::string output;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true, usesValue = true;
        if (arg == "-h" || arg == "--help") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            ok = value != nullptr;
            if (ok) output = value;
        } else if (arg == "--kind") {
            kindGiven = true;
            const std::string v = value ? value : "";
            if (v == "page")
                kind = ScanKind::Page;
            else if (v == "photos" || v == "photo")
                kind = ScanKind::Photos;
            else if (v == "blank")
                kind = ScanKind::Blank;
            else
                ok = false;
        } else if (arg == "--photos") {
            ok = ParseUnsigned(value, &photos) && photos >= 1 && photos <= 4;
            photosGiven = true;
        } else if (arg == "--dpi") {
            ok = ParseUnsigned(value, &dpi) && dpi >= 1 && dpi <= 4800;
        } else if (arg == "--seed") {
            ok = ParseUnsigned(value, &seed) && seed <= 0xFFFFFFFFul;
        } else if (arg == "--lid") {
            const std::string v = value ? value : "";
            if (v == "white")
                lid = LidTone::White;
            else if (v == "grey" || v == "gray")
                lid = LidTone::Grey;
            else if (v == "black")
                lid = LidTone::Black;
            else if (v == "saturated")
                lid = LidTone::Saturated;
            else
                ok = false;
        } else if (arg == "--grey" || arg == "--gray") {
            channels = 1;
            usesValue = false;
        } else if (arg == "--rgb") {
            channels = 3;
            usesValue = false;
        } else if (arg == "--size") {
            ok = value != nullptr &&
                 std::sscanf(value, "%lfx%lf", &widthInches, &heightInches) == 2 &&
                 widthInches > 0.0 && heightInches > 0.0;
        } else if (arg == "--angle") {
            ok = ParseDouble(value, &maxAngle) && maxAngle >= 0.0 && maxAngle <= 45.0;
        } else if (arg == "--bands") {
            ok = value != nullptr;
            for (const char* c = value; ok && *c; ++c) {
                switch (*c) {
                    case 'l': bands |= kBandLeft; break;
                    case 'r': bands |= kBandRight; break;
                    case 't': bands |= kBandTop; break;
                    case 'b': bands |= kBandBottom; break;
                    default: ok = false;
                }
            }
        } else if (arg == "--band-width") {
            ok = ParseDouble(value, &bandInches) && bandInches >= 0.0;
        } else if (arg == "--dust") {
            ok = ParseUnsigned(value, &dust) && dust <= 100000;
        } else if (arg == "--noise") {
            ok = ParseDouble(value, &noise) && noise >= 0.0 && noise <= 64.0;
        } else {
            std::fprintf(stderr, "kel-scangen: unknown option %s\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "kel-scangen: bad or missing value for %s\n", arg.c_str());
            return 2;
        }
        if (usesValue) ++i;
    }
    if (output.empty()) {
        std::fprintf(stderr, "kel-scangen: no output file given (-o FILE)\n");
        PrintUsage(stderr);
        return 2;
    }
    if (photosGiven && !kindGiven) kind = ScanKind::Photos;

    ScanSpec plan = MakeScene(kind, static_cast<std::uint32_t>(dpi), static_cast<std::int32_t>(photos),
                              static_cast<std::uint32_t>(seed), widthInches, heightInches, maxAngle);
    plan.lid = lid;
    plan.channels = channels;
    plan.bandSides = bands;
    plan.bandInches = bandInches;
    plan.noiseSigma = noise;
    plan.dustSpecks = static_cast<std::int32_t>(dust);
    Scan scan;
    if (!GenerateScan(plan, &scan)) {
        std::fprintf(stderr, "kel-scangen: the scene makes no image (size or resolution out of range)\n");
        return 1;
    }

    bool written;
    if (EndsWith(output, ".png")) {
#if defined(KEL_HAVE_VIPS)
        if (VIPS_INIT(argv[0]) != 0) {
            std::fprintf(stderr, "kel-scangen: libvips did not start\n");
            return 1;
        }
        written = WritePng(scan, output);
        if (!written) std::fprintf(stderr, "kel-scangen: %s\n", vips_error_buffer());
        vips_shutdown();
#else
        std::fprintf(stderr, "kel-scangen: built without libvips; write .ppm or .pgm instead\n");
        return 1;
#endif
    } else {
        written = WritePnm(scan, output);
    }
    if (!written) {
        std::fprintf(stderr, "kel-scangen: cannot write %s\n", output.c_str());
        return 1;
    }

    std::printf("scan %s %dx%d dpi=%u %s\n", output.c_str(), scan.width, scan.height, scan.dpi,
                scan.channels == 3 ? "rgb" : "grey");
    PixelBox all{1, 1, 0, 0};
    const char* itemName = kind == ScanKind::Page ? "page" : "photo";
    for (std::size_t i = 0; i < scan.itemBoxes.size() && kind != ScanKind::Blank; ++i) {
        std::printf("item %zu %s angle=%.2f", i, itemName, plan.items[i].angleDegrees);
        PrintBox("box", scan.itemBoxes[i]);
        PrintBox("ink", scan.inkBoxes[i]);
        std::printf("\n");
        all = UnionBox(all, scan.itemBoxes[i]);
    }
    std::printf("union");
    PrintBox("box", all);
    std::printf("\n");
    return 0;
}
