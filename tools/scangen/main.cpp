// kel-scangen: writes a synthetic flatbed scan to a file and prints where its
// items lie, so that a detected rectangle can be checked by eye.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/scangen/ScanGenerator.h"

#if defined(KEL_HAVE_VIPS)
#include <vips/vips.h>
#endif

namespace {

// Only s is folded to lower case, and only for ASCII letters, so suffix must itself be lower case
// to match. "A.PNG" with ".png" compares from index 5 - 4 = 1 and matches. The length check comes
// first because s.size() - n is unsigned and would wrap for a shorter s.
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

// Writes the sample buffer in a single block, which works because the rows are packed just as
// binary PNM wants them: no padding, RGB order, one byte per sample.
bool WritePnm(const Scan& scan, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // P6 is binary RGB and P5 binary grey. An 8.5 x 11.7 inch RGB scan at 300 dpi gets the header
    // "P6", "2550 3510", "255", and the samples must start right after that last newline.
    std::fprintf(f, "P%c\n%d %d\n255\n", scan.channels == 3 ? '6' : '5', scan.width, scan.height);
    const bool ok = std::fwrite(scan.pixels.data(), 1, scan.pixels.size(), f) == scan.pixels.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its result counts because buffered bytes may reach the disk only here, so a full disk can
    // show up as late as this.
    return std::fclose(f) == 0 && ok;
}

#if defined(KEL_HAVE_VIPS)
// Wraps the samples as a libvips image, attaches colour space and resolution, then saves. libvips
// does not copy the buffer it is given, so scan.pixels must stay alive and unchanged until the
// save has returned.
bool WritePng(const Scan& scan, const std::string& path) {
    VipsImage* raw = vips_image_new_from_memory(scan.pixels.data(), scan.pixels.size(), scan.width,
                                                scan.height, scan.channels, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return false;
    VipsImage* tagged = nullptr;
    // 300 dpi gives 300 / 25.4 = 11.81 pixels per millimetre. The value has to be a double, since
    // vips_copy reads it from a variable argument list where nothing converts an integer.
    const double perMm = scan.dpi / 25.4;  // libvips keeps resolutions in pixels per millimetre
    const int copied =
        vips_copy(raw, &tagged, "interpretation",
                  scan.channels == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, "xres",
                  perMm, "yres", perMm, nullptr);
    // The copy holds its own reference to raw, so ours can go at once. Doing it before the check
    // releases raw on the failure path too.
    g_object_unref(raw);
    if (copied != 0) return false;
    const int saved = vips_pngsave(tagged, path.c_str(), nullptr);
    g_object_unref(tagged);
    return saved == 0;
}
#endif

// Starts with a space and ends without a newline so that several boxes can follow one another on
// an item's line. The bounds are inclusive: a box's width is right - left + 1.
void PrintBox(const char* name, const PixelBox& box) {
    if (IsEmptyBox(box))
        std::printf(" %s=none", name);
    else
        std::printf(" %s=%d,%d,%d,%d", name, box.left, box.top, box.right, box.bottom);
}

}  // namespace

// Parses the options, builds a plan, renders it, writes the image, and only then prints the truth,
// so a report on stdout means the file was written. Messages about failures go to stderr. Returns
// 2 for a bad --size or --bands, 1 when rendering or writing fails.
int main(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic flatbed scan and prints the items' boxes in pixels\n"
        "(left,top,right,bottom, inclusive)."};
    app.name("kel-scangen");
    app.set_version_flag("--version", std::string("kel-scangen (kel_AutoCrop) ") + KEL_VERSION,
                         "print the version and exit");
    std::string output, kindName = "page", lidName = "white", bandsText, sizeText = "8.5x11.7",
                        bandToneName = "dark";
    // These are unsigned long to match the ul bounds of the range checks below. Those bounds also
    // keep the later casts to 32-bit types lossless.
    unsigned long dpi = 300, seed = 1, photos = 2, dust = 0, streaks = 0;
    bool grey = false, rgb = false, json = false;
    double maxAngle = 3.0, bandInches = 0.1, noise = 1.5, lighting = 0.0;
    std::vector<std::string> layoutKinds;
    app.add_option("-o,--output", output,
#if defined(KEL_HAVE_VIPS)
                   "where to write; .png (resolution stored), otherwise PPM (RGB) or PGM (grey)"
#else
                   "where to write; PPM (RGB) or PGM (grey) (.png is not available in this build)"
#endif
                   )
        ->required();
    app.add_option("--kind", kindName, "page, photos or blank (default page)")
        ->check(CLI::IsMember({"page", "photos", "photo", "blank"}));
    CLI::Option* photosOption =
        app.add_option("--photos", photos,
                       "number of photos, 1 to 4 (default 2; implies --kind photos)")
            ->check(CLI::Range(1ul, 4ul));
    app.add_option("--items", layoutKinds,
                   "lay out these items instead (photo, bordered, card, page; e.g. --items photo "
                   "card card),\n"
                   "at least 0.25 inch apart, turned by up to --angle")
        ->check(CLI::IsMember({"photo", "bordered", "card", "page"}));
    app.add_option("--dpi", dpi, "scan resolution (default 300; 75, 150, 300, 600 ...)")
        ->check(CLI::Range(1ul, 4800ul));
    app.add_option("--seed", seed, "random seed (default 1)")->check(CLI::Range(0ul, 0xFFFFFFFFul));
    app.add_option("--lid", lidName,
                   "white, lightgrey, grey, midgrey, black or saturated (a white lid that reads "
                   "255;\ndefault white)")
        ->check(
            CLI::IsMember({"white", "lightgrey", "grey", "gray", "midgrey", "black", "saturated"}));
    app.add_flag("--grey,--gray", grey, "8-bit grey (default 24-bit RGB)");
    app.add_flag("--rgb", rgb, "24-bit RGB");
    app.add_option("--size", sizeText, "scanned area in inches, WxH (default 8.5x11.7)");
    app.add_option("--angle", maxAngle, "largest turn of an item in degrees (default 3)")
        ->check(CLI::Range(0.0, 45.0));
    app.add_option("--bands", bandsText, "bands along the sides named by l, r, t, b (e.g. lt)");
    app.add_option("--band-width", bandInches, "band width in inches (default 0.1)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--band-tone", bandToneName, "dark, grey or bright bands (default dark)")
        ->check(CLI::IsMember({"dark", "grey", "gray", "bright"}));
    app.add_option("--noise", noise, "sensor noise deviation in grey levels (default 1.5)")
        ->check(CLI::Range(0.0, 64.0));
    app.add_option("--dust", dust, "dust specks on the glass (default 0)")
        ->check(CLI::Range(0ul, 100000ul));
    app.add_option("--lighting", lighting,
                   "uneven lighting: the darkest corner this share darker (default 0)")
        ->check(CLI::Range(0.0, 0.5));
    app.add_option("--streaks", streaks,
                   "sensor streaks: columns brighter or darker over the whole height (default 0)")
        ->check(CLI::Range(0ul, 1000ul));
    app.add_flag("--json", json,
                 "print the truth (every item's corners and angle, the lid) as JSON instead");
    // This macro returns from main on a parse error and also after --help or --version, so
    // everything below can rely on the values having passed their checks.
    CLI11_PARSE(app, argc, argv);

    ScanKind kind = ScanKind::Page;
    if (kindName == "photos" || kindName == "photo") kind = ScanKind::Photos;
    if (kindName == "blank") kind = ScanKind::Blank;
    // photos holds 2 even when the option is absent, so the option's count is what tells whether
    // it was given. "--photos 3" alone selects photos, while "--kind page --photos 3" stays a
    // page.
    if (photosOption->count() > 0 && app.count("--kind") == 0) kind = ScanKind::Photos;
    LidTone lid = LidTone::White;
    if (lidName == "grey" || lidName == "gray") lid = LidTone::Grey;
    if (lidName == "lightgrey") lid = LidTone::LightGrey;
    if (lidName == "midgrey") lid = LidTone::MidGrey;
    if (lidName == "black") lid = LidTone::Black;
    if (lidName == "saturated") lid = LidTone::Saturated;
    double widthInches = 0.0, heightInches = 0.0;
    // Both numbers must be read, so "8.5" alone is refused. Writing !(x > 0.0) instead of x <= 0.0
    // also turns away NaN, for which every comparison is false.
    if (std::sscanf(sizeText.c_str(), "%lfx%lf", &widthInches, &heightInches) != 2 ||
        !(widthInches > 0.0) || !(heightInches > 0.0)) {
        std::fprintf(stderr, "kel-scangen: bad value for --size: %s (WxH in inches)\n",
                     sizeText.c_str());
        return 2;
    }
    // Each letter sets one bit, so order and repeats do not matter: "lt", "tl" and "ltl" all give
    // 1 | 4 = 5.
    std::uint32_t bands = 0;
    for (char c : bandsText) {
        switch (c) {
            case 'l':
                bands |= kBandLeft;
                break;
            case 'r':
                bands |= kBandRight;
                break;
            case 't':
                bands |= kBandTop;
                break;
            case 'b':
                bands |= kBandBottom;
                break;
            default:
                std::fprintf(stderr,
                             "kel-scangen: bad value for --bands: %s (letters l, r, t, b)\n",
                             bandsText.c_str());
                return 2;
        }
    }
    (void)rgb;

    ScanSpec plan;
    if (!layoutKinds.empty()) {
        SceneLayout layout;
        // The option's check admits four names only, so the last branch can be reached by "page"
        // alone.
        for (const std::string& k : layoutKinds)
            layout.kinds.push_back(k == "photo"      ? ItemKind::Photo
                                   : k == "bordered" ? ItemKind::BorderedPhoto
                                   : k == "card"     ? ItemKind::Card
                                                     : ItemKind::Page);
        layout.dpi = static_cast<std::uint32_t>(dpi);
        layout.seed = static_cast<std::uint32_t>(seed);
        layout.widthInches = widthInches;
        layout.heightInches = heightInches;
        layout.maxAngleDegrees = maxAngle;
        plan = MakeLayout(layout);
        // With --items the value of --kind has no say. Setting kind here keeps the text report
        // below from skipping the items after "--items card --kind blank".
        kind = ScanKind::Photos;
    } else {
        plan = MakeScene(kind, static_cast<std::uint32_t>(dpi), static_cast<std::int32_t>(photos),
                         static_cast<std::uint32_t>(seed), widthInches, heightInches, maxAngle);
    }
    // These settings have to follow the assignments above, because MakeLayout and MakeScene return
    // a whole plan that would overwrite them.
    plan.lid = lid;
    plan.channels = grey ? 1 : 3;
    plan.bandSides = bands;
    plan.bandInches = bandInches;
    // Testing for "bright" and "dark" lets both spellings, grey and gray, fall through to 128.
    plan.bandTone = bandToneName == "bright" ? 250 : (bandToneName == "dark" ? 30 : 128);
    plan.noiseSigma = noise;
    plan.dustSpecks = static_cast<std::int32_t>(dust);
    plan.lighting = lighting;
    plan.streaks = static_cast<std::int32_t>(streaks);
    Scan scan;
    // The options bound dpi but not the size, so this can still fail: 8.5 x 11.7 inches at 4800
    // dpi would be 40800 x 56160, about 2.3 billion pixels against a limit of 2^28, about 268
    // million.
    if (!GenerateScan(plan, &scan)) {
        std::fprintf(stderr,
                     "kel-scangen: the scene makes no image (size or resolution out of range)\n");
        return 1;
    }
    bool written;
    if (EndsWith(output, ".png")) {
#if defined(KEL_HAVE_VIPS)
        // libvips is started only when a PNG is wanted; the PNM path does not need it.
        if (VIPS_INIT(argv[0]) != 0) {
            std::fprintf(stderr, "kel-scangen: libvips did not start\n");
            return 1;
        }
        written = WritePng(scan, output);
        // The error text must be read before vips_shutdown. The general message further down
        // follows it and names the output path.
        if (!written) std::fprintf(stderr, "kel-scangen: %s\n", vips_error_buffer());
        vips_shutdown();
#else
        // Ends with an error rather than writing PNM data under a .png name.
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

    if (json) {
        // Starts as null and becomes an object with the first key assigned.
        nlohmann::json truth;
        truth["file"] = output;
        truth["width"] = scan.width;
        truth["height"] = scan.height;
        truth["dpi"] = scan.dpi;
        truth["channels"] = scan.channels;
        truth["lid"] = LidGrey(plan);
        truth["items"] = nlohmann::json::array();
        // A Blank plan may list items that were never drawn, so the list stays empty for it. The
        // index i is shared by plan.items and scan.itemBoxes.
        for (std::size_t i = 0; i < plan.items.size() && plan.kind != ScanKind::Blank; ++i) {
            const ItemTruth t = TrueItem(plan, i);
            nlohmann::json item;
            item["corners"] = nlohmann::json::array();
            // Two numbers in braces become a JSON array, so corners is a list of four [x, y]
            // pairs.
            for (std::size_t k = 0; k < 4; ++k) item["corners"].push_back({t.x[k], t.y[k]});
            item["angle"] = t.angleDegrees;
            const PixelBox& b = scan.itemBoxes[i];
            // An item wholly outside the scan gets a null box, though its corners and angle are
            // still given.
            item["box"] = IsEmptyBox(b) ? nlohmann::json()
                                        : nlohmann::json({b.left, b.top, b.right, b.bottom});
            truth["items"].push_back(item);
        }
        std::printf("%s\n", truth.dump().c_str());
        return 0;
    }
    std::printf("scan %s %dx%d dpi=%u %s\n", output.c_str(), scan.width, scan.height, scan.dpi,
                scan.channels == 3 ? "rgb" : "grey");
    // Starts empty (left 1 > right 0), so the first union yields the first item's box. Starting
    // from all zeros would mean a one-pixel box at the corner and would stretch the result to it.
    // With no items it stays empty and prints as none.
    PixelBox all{1, 1, 0, 0};
    const char* itemName = kind == ScanKind::Page ? "page" : "photo";
    for (std::size_t i = 0; i < scan.itemBoxes.size() && kind != ScanKind::Blank; ++i) {
        // The angle is the turn stored in the plan, whereas the JSON output gives the one TrueItem
        // has brought into (-45, 45].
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
