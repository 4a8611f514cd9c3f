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

// Tells whether s ends in suffix, ignoring the case of ASCII letters in s. Only s is lowered, so
// the suffix has to be passed in lower case: "Scan.JPG" matches ".jpg", but nothing could match
// ".JPG".
bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // Has to come before the loop: the sizes are unsigned, so for s = "a" and a suffix of 4
    // characters the index s.size() - n would wrap to a huge number.
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Writes the bytes unchanged, replacing a file that is already there. Returns false if the file
// can't be opened, is written short or fails on closing; a partly written file is left in place.
bool WriteBytes(const std::vector<std::uint8_t>& bytes, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered bytes may reach the disk only here and a full disk may show up no
    // earlier.
    return std::fclose(f) == 0 && ok;
}

// Writes binary PPM (P6) for three channels and binary PGM (P5) for any other count. The pixels
// follow the text header as they lie in memory, so the rows must be packed without padding and RGB
// must be interleaved. The header has no place for the resolution, so the dpi is not stored.
bool WritePnm(const Scan& scan, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "P%c\n%d %d\n255\n", scan.channels == 3 ? '6' : '5', scan.width, scan.height);
    const bool ok = std::fwrite(scan.pixels.data(), 1, scan.pixels.size(), f) == scan.pixels.size();
    return std::fclose(f) == 0 && ok;
}

#if defined(KEL_HAVE_VIPS)
// Writes a PNG with its resolution through libvips, which must already be started; main does that
// just before the call. On failure the reason stays in libvips' error buffer, where main reads it.
bool WritePng(const Scan& scan, const std::string& path) {
    // libvips wraps this memory without copying it, so scan.pixels must stay alive and unchanged
    // until the save below has finished.
    VipsImage* raw = vips_image_new_from_memory(scan.pixels.data(), scan.pixels.size(), scan.width,
                                                scan.height, scan.channels, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) return false;
    VipsImage* tagged = nullptr;
    // For example, 300 dpi gives 300 / 25.4 = 11.81 pixels per mm. It has to stay a double,
    // because vips_copy takes it as a variadic argument and nothing would convert an integer
    // there.
    const double perMm = scan.dpi / 25.4;  // libvips keeps resolutions in pixels per millimetre
    const int copied =
        vips_copy(raw, &tagged, "interpretation",
                  scan.channels == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W, "xres",
                  perMm, "yres", perMm, nullptr);
    // The copy holds its own reference to raw, so this one can go at once; doing so before the
    // test covers the failure path as well.
    g_object_unref(raw);
    if (copied != 0) return false;
    // libvips works lazily, so the pixels are read during this call. tagged may be released only
    // afterwards.
    const int saved = vips_pngsave(tagged, path.c_str(), nullptr);
    g_object_unref(tagged);
    return saved == 0;
}
#endif

// Prints one " name=..." field with a leading space and no newline, so that several can follow
// each other on a line. The corners are inclusive pixel positions; an empty box prints as "none"
// instead of numbers that look like a real one.
void PrintBox(const char* name, const PixelBox& box) {
    if (IsEmptyBox(box))
        std::printf(" %s=none", name);
    else
        std::printf(" %s=%d,%d,%d,%d", name, box.left, box.top, box.right, box.bottom);
}

// BandSide bits from the letters l, r, t, b; false for any other letter.
bool ParseSides(const std::string& text, std::uint32_t* sides) {
    *sides = 0;
    // Empty text leaves the loop untouched and gives 0 with true, which main relies on when
    // --shadow is not given. Repeated letters do no harm, as the bits are or-ed. On a wrong letter
    // the bits read so far remain in *sides: "lx" leaves kBandLeft set and returns false.
    for (char c : text) {
        switch (c) {
            case 'l':
                *sides |= kBandLeft;
                break;
            case 'r':
                *sides |= kBandRight;
                break;
            case 't':
                *sides |= kBandTop;
                break;
            case 'b':
                *sides |= kBandBottom;
                break;
            default:
                return false;
        }
    }
    return true;
}

// The reverse of ParseSides, in the fixed order l, t, r, b whatever order was typed: "bl" comes
// back as "lb". No sides give an empty string.
std::string SidesText(std::uint32_t sides) {
    std::string s;
    if (sides & kBandLeft) s += 'l';
    if (sides & kBandTop) s += 't';
    if (sides & kBandRight) s += 'r';
    if (sides & kBandBottom) s += 'b';
    return s;
}

// Any value other than None and Whole is reported as "found".
const char* ContentText(TrueContent content) {
    return content == TrueContent::None ? "none"
                                        : (content == TrueContent::Whole ? "whole" : "found");
}

// The truth beyond the corners: the scan's content, and per item its kind,
// the edges it reaches, whether it is cut, its in-scan part, the items it
// touches or overlaps and a framed print's picture.
void AddFacts(const ScanSpec& plan, nlohmann::json* truth) {
    (*truth)["content"] = ContentText(ExpectedContent(plan));
    // The array must have been filled by main already, with one entry per plan item in the same
    // order, since i indexes both. For a blank scan it is empty, so just the content is added.
    nlohmann::json& items = (*truth)["items"];
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ItemFacts f = FactsOf(plan, i);
        nlohmann::json& item = items[i];
        item["kind"] = ItemKindName(f.kind);
        item["edges"] = SidesText(f.edges);
        item["cut"] = f.cut;
        item["inscan"] = nlohmann::json::array();
        // Each point becomes a two-number array [x, y], the same form as the corners main writes.
        for (const Point2& p : f.inScan) item["inscan"].push_back({p.x, p.y});
        item["touches"] = f.touches;
        item["overlaps"] = f.overlaps;
        // The key is left out altogether when there is no picture, so a reader has to test for it
        // and not expect an empty array.
        if (!f.picture.empty()) {
            item["picture"] = nlohmann::json::array();
            for (const Point2& p : f.picture) item["picture"].push_back({p.x, p.y});
        }
    }
}

}  // namespace

// Works in fixed stages: parse the options, build a ScanSpec from a scene, a layout or a plain
// kind, lay the named options over it, generate the scan, write it, then print the truth.
// Generation and truth use the same finished plan, so changes to the plan belong before
// GenerateScan. Returns 2 for a malformed --size, --bands or --shadow and 1 when the scan can't be
// made or written; CLI11 picks the code for other parse errors.
int main(int argc, char** argv) {
    CLI::App app{
        "Writes a synthetic flatbed scan and prints the items' boxes in pixels\n"
        "(left,top,right,bottom, inclusive)."};
    app.name("kel-scangen");
    app.set_version_flag("--version", std::string("kel-scangen (kel_AutoCrop) ") + KEL_VERSION,
                         "print the version and exit");
    std::string output, kindName = "page", lidName = "white", bandsText, sizeText = "8.5x11.7",
                        bandToneName = "dark";
    // These share the type of the ul bounds in the range checks below. The checks keep the values
    // small enough for the 32-bit casts made when the plan is filled.
    unsigned long dpi = 300, seed = 1, photos = 2, dust = 0, streaks = 0;
    bool grey = false, rgb = false, json = false, fullTruth = false, realistic = false;
    double maxAngle = 3.0, bandInches = 0.1, noise = 1.5, lighting = 0.0;
    std::string sceneName, shadowText;
    unsigned long jpegQuality = 0, rim = 0, paperBelow = 0, shadowDepth = 3;
    double blur = 0.0, shadowMm = 0.3, rimMm = 0.3;
    std::vector<std::string> layoutKinds;
    app.add_option("-o,--output", output,
#if defined(KEL_HAVE_VIPS)
                   "where to write; .png (resolution stored), .jpg or .jpeg (JPEG, see --jpeg),\n"
                   "otherwise PPM (RGB) or PGM (grey)"
#else
                   "where to write; .jpg or .jpeg (JPEG, see --jpeg), otherwise PPM (RGB) or PGM\n"
                   "(grey) (.png is not available in this build)"
#endif
                   )
        ->required();
    app.add_option("--kind", kindName, "page, photos or blank (default page)")
        ->check(CLI::IsMember({"page", "photos", "photo", "blank"}));
    // Kept so that main can ask later whether --photos was given at all; its value can't tell, as
    // 2 may be typed or the default.
    CLI::Option* photosOption =
        app.add_option("--photos", photos,
                       "number of photos, 1 to 4 (default 2; implies --kind photos)")
            ->check(CLI::Range(1ul, 4ul));
    app.add_option("--items", layoutKinds,
                   "lay out these items instead (photo, bordered, card, page, letter, receipt,\n"
                   "bcard, framed; e.g. --items photo card card), at least 0.25 inch apart,\n"
                   "turned by up to --angle")
        ->check(CLI::IsMember(
            {"photo", "bordered", "card", "page", "letter", "receipt", "bcard", "framed"}));
    app.add_option(
           "--scene", sceneName,
           "a scene of a real flatbed instead, its look from --seed (implies --realistic):\n"
           "lidsheet (a page of nearly the lid's tone), letter (logo, heading, body,\n"
           "table, signature, stamp), framed (white, cream, instant-film frames),\n"
           "receipts, bcards (business cards), fullpage (filling the scan or running\n"
           "off one to three edges), overlap (touching or overlapping items), realblank")
        ->check(CLI::IsMember({"lidsheet", "letter", "framed", "receipts", "bcards", "fullpage",
                               "overlap", "realblank"}));
    app.add_flag("--realistic", realistic,
                 "the look of a real flatbed from --seed: noise 1-4, slight blur, JPEG 60-95,\n"
                 "the lamp's shadow and rims of 1-6 levels, paper 0-12 levels below a light lid");
    app.add_option("--jpeg", jpegQuality,
                   "store the scan as JPEG of this quality and decode it again (a .jpg output\n"
                   "is that file; default for .jpg 90)")
        ->check(CLI::Range(1ul, 100ul));
    app.add_option("--blur", blur,
                   "Gaussian blur before the noise, deviation in pixels (default 0)")
        ->check(CLI::Range(0.0, 64.0));
    app.add_option("--shadow", shadowText,
                   "the lamp's shadow along these sides of every item (l, r, t, b; e.g. rb)");
    app.add_option("--shadow-depth", shadowDepth, "levels of the lamp's shadow (default 3)")
        ->check(CLI::Range(0ul, 255ul));
    app.add_option("--shadow-width", shadowMm, "width of the lamp's shadow in mm (default 0.3)")
        ->check(CLI::Range(0.0, 25.4));
    app.add_option("--rim", rim, "every item's rim this many levels darker (default 0)")
        ->check(CLI::Range(0ul, 255ul));
    app.add_option("--rim-width", rimMm, "width of the rims in mm (default 0.3)")
        ->check(CLI::Range(0.0, 25.4));
    app.add_option("--paper-below", paperBelow,
                   "paper (pages, letters, receipts, cards, frames) this many levels below the lid")
        ->check(CLI::Range(0ul, 255ul));
    app.add_option("--dpi", dpi, "scan resolution (default 300; 75, 150, 300, 600 ...)")
        ->check(CLI::Range(1ul, 4800ul));
    // The upper bound is the largest 32-bit unsigned number, so the later cast to uint32_t keeps
    // every accepted seed distinct.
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
    app.add_flag("--truth", fullTruth,
                 "as --json, with the scan's content (none, found, whole) and per item its kind,\n"
                 "the edges it reaches, whether it is cut, its in-scan part, the items it\n"
                 "touches or overlaps, a framed print's picture");
    // The variables bound above hold their defaults until this line, and count() means something
    // only after it. The macro returns from main by itself on a parse error and also for --help
    // and --version.
    CLI11_PARSE(app, argc, argv);

    ScanKind kind = ScanKind::Page;
    if (kindName == "photos" || kindName == "photo") kind = ScanKind::Photos;
    if (kindName == "blank") kind = ScanKind::Blank;
    // An explicit --kind wins: "--photos 3" makes photos, while "--kind page --photos 3" stays a
    // page.
    if (photosOption->count() > 0 && app.count("--kind") == 0) kind = ScanKind::Photos;
    LidTone lid = LidTone::White;
    if (lidName == "grey" || lidName == "gray") lid = LidTone::Grey;
    if (lidName == "lightgrey") lid = LidTone::LightGrey;
    if (lidName == "midgrey") lid = LidTone::MidGrey;
    if (lidName == "black") lid = LidTone::Black;
    if (lidName == "saturated") lid = LidTone::Saturated;
    double widthInches = 0.0, heightInches = 0.0;
    // Both numbers must be read, so "8.5" alone is refused. The test is written as !(x > 0.0) so
    // that NaN fails along with zero and negative sizes. It runs even with --scene, which does not
    // use the size.
    if (std::sscanf(sizeText.c_str(), "%lfx%lf", &widthInches, &heightInches) != 2 ||
        !(widthInches > 0.0) || !(heightInches > 0.0)) {
        std::fprintf(stderr, "kel-scangen: bad value for --size: %s (WxH in inches)\n",
                     sizeText.c_str());
        return 2;
    }
    // Uses the same letters and bits as ParseSides. Without --bands the text is empty and the mask
    // stays 0.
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

    std::uint32_t shadowSides = 0;
    if (!ParseSides(shadowText, &shadowSides)) {
        std::fprintf(stderr, "kel-scangen: bad value for --shadow: %s (letters l, r, t, b)\n",
                     shadowText.c_str());
        return 2;
    }
    // --truth adds to the JSON object, so it has to switch JSON on for that branch to run.
    if (fullTruth) json = true;
    const bool scene = !sceneName.empty();
    // Makes a later --noise override the scene's own noise. The preset itself is not applied to
    // scenes here, as that call stands in the branch for other plans.
    if (scene) realistic = true;

    ScanSpec plan;
    // --scene takes precedence over --items, and both over --kind. A scene gets just the lid,
    // resolution, seed and channels, so --size, --angle and --photos have no effect on it.
    if (scene) {
        // The position in this table is the numeric value of the RealKind, so "fullpage" at index
        // 5 becomes RealKind 5. The order must follow the enum, and the table needs kRealKindCount
        // entries, or the loop would pick a wrong scene or read past the end. A new scene also
        // needs its name in the --scene check.
        static const char* const kScenes[] = {"lidsheet", "letter",   "framed",  "receipts",
                                              "bcards",   "fullpage", "overlap", "realblank"};
        RealScene real;
        for (std::int32_t k = 0; k < kRealKindCount; ++k)
            if (sceneName == kScenes[k]) real.kind = static_cast<RealKind>(k);
        real.lid = lid;
        real.dpi = static_cast<std::uint32_t>(dpi);
        real.seed = static_cast<std::uint32_t>(seed);
        real.channels = grey ? 1 : 3;
        plan = MakeRealScene(real);
        // The text output below looks at kind, so it must follow what the scene turned out to be;
        // otherwise a blank scene would be treated as the default page.
        kind = plan.kind;
    } else if (!layoutKinds.empty()) {
        SceneLayout layout;
        // Items keep the order of the command line. Page is the fallback of the chain, reached
        // just by "page" because the option check refuses unknown names. A kind added to that
        // check but not here would silently become a page.
        for (const std::string& k : layoutKinds)
            layout.kinds.push_back(k == "photo"      ? ItemKind::Photo
                                   : k == "bordered" ? ItemKind::BorderedPhoto
                                   : k == "card"     ? ItemKind::Card
                                   : k == "letter"   ? ItemKind::Letter
                                   : k == "receipt"  ? ItemKind::Receipt
                                   : k == "bcard"    ? ItemKind::BusinessCard
                                   : k == "framed"   ? ItemKind::FramedPrint
                                                     : ItemKind::Page);
        layout.dpi = static_cast<std::uint32_t>(dpi);
        layout.seed = static_cast<std::uint32_t>(seed);
        layout.widthInches = widthInches;
        layout.heightInches = heightInches;
        layout.maxAngleDegrees = maxAngle;
        plan = MakeLayout(layout);
        kind = ScanKind::Photos;
    } else {
        plan = MakeScene(kind, static_cast<std::uint32_t>(dpi), static_cast<std::int32_t>(photos),
                         static_cast<std::uint32_t>(seed), widthInches, heightInches, maxAngle);
    }
    // Set before the paper tones are worked out below, because LidGrey reads the plan.
    plan.lid = lid;
    plan.channels = grey ? 1 : 3;
    // Here the options are copied with their defaults, as the plan has no look of its own to keep.
    // A scene has one, so for it the block further down copies only what was typed.
    if (!scene) {
        plan.bandSides = bands;
        plan.bandInches = bandInches;
        plan.bandTone = bandToneName == "bright" ? 250 : (bandToneName == "dark" ? 30 : 128);
        plan.noiseSigma = noise;
        plan.dustSpecks = static_cast<std::int32_t>(dust);
        plan.lighting = lighting;
        plan.streaks = static_cast<std::int32_t>(streaks);
        // Runs after the plain values so that the preset can replace them. In the other order the
        // default noise of 1.5 would overwrite the preset's choice.
        if (realistic) ApplyRealisticFinish(&plan, static_cast<std::uint32_t>(seed));
    }
    // What the command line names overrides the scene's and the preset's own choice.
    if (scene) {
        if (app.count("--bands") > 0) plan.bandSides = bands;
        if (app.count("--band-width") > 0) plan.bandInches = bandInches;
        if (app.count("--band-tone") > 0)
            plan.bandTone = bandToneName == "bright" ? 250 : (bandToneName == "dark" ? 30 : 128);
        if (app.count("--dust") > 0) plan.dustSpecks = static_cast<std::int32_t>(dust);
        if (app.count("--streaks") > 0) plan.streaks = static_cast<std::int32_t>(streaks);
        if (app.count("--lighting") > 0) plan.lighting = lighting;
    }
    // Restores a typed --noise after the preset or scene has set its own. Without --realistic or a
    // scene, the value was already copied above.
    if (realistic && app.count("--noise") > 0) plan.noiseSigma = noise;
    if (app.count("--jpeg") > 0) plan.jpegQuality = static_cast<std::int32_t>(jpegQuality);
    const bool jpegFile = EndsWith(output, ".jpg") || EndsWith(output, ".jpeg");
    // A .jpg output needs encoded bytes, so a quality must be set. 90 is used only if neither
    // --jpeg nor the scene or preset has chosen one; a quality of 75 from a scene stays 75.
    if (jpegFile && plan.jpegQuality == 0) plan.jpegQuality = 90;
    if (app.count("--blur") > 0) plan.blurSigma = blur;
    // --shadow replaces the whole shadow, including depth and width, which fall back to 3 levels
    // and 0.3 mm (0.3 / 25.4 = 0.0118 inch) if not typed. Without it, the depth and width options
    // adjust a shadow the plan already has, and do nothing if there is none.
    if (app.count("--shadow") > 0) {
        plan.shadowSides = shadowSides;
        plan.shadowDepth = static_cast<std::int32_t>(shadowDepth);
        plan.shadowInches = shadowMm / 25.4;
    } else if (plan.shadowSides != 0) {
        if (app.count("--shadow-depth") > 0)
            plan.shadowDepth = static_cast<std::int32_t>(shadowDepth);
        if (app.count("--shadow-width") > 0) plan.shadowInches = shadowMm / 25.4;
    }
    for (ScanItem& item : plan.items) {
        // The same rule as for the shadow, item by item: --rim sets depth and width together,
        // while --rim-width alone changes just the items that already have a rim.
        if (app.count("--rim") > 0) {
            item.rimDepth = static_cast<std::int32_t>(rim);
            item.rimInches = rimMm / 25.4;
        } else if (item.rimDepth != 0 && app.count("--rim-width") > 0) {
            item.rimInches = rimMm / 25.4;
        }
        // An item marked Scan takes its kind from the scan: a page on a page scan, a photo on any
        // other. It must be resolved first, or the paper test below would miss the sheet of a
        // plain page scan.
        const ItemKind k = item.kind == ItemKind::Scan
                               ? (plan.kind == ScanKind::Page ? ItemKind::Page : ItemKind::Photo)
                               : item.kind;
        const bool paper = k == ItemKind::Page || k == ItemKind::Letter || k == ItemKind::Receipt ||
                           k == ItemKind::BusinessCard || k == ItemKind::FramedPrint;
        // The tone is counted down from the lid's grey and held at 1 or more. With a lid grey of
        // 40, --paper-below 15 gives 25, and --paper-below 60 gives 1 instead of -20.
        if (paper && app.count("--paper-below") > 0)
            item.paperTone = std::max(1, LidGrey(plan) - static_cast<std::int32_t>(paperBelow));
    }
    // Tested once every source of the quality has had its say: scene, preset, --jpeg and the file
    // name. So a .png or .ppm output can stop here too, if its plan asks for a JPEG pass.
    if (plan.jpegQuality > 0 && !JpegAvailable()) {
        std::fprintf(stderr, "kel-scangen: built without libjpeg; JPEG is not available\n");
        return 1;
    }
    Scan scan;
    if (!GenerateScan(plan, &scan)) {
        std::fprintf(stderr,
                     "kel-scangen: the scene makes no image (size or resolution out of range)\n");
        return 1;
    }
    bool written;
    if (jpegFile) {
        // The encoded bytes go out as they are. Encoding the decoded pixels again would add a
        // second loss, and the file would no longer match the scan.
        written = WriteBytes(scan.jpeg, output);
    } else if (EndsWith(output, ".png")) {
#if defined(KEL_HAVE_VIPS)
        // libvips must be started before any other call to it, and only this branch needs it.
        if (VIPS_INIT(argv[0]) != 0) {
            std::fprintf(stderr, "kel-scangen: libvips did not start\n");
            return 1;
        }
        written = WritePng(scan, output);
        // The error text has to be read before vips_shutdown. The general "cannot write" message
        // still follows below.
        if (!written) std::fprintf(stderr, "kel-scangen: %s\n", vips_error_buffer());
        vips_shutdown();
#else
        // Refused instead of falling through to WritePnm, which would put PNM data under a .png
        // name.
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
        nlohmann::json truth;
        truth["file"] = output;
        truth["width"] = scan.width;
        truth["height"] = scan.height;
        truth["dpi"] = scan.dpi;
        truth["channels"] = scan.channels;
        truth["lid"] = LidGrey(plan);
        truth["items"] = nlohmann::json::array();
        // A blank scan gives an empty array, not a missing key. The index i is shared by
        // plan.items and scan.itemBoxes, so both must keep the same order.
        for (std::size_t i = 0; i < plan.items.size() && plan.kind != ScanKind::Blank; ++i) {
            // Corners and angle are computed from the plan, whereas the box comes from the
            // generated scan.
            const ItemTruth t = TrueItem(plan, i);
            nlohmann::json item;
            item["corners"] = nlohmann::json::array();
            for (std::size_t k = 0; k < 4; ++k) item["corners"].push_back({t.x[k], t.y[k]});
            item["angle"] = t.angleDegrees;
            const PixelBox& b = scan.itemBoxes[i];
            // An empty box becomes null, so a reader can tell it from a real one; otherwise it is
            // [left, top, right, bottom], inclusive.
            item["box"] = IsEmptyBox(b) ? nlohmann::json()
                                        : nlohmann::json({b.left, b.top, b.right, b.bottom});
            truth["items"].push_back(item);
        }
        // Must follow the loop, since AddFacts extends the entries made there.
        if (fullTruth) AddFacts(plan, &truth);
        std::printf("%s\n", truth.dump().c_str());
        // Leaves before the text output, so that standard output holds a single line of JSON that
        // can be parsed whole.
        return 0;
    }
    std::printf("scan %s %dx%d dpi=%u %s\n", output.c_str(), scan.width, scan.height, scan.dpi,
                scan.channels == 3 ? "rgb" : "grey");
    // Starts inverted, with its end before its start, to stand for an empty box that the unions
    // below grow from. A blank scan skips the loop and prints this starting value.
    PixelBox all{1, 1, 0, 0};
    // Used when there is no scene: everything laid out by --items is therefore labelled "photo" in
    // the text output, whatever its kind. --truth gives the kind of each item.
    const char* itemName = kind == ScanKind::Page ? "page" : "photo";
    for (std::size_t i = 0; i < scan.itemBoxes.size() && kind != ScanKind::Blank; ++i) {
        // A scene names each item's own kind.
        std::printf("item %zu %s angle=%.2f", i,
                    scene ? ItemKindName(FactsOf(plan, i).kind) : itemName,
                    plan.items[i].angleDegrees);
        PrintBox("box", scan.itemBoxes[i]);
        PrintBox("ink", scan.inkBoxes[i]);
        std::printf("\n");
        all = UnionBox(all, scan.itemBoxes[i]);
    }
    std::printf("union");
    PrintBox("box", all);
    std::printf("\n");
    if (scene) std::printf("content %s\n", ContentText(ExpectedContent(plan)));
    return 0;
}
