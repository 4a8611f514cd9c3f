#include "tools/autocrop/Work.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
// What the pattern fields see of standard input: a name without extension,
// so that {ext} becomes the format's usual one.
constexpr const char* kStdinName = "stdin";

const Rgb kRectColour{230, 0, 0};
const Rgb kRegionColour{0, 190, 0};
const Rgb kItemColour{0, 90, 255};

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Opens page `page` of the job's input, a file or standard input's bytes.
bool OpenInput(const std::string& file, std::int32_t page, const Bytes& stdinBytes,
               SourceImage* src, std::string* error) {
    if (file == kStdStream) return src->OpenBuffer(stdinBytes, page, error);
    return src->Open(file, page, error);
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
    const ImageFileFormat format = src.facts().format;
    if (file != kStdStream && page == 0 &&
        (format == ImageFileFormat::Png || format == ImageFileFormat::Jpeg)) {
        std::string reason;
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

// The name the output patterns see for an input.
std::string PatternInput(const std::string& file) {
    return file == kStdStream ? std::string(kStdinName) : file;
}

// The usual extension of a format.
std::string ExtensionFor(ImageFileFormat format) {
    switch (format) {
        case ImageFileFormat::Png:
            return "png";
        case ImageFileFormat::Jpeg:
            return "jpg";
        case ImageFileFormat::Tiff:
            return "tif";
        case ImageFileFormat::WebP:
            return "webp";
        case ImageFileFormat::Pnm:
            return "pnm";
        default:
            return "img";
    }
}

// What {ext} stands for when the input's name has none: the usual extension
// of its format.
std::string UsualExtension(const std::string& file, const Bytes& stdinBytes) {
    if (!ExtensionOf(PatternInput(file)).empty()) return "";
    FileFacts facts;
    std::string error;
    if (file == kStdStream && stdinBytes)
        ReadBufferFacts(reinterpret_cast<const std::uint8_t*>(stdinBytes->data()),
                        stdinBytes->size(), 0, &facts, &error);
    else
        ReadFileFacts(file, 0, &facts, &error);
    return ExtensionFor(facts.format);
}

// The pages of an input for --page all: the loader's count; 1 for a file that
// cannot be opened (its job then reports why).
std::int32_t PageCount(const std::string& file, const Bytes& stdinBytes) {
    SourceImage src;
    std::string error;
    if (!OpenInput(file, 0, stdinBytes, &src, &error)) return 1;
    return src.pages();
}

// Turns a --crop, --overlay or --split value into one name per job; ext, when
// not empty, is what {ext} stands for. 0 or 2.
int PlanOutput(const Options& opt, const std::string& value, const char* option,
               const char* folderPattern, bool keepN, const std::string& ext,
               const Bytes& stdinBytes, std::vector<Job>* jobs, std::string Outputs::*field) {
    std::string pattern = value;
    if (LooksLikeFolder(value))
        pattern = (value.back() == '/' ? value : value + "/") + folderPattern;
    if (jobs->size() > 1 && !HasPlaceholder(pattern, opt.allPages)) {
        std::fprintf(stderr, "%s: %s %s: several %s need a pattern such as %s or a folder\n",
                     kProgram, option, EscapedName(value).c_str(), opt.allPages ? "pages" : "files",
                     folderPattern);
        return 2;
    }
    if (keepN && !HasField(pattern, "{n}")) {
        std::fprintf(stderr, "%s: %s %s: the pattern needs {n}, the item's number\n", kProgram,
                     option, EscapedName(value).c_str());
        return 2;
    }
    std::map<std::string, std::string> usualExt;
    for (Job& job : *jobs) {
        auto known = usualExt.find(job.file);
        if (known == usualExt.end())
            known = usualExt.emplace(job.file, UsualExtension(job.file, stdinBytes)).first;
        PatternExtras extras;
        extras.page = opt.allPages ? job.page : -1;
        extras.keepN = keepN;
        extras.ext = ext;
        std::string path, error;
        if (!ExpandPattern(pattern, PatternInput(job.file), known->second, extras, &path, &error)) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, option, EscapedName(error).c_str());
            return 2;
        }
        // {dir} of a bare file name is "."; "./x" is said as "x".
        if (path.compare(0, 2, "./") == 0 && pattern.compare(0, 2, "./") != 0)
            path = path.substr(2);
        job.outs.*field = path;
    }
    return 0;
}

// The names of crops or items must name a format that is written, and the
// one --format gives where both do. Names whose extension is the input's
// ({ext}, a folder) are the input's format, whatever they end in. 0, or 2
// after saying why.
int CheckImageNames(const Options& opt, const std::string& value, const char* option,
                    const std::vector<Job>& jobs, std::string Outputs::*field) {
    const bool named = !LooksLikeFolder(value) && !HasField(value, "{ext}");
    for (const Job& job : jobs) {
        const std::string& path = job.outs.*field;
        if (path.empty() || path == kStdStream) continue;
        const std::string ext = ExtensionOf(path);
        const ImageFileFormat format = FormatOfExtension(ext);
        if (format == ImageFileFormat::Unknown && named && !ext.empty()) {
            std::fprintf(stderr,
                         "%s: %s %s: .%s names no format that is written; the extension "
                         "chooses one of .png, .jpg (.jpeg), .tif (.tiff), .webp, .pnm (.pbm, "
                         ".pgm, .ppm)\n",
                         kProgram, option, EscapedName(path).c_str(), EscapedName(ext).c_str());
            return 2;
        }
        if (format != ImageFileFormat::Unknown && opt.format != ImageFileFormat::Unknown &&
            format != opt.format) {
            std::fprintf(stderr, "%s: %s %s: the name says %s, --format %s\n", kProgram, option,
                         EscapedName(path).c_str(), FormatName(format), FormatName(opt.format));
            return 2;
        }
    }
    return 0;
}

// The stage images a native run gives (DebugCapture), each written as
// PREFIX.LABEL.png beside PREFIX.trace.txt.
const char* const kStageLabels[] = {"working", "edges", "foreground", "labels", "fitted"};

// One output of the run as the collision check sees it.
struct NamedOutput {
    std::string key;    // OutputKey of the path ({n} kept in a --split pattern)
    std::string shown;  // the path as given
    const char* what;   // "crop", "overlay", "split", "debug output", "review"
    const Job* job;     // null for the review page's own files
};

std::string Describe(const NamedOutput& o, bool paged) {
    if (o.job == nullptr) return std::string(o.what) + " " + EscapedName(o.shown);
    std::string s = std::string(o.what) + " " + EscapedName(o.shown) + " (of " +
                    EscapedName(PatternInput(o.job->file));
    if (paged) s += " page " + std::to_string(o.job->page);
    return s + ")";
}

int RefuseTwoOutputs(const NamedOutput& a, const NamedOutput& b, bool paged, const char* how) {
    std::fprintf(stderr, "%s: two outputs would be written to the same file%s: %s and %s\n",
                 kProgram, how, Describe(a, paged).c_str(), Describe(b, paged).c_str());
    return 2;
}

// Names sorted as they are and as read backwards, for the names a --split
// pattern could give: those with its head (the text before the first {n})
// and its tail (after the last).
template <typename T>
class NameIndex {
public:
    explicit NameIndex(const std::map<std::string, T>& names) {
        for (const auto& [name, value] : names) {
            m_forward.push_back({name, value});
            m_backward.push_back({std::string(name.rbegin(), name.rend()), value});
        }
        std::sort(m_backward.begin(), m_backward.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // The value of a name the pattern can give, or null.
    T FindNamed(const std::string& pattern) const {
        const std::size_t first = pattern.find("{n}"), last = pattern.rfind("{n}");
        const std::string head = pattern.substr(0, first);
        const std::string tail(pattern.rbegin(), pattern.rbegin() + (pattern.size() - last - 3));
        const auto heads = Range(m_forward, head);
        const auto tails = Range(m_backward, tail);
        if (heads.second - heads.first <= tails.second - tails.first) {
            for (auto it = heads.first; it != heads.second; ++it)
                if (PatternCanName(pattern, it->first)) return it->second;
        } else {
            for (auto it = tails.first; it != tails.second; ++it)
                if (PatternCanName(pattern, std::string(it->first.rbegin(), it->first.rend())))
                    return it->second;
        }
        return nullptr;
    }

private:
    using Entries = std::vector<std::pair<std::string, T>>;
    // The entries that start with `prefix`, one stretch of the sorted ones.
    static std::pair<typename Entries::const_iterator, typename Entries::const_iterator> Range(
        const Entries& entries, const std::string& prefix) {
        const auto less = [](const auto& entry, const std::string& key) {
            return entry.first < key;
        };
        const auto from = std::lower_bound(entries.begin(), entries.end(), prefix, less);
        const auto to = std::partition_point(from, entries.end(), [&](const auto& entry) {
            return entry.first.compare(0, prefix.size(), prefix) == 0;
        });
        return {from, to};
    }

    Entries m_forward;   // in the map's order
    Entries m_backward;  // each name reversed, sorted
};

// No two outputs of the run may be one file, and none may be an input. Paths
// are compared as folder entries (OutputKey), existing files also by
// identity, so that "o/x.png", "o/./x.png", "d/../o/x.png" and a link to o or
// to the file are all one. The items' names are known only after the
// detection: a --split pattern is checked against every other name for any
// item number it could give, and against the other patterns for any numbers
// that could make them meet. 0, or 2 after naming both outputs.
int CheckOutputNames(const Options& opt, const std::vector<Job>& jobs) {
    const bool paged = opt.allPages;
    std::vector<NamedOutput> fixed, patterns;
    for (const Job& job : jobs) {
        if (!job.outs.crop.empty() && job.outs.crop != kStdStream)
            fixed.push_back({OutputKey(job.outs.crop), job.outs.crop, "crop", &job});
        if (!job.outs.overlay.empty())
            fixed.push_back({OutputKey(job.outs.overlay), job.outs.overlay, "overlay", &job});
        if (!job.outs.debugPrefix.empty()) {
            std::vector<std::string> names{job.outs.debugPrefix + ".trace.txt"};
            for (const char* label : kStageLabels)
                names.push_back(job.outs.debugPrefix + "." + label + ".png");
            for (const std::string& name : names)
                fixed.push_back({OutputKey(name), name, "debug output", &job});
        }
        if (!job.outs.thumb.empty()) {
            fixed.push_back({OutputKey(job.outs.thumb), job.outs.thumb, "review thumbnail", &job});
            fixed.push_back({OutputKey(job.outs.view), job.outs.view, "review view", &job});
        }
        if (!job.outs.split.empty()) {
            // {n} in a folder of the pattern keeps the pattern's folder from
            // being resolved as a whole; OutputKey resolves what exists of it.
            NamedOutput p{OutputKey(job.outs.split), job.outs.split, "split", &job};
            if (!HasField(p.key, "{n}")) {
                std::fprintf(stderr, "%s: --split %s: every item would be written to %s\n",
                             kProgram, EscapedName(job.outs.split).c_str(),
                             EscapedName(p.key).c_str());
                return 2;
            }
            patterns.push_back(p);
        }
    }

    if (!opt.review.empty())
        for (const std::string& name : ReviewPageNames()) {
            const std::string path = ReviewPath(opt.review, name);
            fixed.push_back({OutputKey(path), path, "review page", nullptr});
        }

    // The inputs, by folder entry (as named and resolved) and by identity.
    std::map<std::string, const std::string*> inputKeys;
    std::map<std::pair<dev_t, ino_t>, const std::string*> inputFiles;
    for (const std::string& file : opt.files) {
        if (file == kStdStream) continue;
        inputKeys.emplace(OutputKey(file), &file);
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, ec);
        if (!ec) inputKeys.emplace(resolved.string(), &file);
        struct stat st;
        if (::stat(file.c_str(), &st) == 0)
            inputFiles.emplace(std::make_pair(st.st_dev, st.st_ino), &file);
    }
    auto refuseInput = [](const std::string& file) {
        std::fprintf(stderr, "%s: %s: an output would overwrite this input\n", kProgram,
                     EscapedName(file).c_str());
        return 2;
    };

    // Fixed names: equal keys, or one existing file under two names.
    std::map<std::string, const NamedOutput*> byKey;
    std::map<std::pair<dev_t, ino_t>, const NamedOutput*> byFile;
    for (const NamedOutput& o : fixed) {
        const auto input = inputKeys.find(o.key);
        if (input != inputKeys.end()) return refuseInput(*input->second);
        const auto added = byKey.emplace(o.key, &o);
        if (!added.second)
            return RefuseTwoOutputs(*added.first->second, o, paged,
                                    paged && o.job != nullptr &&
                                            added.first->second->job != nullptr &&
                                            added.first->second->job->file == o.job->file
                                        ? " (several pages need {page} in the pattern)"
                                        : "");
        struct stat st;
        if (::stat(o.shown.c_str(), &st) == 0) {
            const auto id = std::make_pair(st.st_dev, st.st_ino);
            const auto inputFile = inputFiles.find(id);
            if (inputFile != inputFiles.end()) return refuseInput(*inputFile->second);
            const auto same = byFile.emplace(id, &o);
            if (!same.second && S_ISREG(st.st_mode))
                return RefuseTwoOutputs(*same.first->second, o, paged, " (through a link)");
        }
    }

    // A pattern against the fixed names and the inputs: only names that start
    // with its text before the first {n} and end with its text after the
    // last can be its, the fewer of the two kinds looked at.
    const NameIndex inputIndex(inputKeys);
    const NameIndex outputIndex(byKey);
    for (const NamedOutput& p : patterns) {
        const std::string* input = inputIndex.FindNamed(p.key);
        if (input != nullptr) return refuseInput(*input);
        const NamedOutput* other = outputIndex.FindNamed(p.key);
        if (other != nullptr) return RefuseTwoOutputs(p, *other, paged, " for some item number");
    }
    // Patterns against each other: only those whose heads are one the other's
    // start can meet, and they follow each other in the order of the heads.
    std::vector<std::pair<std::string, const NamedOutput*>> heads;
    for (const NamedOutput& p : patterns)
        heads.emplace_back(p.key.substr(0, p.key.find("{n}")), &p);
    std::sort(heads.begin(), heads.end());
    for (std::size_t i = 0; i < heads.size(); ++i)
        for (std::size_t j = i + 1;
             j < heads.size() &&
             heads[j].first.compare(0, heads[i].first.size(), heads[i].first) == 0;
             ++j)
            if (PatternsMeet(heads[i].second->key, heads[j].second->key))
                return RefuseTwoOutputs(*heads[i].second, *heads[j].second, paged,
                                        " for some item numbers");
    return 0;
}

}  // namespace

int PlanJobs(const Options& opt, const Bytes& stdinBytes, std::vector<Job>* jobs) {
    jobs->clear();
    for (const std::string& file : opt.files) {
        const std::int32_t pages = opt.allPages ? PageCount(file, stdinBytes) : 1;
        for (std::int32_t p = 0; p < pages; ++p) {
            Job job;
            job.index = jobs->size();
            job.file = file;
            job.page = opt.allPages ? p : opt.page;
            jobs->push_back(job);
        }
    }
    const bool paged = opt.allPages;
    if (opt.format != ImageFileFormat::Unknown && opt.crop.empty() && opt.split.empty()) {
        std::fprintf(stderr, "%s: --format is the format of --crop and --split: give one\n",
                     kProgram);
        return 2;
    }
    // With --format, {ext} says the format written.
    const std::string formatExt =
        opt.format != ImageFileFormat::Unknown ? ExtensionFor(opt.format) : std::string();
    if (opt.crop == kStdStream) {
        if (jobs->size() != 1) {
            std::fprintf(stderr, "%s: --crop -: standard output takes the crop of one image\n",
                         kProgram);
            return 2;
        }
        if (::isatty(STDOUT_FILENO) == 1) {
            std::fprintf(stderr,
                         "%s: --crop -: standard output is a terminal; send it to a file or "
                         "a pipe (> crop.png, | ...) or name a file\n",
                         kProgram);
            return 2;
        }
        (*jobs)[0].outs.crop = kStdStream;
    } else if (!opt.crop.empty() &&
               (PlanOutput(opt, opt.crop, "--crop",
                           paged ? "{stem}-{page}.crop.{ext}" : "{stem}.crop.{ext}", false,
                           formatExt, stdinBytes, jobs, &Outputs::crop) != 0 ||
                CheckImageNames(opt, opt.crop, "--crop", *jobs, &Outputs::crop) != 0)) {
        return 2;
    }
    if (!opt.overlay.empty()) {
        if (PlanOutput(opt, opt.overlay, "--overlay",
                       paged ? "{stem}-{page}.overlay.png" : "{stem}.overlay.png", false, "",
                       stdinBytes, jobs, &Outputs::overlay) != 0)
            return 2;
        const std::string ext = ExtensionOf((*jobs)[0].outs.overlay);
        const ImageFileFormat format = FormatOfExtension(ext);
        if (format == ImageFileFormat::Unknown || format == ImageFileFormat::Pnm) {
            std::fprintf(stderr,
                         "%s: --overlay %s: the preview is written as PNG, JPEG, TIFF or WebP; "
                         "the name must end in one of their extensions\n",
                         kProgram, EscapedName(opt.overlay).c_str());
            return 2;
        }
    }
    if (!opt.split.empty() &&
        (PlanOutput(opt, opt.split, "--split",
                    paged ? "{stem}-{page}-{n}.{ext}" : "{stem}-{n}.{ext}", true, formatExt,
                    stdinBytes, jobs, &Outputs::split) != 0 ||
         CheckImageNames(opt, opt.split, "--split", *jobs, &Outputs::split) != 0))
        return 2;
    if (!opt.debugDir.empty()) {
        // Inputs with the same stem get numbered prefixes.
        std::set<std::string> used;
        for (Job& job : *jobs) {
            std::string base = opt.debugDir + "/" + StemOf(PatternInput(job.file));
            if (paged) base += "-" + std::to_string(job.page);
            std::string prefix = base;
            for (int k = 2; used.count(prefix) != 0; ++k) prefix = base + "-" + std::to_string(k);
            used.insert(prefix);
            job.outs.debugPrefix = prefix;
        }
    }
    if (!opt.review.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(opt.review, ec) &&
            !std::filesystem::is_directory(opt.review, ec)) {
            std::fprintf(stderr, "%s: --review %s: not a folder\n", kProgram,
                         EscapedName(opt.review).c_str());
            return 2;
        }
        for (Job& job : *jobs) {
            job.outs.thumb = ReviewPath(opt.review, ThumbName(job.index));
            job.outs.view = ReviewPath(opt.review, ViewName(job.index));
        }
    }
    return CheckOutputNames(opt, *jobs);
}

int AttachCorrections(const Options& opt, const std::vector<Correction>& corrections,
                      std::vector<Job>* jobs) {
    std::map<std::pair<std::string, std::int32_t>, Job*> byPage;
    std::set<std::string> files;
    for (Job& job : *jobs) {
        byPage.emplace(std::make_pair(job.file, job.page), &job);
        files.insert(job.file);
    }
    for (const Correction& c : corrections) {
        const auto job = byPage.find(std::make_pair(c.file, c.page));
        if (job == byPage.end()) {
            const std::string name = files.count(c.file) != 0
                                         ? EscapedName(c.file) + " page " + std::to_string(c.page)
                                         : EscapedName(c.file);
            std::fprintf(stderr, "%s: --items-from %s: line %zu: %s is not among the inputs\n",
                         kProgram, EscapedName(opt.itemsFrom).c_str(), c.line, name.c_str());
            return 2;
        }
        job->second->correction = &c;  // a later line for the same page wins
    }
    return 0;
}

bool OutputsInPlace(const Job& job) {
    // The items' names are known only after the detection: ProcessJob tells
    // whether they are all in place. The review page needs every record.
    if (!job.outs.split.empty() || !job.outs.thumb.empty()) return false;
    std::vector<std::string> fixed;
    if (!job.outs.crop.empty() && job.outs.crop != kStdStream) fixed.push_back(job.outs.crop);
    if (!job.outs.overlay.empty()) fixed.push_back(job.outs.overlay);
    if (!job.outs.debugPrefix.empty()) {
        fixed.push_back(job.outs.debugPrefix + ".trace.txt");
        for (const char* label : kStageLabels)
            fixed.push_back(job.outs.debugPrefix + "." + label + ".png");
    }
    if (fixed.empty()) return false;
    std::error_code ec;
    for (const std::string& path : fixed)
        if (!std::filesystem::exists(path, ec)) return false;
    return true;
}

namespace {

// One output on its way, with the words that name it in a reason.
struct Pending {
    std::string what;  // "crop out/a.png"
    PendingOutput out;
};

bool WriteText(int fd, const std::string& text, std::string* error) {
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
        int a = 0, b = 0, c = 0, d = 0;
        char side[16] = {0};
        if (std::sscanf(line.c_str(), "working %d %d", &a, &b) == 2) {
            working = "working image " + std::to_string(a) + "x" + std::to_string(b);
        } else if (std::sscanf(line.c_str(), "edge t=%d", &a) == 1) {
            edge = "edge threshold " + std::to_string(a);
        } else if (std::sscanf(line.c_str(), "side %15s count=%d band=%d offset=%d", side, &b, &c,
                               &d) == 4) {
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
    const AutoCropParams params = MakeAutoCropParams(dpi, 0.0);
    return static_cast<double>(params.resolution) / params.workingResolution;
}
double NativeMarginPx(double marginMm) {
    const AutoCropParams params = MakeAutoCropParams(1, marginMm);
    return params.marginMm * params.workingResolution / kMillimetresPerInch;
}
std::uint32_t WorkingResolution() { return MakeAutoCropParams(1, 0.0).workingResolution; }

bool IsWholeImage(const tagIMAGE_RECT& rect, std::int32_t width, std::int32_t height) {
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
