// autocrop's command line: what the user asked for, parsed with CLI11.
#ifndef KEL_TOOLS_AUTOCROP_OPTIONS_H
#define KEL_TOOLS_AUTOCROP_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/ImageIO.h"

namespace autocrop {

constexpr const char* kProgram = "autocrop";
constexpr double kDefaultMarginMm = 2.0;  // as the script door's GetAutoCrop
constexpr std::int32_t kOverlayMaxSide = 1200;
constexpr int kMaxJobs = 256;
// The name that stands for standard input (as an input) or standard output
// (as the crop).
constexpr const char* kStdStream = "-";

enum class ProgressBar { Auto, On, Off };

struct Options {
    bool json = false;
    bool force = false;
    bool regions = false;
    // The items detection (every item on any lid); false: the content box of
    // the native class (--content-box).
    bool items = true;
    bool geometry = false;
    bool skipExisting = false;
    bool quiet = false;
    bool verbose = false;
    ProgressBar progress = ProgressBar::Auto;
    std::uint32_t dpi = 0;         // 0: from the file
    std::uint32_t defaultDpi = 0;  // 0: none; for files that store no resolution
    double marginMm = kDefaultMarginMm;
    bool allPages = false;
    std::int32_t page = 0;
    int quality = kDefaultQuality;
    // --format: the format of crops and items written by pattern, into a folder or
    // to standard output; Unknown: the input's.
    ImageFileFormat format = ImageFileFormat::Unknown;
    std::string crop;
    std::string overlay;
    std::string split;
    std::string debugDir;
    // --review: the folder of the review page (thumbnails, large views and
    // the records).
    std::string review;
    // --items-from: corrections that replace the detection's items (read by
    // ReadCorrections).
    std::string itemsFrom;
    std::string filesFrom;
    int jobs = 0;  // 0: the number of cores
    std::vector<std::string> files;
};

// Parses the command line, --files-from included. 0: parsed; 1: --help or
// --version printed (exit 0); 2: bad usage, the reason printed on standard
// error (exit 2).
int ParseOptions(int argc, char** argv, Options* opt);

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_OPTIONS_H
