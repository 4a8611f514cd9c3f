/*
 * Turns the command line into an Options record, or prints why it can't. CLI11 handles the syntax
 * and the checks on single values; after the parse, ParseOptions checks the combinations itself,
 * then reads the --files-from list and last makes sure that standard input has only one reader. It
 * returns 0 to go on, 1 after printing the help or version, and 2 through BadUsage for a mistake.
 * The Formatter class and PlainNames only shape the help text. Results go straight into the
 * caller's Options, so after a return other than 0 it may be half filled.
 */
#include "tools/autocrop/Options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#ifndef KEL_VERSION
// Printed by --version when the build defines no version.
#define KEL_VERSION "unknown"
#endif

namespace autocrop {
namespace {

constexpr std::uint32_t kMaxDpi = 0xFFFFFFFFu;
// Equal to the limit on "page" in Corrections.cpp; raising only one would allow a page here that
// no correction line can name.
constexpr std::int32_t kMaxPage = 1000000;

const char* const kDescription =
    "Finds the scanned items (pages, photos, cards, receipts) inside each scan, on\n"
    "any lid, and prints one line per file:\n"
    "\n"
    "  FILE: rect LEFT TOP RIGHT BOTTOM, N items: #1 ..., size WIDTHxHEIGHT, DPI dpi\n"
    "\n"
    "LEFT TOP RIGHT BOTTOM are source pixels, all four inclusive: the union of the\n"
    "items with the margin; each item follows with its box and angle. The line says\n"
    "\"whole image\" when a page fills the scan and \"no content found\" for a blank\n"
    "scan. --content-box gives instead the library's content rectangle\n"
    "(CImageAutoCrop, GetAutoCrop). FILE - reads one image from standard input.\n"
    "Reads PNG, JPEG, TIFF, WebP and PNM: grey, RGB, with alpha (flattened on\n"
    "white), 16-bit, palette, 1-bit and CMYK images.\n";

const char* const kFooter =
    "Patterns: {dir} the input's folder, {name} its file name, {stem} the name\n"
    "without extension, {ext} the extension, {page} the page (with --page all),\n"
    "{n} the item's number, from 1 in reading order (--split only).\n"
    "\n"
    "The outputs of one input (crop, overlay, items, stage images) are written to\n"
    "temporary files and moved into place together, so an interrupted run leaves\n"
    "no partial file and never a crop without its overlay. One failing file does\n"
    "not stop the others; a summary of done, skipped and failed files goes to\n"
    "standard error at the end (also after an interrupt).\n"
    "\n"
    "exit status: 0 every file succeeded (finding nothing is success), 1 any file\n"
    "failed, 2 bad usage.\n"
    "\n"
    "See autocrop(1) for more.\n";

// The names without the flag's default CLI11 appends ("--progress,--no-progress{false}").
std::string PlainNames(const CLI::Option* option) {
    // Cuts out each {...} part: "--progress,--no-progress{false}" becomes
    // "--progress,--no-progress". A brace that is never closed takes the rest of the text with it.
    // Every pass removes at least the brace it found, so the loop ends.
    std::string names = option->get_name(false, true);
    for (std::size_t open = names.find('{'); open != std::string::npos; open = names.find('{')) {
        const std::size_t close = names.find('}', open);
        names.erase(open, close == std::string::npos ? std::string::npos : close - open + 1);
    }
    return names;
}

constexpr std::size_t kHelpColumns = 80;
// The names get 24 columns, which leaves 80 - 24 = 56 for the descriptions; the constructor and
// make_option_desc below must use the same number.
constexpr std::size_t kNameColumn = 24;

// The help as CLI11 lays it out, with "usage: autocrop [options] FILE..."
// first, each option's value named without its type and the descriptions
// wrapped to the terminal's usual width.
class Formatter : public CLI::Formatter {
public:
    Formatter() { column_width(kNameColumn); }
    std::string make_usage(const CLI::App*, std::string) const override {
        return "usage: autocrop [options] FILE...\n";
    }
    // Flags have a type size of 0 and FILE has an empty type name, so neither gets a value name.
    // CLI11's own additions, such as the list of excluded options, are left out.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return "";
        return " " + option->get_type_name();
    }
    // Only FILE is positional and keeps CLI11's naming; the options go through PlainNames to lose
    // the flag defaults.
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        return positional ? CLI::Formatter::make_option_name(option, positional)
                          : PlainNames(option);
    }
    // Fills lines greedily, counting the space before each word: after 50 characters a word of 5
    // still fits in 56, one of 6 starts a new line. A word longer than the width is not split.
    // Line breaks and runs of spaces in the description collapse, as it is read word by word.
    std::string make_option_desc(const CLI::Option* option) const override {
        const std::size_t width = kHelpColumns - kNameColumn;
        std::string out, line, word;
        std::istringstream words(option->get_description());
        while (words >> word) {
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        return out + line;
    }
};

// A check that the value is a whole number from low to high, saying what is
// expected of it ("a whole number of dots per inch, 1 to 4294967295") when not.
CLI::Validator WholeNumber(const std::string& what, std::uint64_t low, std::uint64_t high) {
    // For CLI11 an empty result means the value is accepted and any other text is the error. The
    // limits are captured by value because the validator is used after this function has returned.
    return CLI::Validator(
        [what, low, high](std::string& text) -> std::string {
            std::uint64_t value = 0;
            // stoull alone would accept "-1", "+5", " 5" and "5x", so only digits are let through.
            // Twenty is the digit count of the largest 64-bit value, 18446744073709551615.
            bool whole = !text.empty() && text.size() <= 20;
            for (const char c : text) whole = whole && c >= '0' && c <= '9';
            if (whole) {
                // Twenty digits can still be too large, as 99999999999999999999 is; stoull then
                // throws, and the value is refused like any other bad one.
                try {
                    value = std::stoull(text);
                } catch (const std::exception&) {
                    whole = false;
                }
            }
            if (whole && value >= low && value <= high) return std::string();
            return "expects " + what + ", " + std::to_string(low) + " to " + std::to_string(high) +
                   " (not " + text + ")";
        },
        "");
}

// Returns the status so that a check can report and leave in one statement, `return
// BadUsage(...)`.
int BadUsage(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s: try 'autocrop --help'\n", kProgram, message.c_str(),
                 kProgram);
    return 2;
}

// The inputs listed in `path` ("-": standard input), one per line; empty
// lines are skipped, a line's end (\n or \r\n) is not part of the name. A
// line holding a NUL byte refuses the list: no file has such a name, and the
// name up to it is another file's.
bool ReadFileList(const std::string& path, std::vector<std::string>* files, std::string* error) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != kStdStream) {
        file.open(path);
        if (!file) {
            *error = "--files-from " + path + ": cannot read the list";
            return false;
        }
        in = &file;
    }
    std::string line;
    std::size_t number = 0;
    // A last line without a newline is still delivered by getline, so the final name is not lost.
    while (std::getline(*in, line)) {
        ++number;
        // The whole list is refused, not just this line; names read before it are already in
        // *files, but ParseOptions stops on the error.
        if (line.find('\0') != std::string::npos) {
            *error =
                "--files-from " + path + ": line " + std::to_string(number) + " holds a NUL byte";
            return false;
        }
        // Must precede the test for emptiness: a line holding only \r is then skipped as blank.
        // Spaces are left alone, since they can be part of a name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) files->push_back(line);
    }
    // The loop ends in the same way at the end of the list and on a read error. Without this test
    // a list cut short by an error would pass as complete.
    if (in->bad()) {
        *error = "--files-from " + path + ": cannot read the list";
        return false;
    }
    return true;
}

}  // namespace

// CLI11 gets the addresses of the fields and writes only those whose option was given. The others
// keep what they held on entry, so pass a freshly initialised Options: the checks below read a dpi
// of 0 and an empty string as "not given".
int ParseOptions(int argc, char** argv, Options* opt) {
    CLI::App app(kDescription, kProgram);
    app.formatter(std::make_shared<Formatter>());
    app.footer(kFooter);
    // --json=yes is a mistake, not a way to say true.
    app.option_defaults()->disable_flag_override();
    // CLI11 copies the defaults into an option when it is added, so the option_defaults call above
    // has to stay ahead of the flags it is meant for.
    app.set_version_flag("--version", std::string("autocrop (kel_AutoCrop) ") + KEL_VERSION,
                         "print the version and exit");
    app.set_help_flag("-h,--help", "print this text and exit");

    // Held as text because the value is a number or the word "all"; it is converted after the
    // parse.
    std::string page = "0";
    bool progress = false;

    // Not marked as required, because the inputs may come from --files-from alone; an empty list
    // is refused at the end instead.
    app.add_option("FILE", opt->files, "image files; - reads one image from standard input")
        ->type_name("");
    app.add_option("--files-from", opt->filesFrom,
                   "read the inputs from FILE, one per line (- for standard input), after "
                   "the ones on the command line")
        ->type_name("FILE");

    // The check refuses 0, which leaves 0 free to mean that no --dpi was given; --default-dpi
    // works the same way.
    app.add_option("--dpi", opt->dpi,
                   "resolution in dots per inch for every file, instead of the one stored in "
                   "the file")
        ->type_name("N")
        ->check(WholeNumber("a whole number of dots per inch", 1, kMaxDpi));
    app.add_option("--default-dpi", opt->defaultDpi,
                   "resolution for files that store none (PNM never does, many PNGs do "
                   "not); a stored one is used as it is")
        ->type_name("N")
        ->check(WholeNumber("a whole number of dots per inch", 1, kMaxDpi));
    // No range check here, as fractions and negative margins are valid; infinity and NaN are
    // refused after the parse. The 5.9 pixels of the text are 2 x 75 / 25.4 = 5.906.
    app.add_option("--margin", opt->marginMm,
                   "margin in millimetres, 2.0 by default (as in the script door): "
                   "millimetres at every resolution; with --content-box each side moves by "
                   "MM x 75 / 25.4 pixels of the source, whatever its resolution (5.9 pixels "
                   "for 2 mm); a negative margin shrinks")
        ->type_name("MM");
    app.add_option("--page", page,
                   "page N of a multi-page TIFF, counted from 0 (default 0), or all: every "
                   "page, one result each ({page} in the output patterns)")
        ->type_name("N|all");

    app.add_option("--crop", opt->crop,
                   "write the cropped image to OUT (the whole image when nothing is found), "
                   "in the format its extension names (png, jpg, tif, webp), keeping depth "
                   "and resolution as far as that format allows; a pattern or a folder "
                   "(OUT/{stem}.crop.{ext}) for several files, in the input's format or "
                   "--format's; - writes it to standard output (one input, not a terminal)")
        ->type_name("OUT");
    app.add_option("--quality", opt->quality,
                   "quality of lossy crops and previews (JPEG, lossy WebP, JPEG in TIFF), "
                   "1 to 100 (default 95)")
        ->type_name("Q")
        ->check(WholeNumber("a whole number", 1, 100));
    // CLI11 runs the check before the function, so opt->format only receives a format that the
    // check has let through.
    app.add_option_function<std::string>(
           "--format", [opt](const std::string& name) { opt->format = FormatOfExtension(name); },
           "the format of the crops and items whose names do not choose one (a folder, "
           "{ext}, standard output): png, jpeg, tiff or webp; {ext} becomes its extension "
           "(default: the input's format)")
        ->type_name("FMT")
        ->check(CLI::Validator(
            [](std::string& name) -> std::string {
                // PNM is refused separately because FormatOfExtension knows it, although it isn't
                // among the formats offered for output.
                const ImageFileFormat format = FormatOfExtension(name);
                if (format != ImageFileFormat::Unknown && format != ImageFileFormat::Pnm)
                    return std::string();
                return "expects png, jpeg, tiff or webp (not " + name + ")";
            },
            ""));
    app.add_option("--overlay", opt->overlay,
                   "write a preview, longest side at most 1200 pixels, with the rectangle in "
                   "red (and the items in blue, numbered): PNG, JPEG, TIFF or WebP by OUT's "
                   "extension; patterns as for --crop, a folder gives "
                   "OUT/{stem}.overlay.png")
        ->type_name("OUT");
    app.add_flag("--regions", opt->regions,
                 "with --overlay: also draw every accepted region's fitted rectangle, in green");
    app.add_option("--debug-dir", opt->debugDir,
                   "write the detection's stage images (PNG, the working size at 75 dpi) and "
                   "its trace: DIR/{stem}.working.png, .edges.png, .foreground.png, "
                   ".labels.png, .fitted.png and .trace.txt")
        ->type_name("DIR");

    // Only contentBox decides the mode below. The items flag spells out the default and gives
    // --content-box something to conflict with, so its value is not read again.
    bool items = false;
    bool contentBox = false;
    CLI::Option* itemsFlag =
        app.add_flag("--items", items,
                     "the default: every item on any lid (white, grey, black) with its turned "
                     "rectangle and angle; rect is the items' union with the margin");
    CLI::Option* contentBoxFlag =
        app.add_flag("--content-box", contentBox,
                     "the library's content rectangle instead of the items (what "
                     "CImageAutoCrop and GetAutoCrop return): the union of everything that "
                     "stands out from a white lid, with the margin");
    // CLI11 applies an exclusion in both directions, so the pair is refused in either order.
    contentBoxFlag->excludes(itemsFlag);
    app.add_option("--split", opt->split,
                   "write one straightened file per item, with its margin, filled with the "
                   "lid's tone where it runs past the scan (an item filling the scan gives "
                   "the scan as it is); PATTERN needs {n}, a folder gives "
                   "OUT/{stem}-{n}.{ext}; the format as for --crop")
        ->type_name("PATTERN");

    app.add_option("--review", opt->review,
                   "write a page to check the results in a browser and correct the wrong ones: "
                   "DIR/index.html with a thumbnail and a large view of every scan and the "
                   "records (DIR/records.js, DIR/records.jsonl); its export, corrections.jsonl, "
                   "is read back by --items-from")
        ->type_name("DIR");
    app.add_option("--items-from", opt->itemsFrom,
                   "take the items of the scans FILE names (the review page's "
                   "corrections.jsonl, one JSON object per line; - for standard input) instead of "
                   "the detected ones; "
                   "every scan it names must be an input of the run")
        ->type_name("FILE");
    app.add_flag("--json", opt->json,
                 "one JSON object per file and line instead of the text lines (see "
                 "autocrop(1) for the keys)");
    app.add_flag("--geometry", opt->geometry,
                 "also print the crop as WIDTHxHEIGHT+LEFT+TOP, the form of ImageMagick's "
                 "-crop");
    app.add_option("-j,--jobs", opt->jobs,
                   "files worked on at the same time (default: the number of cores, at most "
                   "256)")
        ->type_name("N")
        ->check(WholeNumber("a whole number of files", 1, kMaxJobs));
    app.add_flag("--force", opt->force, "replace existing output files (never an input)");
    app.add_flag("--skip-existing", opt->skipExisting,
                 "keep the outputs that exist and write only the missing ones; an input "
                 "whose outputs all exist is skipped (a rerun finishes an interrupted batch)");
    CLI::Option* quiet =
        app.add_flag("-q,--quiet", opt->quiet, "nothing on standard error but errors");
    CLI::Option* verbose = app.add_flag(
        "-v,--verbose", opt->verbose,
        "per file on standard error: the times of reading, detecting and writing and the "
        "stages' figures");
    quiet->excludes(verbose);
    // The leading ! makes --no-progress store false in the same variable. A false value alone
    // therefore doesn't tell whether the user said anything, which is why the option's count is
    // looked at later.
    CLI::Option* bar = app.add_flag("--progress,!--no-progress", progress,
                                    "a progress bar on standard error (default: only when it "
                                    "is a terminal)");

    // Help and version arrive as exceptions derived from ParseError, so their handlers must stay
    // ahead of the general one; otherwise --help would be reported as bad usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 1;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return 1;
    } catch (const CLI::ParseError& e) {
        return BadUsage(e.what());
    }

    // Without either flag opt->progress keeps its initial value.
    if (bar->count() > 0) opt->progress = progress ? ProgressBar::On : ProgressBar::Off;
    if (page == "all") {
        opt->allPages = true;
    } else {
        try {
            // stol stops at the first character it can't use: "3x" gives 3 with one character used
            // out of two, and is refused by the comparison. The exception thrown here joins those
            // of stol, for text without a number or out of range, in one message.
            std::size_t used = 0;
            const long value = std::stol(page, &used);
            if (used != page.size() || value < 0 || value > kMaxPage) throw std::out_of_range("");
            opt->page = static_cast<std::int32_t>(value);
        } catch (const std::exception&) {
            return BadUsage("--page needs a page number, counted from 0, or all");
        }
    }
    // The words inf and nan convert to a double, so CLI11 lets them through.
    if (!std::isfinite(opt->marginMm)) return BadUsage("--margin needs a number of millimetres");
    if (opt->dpi != 0 && opt->defaultDpi != 0)
        return BadUsage(
            "--dpi replaces every file's resolution; --default-dpi is for files "
            "without one: give one of them");
    // Must be set before the checks below, which read opt->items and not the flag.
    opt->items = !contentBox;
    if (contentBox && !opt->split.empty())
        return BadUsage("--split writes the items; --content-box has one rectangle and no items");
    // Together with the next check, --regions needs both --overlay and --content-box.
    if (opt->regions && opt->overlay.empty()) return BadUsage("--regions needs --overlay");
    if (opt->regions && opt->items)
        return BadUsage(
            "--regions draws the content box's regions: add --content-box (the items have "
            "none)");
    if (!opt->debugDir.empty() && opt->items)
        return BadUsage(
            "--debug-dir shows the content box's stages: add --content-box (the items have "
            "none)");
    if (!opt->items && !opt->review.empty())
        return BadUsage("--review shows the items: --content-box has none");
    if (!opt->items && !opt->itemsFrom.empty())
        return BadUsage("--items-from gives the items: --content-box has none");
    // --crop is left out on purpose. The other outputs would otherwise take "-" as a name.
    if (opt->overlay == kStdStream || opt->split == kStdStream || opt->debugDir == kStdStream ||
        opt->review == kStdStream)
        return BadUsage("only --crop can write to standard output");
    // An empty value names no file; CLI11 takes "" as given.
    for (const CLI::Option* named : app.get_options()) {
        // Options not given, the FILE arguments and flags are passed over; a flag takes no value
        // that could be empty.
        if (named->count() == 0 || named->get_positional() || named->get_expected_min() == 0)
            continue;
        // The code tests .empty() to see whether an option was given, so --crop "" would otherwise
        // be ignored silently; here it ends with "--crop needs a name".
        for (const std::string& value : named->results())
            if (value.empty()) return BadUsage(named->get_name() + " needs a name");
    }
    // Read only after the checks above, so a contradictory command line is refused without
    // consuming standard input. The names are appended to those from the command line, which keep
    // their place in front.
    if (!opt->filesFrom.empty()) {
        std::string error;
        if (!ReadFileList(opt->filesFrom, &opt->files, &error)) return BadUsage(error);
    }
    // Also reached when a list was given but held only blank lines.
    if (opt->files.empty()) return BadUsage("no input files");
    // Counted over the joined list, so a "-" on the command line and another inside the list make
    // 2 and are refused.
    std::size_t fromStdin = 0;
    for (const std::string& file : opt->files) fromStdin += file == kStdStream ? 1 : 0;
    if (fromStdin > 1) return BadUsage("standard input (-) can be read only once");
    // The list has already been read to its end from standard input by now, which leaves nothing
    // for an image.
    if (fromStdin == 1 && opt->filesFrom == kStdStream)
        return BadUsage("--files-from - and the input - both read standard input");
    // Completes the rule that the inputs, the list and the corrections share standard input at
    // most once: ReadCorrections reads the same stream when its path is "-".
    if (opt->itemsFrom == kStdStream && (fromStdin == 1 || opt->filesFrom == kStdStream))
        return BadUsage("--items-from - and another input both read standard input");
    return 0;
}

}  // namespace autocrop
