// autocrop's plan: one job per input page, the names of its outputs from
// the patterns, and the checks that no two outputs are one file and none is
// an input, all before anything is read or written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "tools/autocrop/Review.h"
#include "tools/autocrop/Work.h"
#include "tools/common/DebugCapture.h"
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#include "tools/common/Paths.h"

namespace autocrop {
namespace {

// What the pattern fields see of standard input: a name without extension,
// so that {ext} becomes the format's usual one.
constexpr const char* kStdinName = "stdin";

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

}  // namespace autocrop
