/*
 * Takes file paths apart and builds output names from patterns with fields in braces.
 * ExpandPattern goes through a pattern once, left to right, copying plain text and replacing
 * fields with parts of the input's path or the page number. When asked to keep {n}, it leaves that
 * field standing for ExpandItemNumber to fill in later, so one expanded pattern can serve several
 * items. Only LooksLikeFolder consults the file system; the rest works on the text alone.
 */
#include "tools/common/Paths.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kItemField = "{n}";

}  // namespace

std::string DirName(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    // A bare "scan.png" has no parent; "." keeps "{dir}/{name}" from turning into "/scan.png" at
    // the root.
    return parent.empty() ? std::string(".") : parent.string();
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// std::filesystem takes ".profile" as a stem without extension, as wanted.
std::string StemOf(const std::string& path) { return fs::path(path).stem().string(); }

std::string ExtensionOf(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    // extension() includes the dot, which is cut here: "a.tar.gz" gives "gz", and "a." gives an
    // empty string.
    return ext.empty() ? ext : ext.substr(1);
}

bool HasField(const std::string& pattern, const char* placeholder) {
    return pattern.find(placeholder) != std::string::npos;
}

// {n} does not count here, so a pattern with no other field gives false.
bool HasPlaceholder(const std::string& pattern, bool withPage) {
    return HasField(pattern, "{dir}") || HasField(pattern, "{name}") ||
           HasField(pattern, "{stem}") || HasField(pattern, "{ext}") ||
           (withPage && HasField(pattern, "{page}"));
}

bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, std::string* out, std::string* error) {
    return ExpandPattern(pattern, input, defaultExt, PatternExtras(), out, error);
}

// On failure, out keeps whatever was expanded before the bad field.
bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, const PatternExtras& extras, std::string* out,
                   std::string* error) {
    out->clear();
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '{') {
            *out += pattern[i++];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        if (close == std::string::npos) {
            *error = "unclosed '{' in " + pattern;
            return false;
        }
        const std::string key = pattern.substr(i + 1, close - i - 1);
        if (key == "dir") {
            *out += DirName(input);
        } else if (key == "name") {
            *out += BaseName(input);
        } else if (key == "stem") {
            *out += StemOf(input);
        } else if (key == "ext") {
            const std::string ext = ExtensionOf(input);
            *out += ext.empty() ? defaultExt : ext;
        } else if (key == "page" && extras.page >= 0) {
            *out += std::to_string(extras.page);
        } else if (key == "n" && extras.keepN) {
            *out += kItemField;
        } else {
            // A field this call does not offer, such as {page} with a negative page, also ends up
            // here, so the message lists only the usable ones.
            std::string known = "{dir}, {name}, {stem}, {ext}";
            if (extras.page >= 0) known += ", {page}";
            if (extras.keepN) known += ", {n}";
            *error = "unknown placeholder {" + key + "} (use " + known + ")";
            return false;
        }
        i = close + 1;
    }
    return true;
}

std::string ExpandItemNumber(const std::string& expanded, std::int32_t n) {
    std::string out = expanded;
    const std::string number = std::to_string(n);
    // The search resumes after the inserted digits: with n = 12, "a-{n}-{n}" becomes "a-12-{n}"
    // and continues from index 4. The 3 is the length of kItemField.
    for (std::size_t at = out.find(kItemField); at != std::string::npos;
         at = out.find(kItemField, at + number.size()))
        out.replace(at, 3, number);
    return out;
}

bool LooksLikeFolder(const std::string& path) {
    // A trailing slash is enough, even if the folder does not exist yet.
    if (!path.empty() && path.back() == '/') return true;
    std::error_code ec;
    // With ec passed, a missing path gives false instead of an exception.
    return fs::is_directory(path, ec);
}
