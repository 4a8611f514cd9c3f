/*
 * Builds output paths from patterns and tells whether two outputs could be the same file. A
 * pattern goes through ExpandPattern first, which fills in the parts of the input's path and can
 * leave {n} standing; ExpandItemNumber then puts the number in for each item. PatternCanName and
 * PatternsMeet work on patterns that still hold {n}, and compare bytes, so two spellings of one
 * path differ unless brought to one form first, as OutputKey does. Only LooksLikeFolder and
 * OutputKey ask the file system; the rest is work on text, and no state is kept between calls.
 */
#include "tools/common/Paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The length of this text, 3, is written out as a number wherever it is replaced, skipped or
// subtracted below, so changing the text means changing those places too.
constexpr const char* kItemField = "{n}";

}  // namespace

// A bare "a.png" gives "." rather than an empty string, so that "{dir}/x" does not turn into the
// root path "/x".
std::string DirName(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// std::filesystem takes ".profile" as a stem without extension, as wanted.
std::string StemOf(const std::string& path) { return fs::path(path).stem().string(); }

// The extension comes without its dot: "a.tar.gz" gives "gz", while "a", "a." and ".profile" give
// an empty string.
std::string ExtensionOf(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

bool HasField(const std::string& pattern, const char* placeholder) {
    return pattern.find(placeholder) != std::string::npos;
}

// {n} is not looked for here, and {page} counts only with withPage set.
bool HasPlaceholder(const std::string& pattern, bool withPage) {
    return HasField(pattern, "{dir}") || HasField(pattern, "{name}") ||
           HasField(pattern, "{stem}") || HasField(pattern, "{ext}") ||
           (withPage && HasField(pattern, "{page}"));
}

bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, std::string* out, std::string* error) {
    return ExpandPattern(pattern, input, defaultExt, PatternExtras(), out, error);
}

// One pass from left to right; inserted text is not scanned again, so braces in the input's name
// are copied as they are. out is cleared before pattern and input are read, so it must be neither
// of them, and after a failure it holds the part expanded so far.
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
            // extras.ext wins over the input's own extension, and defaultExt serves only when both
            // are empty.
            const std::string ext = ExtensionOf(input);
            *out += !extras.ext.empty() ? extras.ext : ext.empty() ? defaultExt : ext;
        } else if (key == "page" && extras.page >= 0) {
            *out += std::to_string(extras.page);
        } else if (key == "n" && extras.keepN) {
            *out += kItemField;
        } else {
            // The message lists {page} and {n} only where this call would have accepted them.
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

// Every {n} gets the same number. The search goes on behind the inserted digits: "a{n}-{n}" with
// 12 gives "a12-12".
std::string ExpandItemNumber(const std::string& expanded, std::int32_t n) {
    std::string out = expanded;
    const std::string number = std::to_string(n);
    for (std::size_t at = out.find(kItemField); at != std::string::npos;
         at = out.find(kItemField, at + number.size()))
        out.replace(at, 3, number);
    return out;
}

// A trailing '/' is enough even when nothing exists there. Otherwise the path must be an existing
// folder; a failed lookup counts as no.
bool LooksLikeFolder(const std::string& path) {
    if (!path.empty() && path.back() == '/') return true;
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Links are resolved in the folder but not in the last name, so an output that is itself a link
// keeps its own key instead of its target's. weakly_canonical accepts parts that do not exist yet;
// when it fails, the path is only tidied as text.
std::string OutputKey(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) absolute = fs::path(path);
    const fs::path name = absolute.filename();
    // "x/." and "x/.." name folders; they are resolved whole (an output
    // refuses them anyway).
    if (name.empty() || name == "." || name == "..") {
        const fs::path whole = fs::weakly_canonical(absolute, ec);
        return (ec ? absolute.lexically_normal() : whole).string();
    }
    fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) folder = absolute.parent_path().lexically_normal();
    return (folder / name).lexically_normal().string();
}

// Tells whether some item number turns pattern into exactly path. With "{n}5.png" and "125.png"
// the digit run is "125": 1 gives "15.png", 12 gives "125.png", a match.
bool PatternCanName(const std::string& pattern, const std::string& path) {
    const std::size_t first = pattern.find(kItemField);
    if (first == std::string::npos) return pattern == path;
    if (path.compare(0, first, pattern, 0, first) != 0) return false;
    const std::size_t tail = pattern.size() - pattern.rfind(kItemField) - 3;
    // The length check comes first because path.size() - tail would wrap around for a path shorter
    // than the tail.
    if (path.size() < first + tail ||
        path.compare(path.size() - tail, tail, pattern, pattern.size() - tail, tail) != 0)
        return false;
    // The digits where the first {n} stands; any leading run of them may be
    // the number (the text after {n} may itself start with a digit).
    std::size_t end = first;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    // Numbers are written without leading zeros and count from 1, so a '0' here cannot start one.
    if (end == first || path[first] == '0') return false;
    constexpr std::size_t kMaxDigits = 10;  // 2147483647
    // Ten digits hold the largest 32-bit number, and the limit also keeps std::stoll from throwing
    // on a long run of digits.
    for (std::size_t digits = 1; digits <= end - first && digits <= kMaxDigits; ++digits) {
        const long long n = std::stoll(path.substr(first, digits));
        if (n > 0x7FFFFFFF) break;
        if (ExpandItemNumber(pattern, static_cast<std::int32_t>(n)) == path) return true;
    }
    return false;
}

namespace {

// A pattern as a sequence of literal bytes and item numbers (-1).
std::vector<int> PatternTokens(const std::string& pattern) {
    std::vector<int> tokens;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 3, kItemField) == 0) {
            tokens.push_back(-1);
            i += 3;
        } else {
            // Without the unsigned cast a byte 0xFF could become -1 and pass for an item number.
            tokens.push_back(static_cast<unsigned char>(pattern[i++]));
        }
    }
    return tokens;
}

// Where a reading of a pattern stands: before token `at`, or inside the item
// number at `at` after its first digit.
struct Place {
    std::size_t at;
    bool inNumber;
};

// The places a reading can be in without taking a byte: a number that has
// its digits may end.
void Close(Place p, std::vector<Place>* out) {
    out->push_back(p);
    if (p.inNumber) out->push_back({p.at + 1, false});
}

// The place after taking byte c, if the pattern allows it there.
bool Step(const std::vector<int>& tokens, Place p, int c, Place* next) {
    // A number stays at its token while it takes digits; moving past it is left to Close. Its
    // first digit cannot be 0.
    if (p.at >= tokens.size()) return false;
    const bool digit = c >= '0' && c <= '9';
    if (tokens[p.at] >= 0) {
        if (p.inNumber || tokens[p.at] != c) return false;
        *next = {p.at + 1, false};
        return true;
    }
    if (!digit || (!p.inNumber && c == '0')) return false;
    *next = {p.at, true};
    return true;
}

}  // namespace

// Tells whether some text fits both patterns: "a{n}" and "a1{n}" meet in "a12", but "p{n}.png" and
// "p0.png" do not meet. Each {n} is read on its own and without an upper limit, so "{n}-{n}" meets
// "1-2" although ExpandItemNumber would not produce that. False is therefore definite, while true
// may be overcautious.
bool PatternsMeet(const std::string& a, const std::string& b) {
    if (a == b) return true;
    // The text before the first {n} and after the last must agree as far as
    // the shorter goes: the quick answer for most pairs.
    const std::size_t headA = std::min(a.find(kItemField), a.size());
    // Without an {n}, find gives npos and min turns it into the full length: the whole pattern is
    // head, and below also tail.
    const std::size_t headB = std::min(b.find(kItemField), b.size());
    if (a.compare(0, std::min(headA, headB), b, 0, std::min(headA, headB)) != 0) return false;
    const std::size_t lastA = a.rfind(kItemField), lastB = b.rfind(kItemField);
    const std::size_t tailA = lastA == std::string::npos ? a.size() : a.size() - lastA - 3;
    const std::size_t tailB = lastB == std::string::npos ? b.size() : b.size() - lastB - 3;
    const std::size_t tail = std::min(tailA, tailB);
    if (a.compare(a.size() - tail, tail, b, b.size() - tail, tail) != 0) return false;
    const std::vector<int> ta = PatternTokens(a), tb = PatternTokens(b);
    // Both read together, byte by byte: a search over the pairs of places.
    const std::size_t wa = 2 * ta.size() + 1, wb = 2 * tb.size() + 1;
    auto index = [&](Place pa, Place pb) {
        return (2 * pa.at + (pa.inNumber ? 1 : 0)) * wb + 2 * pb.at + (pb.inNumber ? 1 : 0);
    };
    std::vector<char> seen(wa * wb, 0);
    std::vector<std::pair<Place, Place>> todo{{{0, false}, {0, false}}};
    seen[index(todo[0].first, todo[0].second)] = 1;
    while (!todo.empty()) {
        // Copied, not referenced, since pop_back destroys the element.
        const auto [pa, pb] = todo.back();
        todo.pop_back();
        std::vector<Place> ca, cb;
        Close(pa, &ca);
        Close(pb, &cb);
        for (const Place& xa : ca)
            for (const Place& xb : cb) {
                // Both patterns are used up after the same bytes, so those bytes are a common
                // name.
                if (xa.at == ta.size() && !xa.inNumber && xb.at == tb.size() && !xb.inNumber)
                    return true;
                // The bytes a may take here: its literal, or digits.
                int from = 0, to = -1;
                // At the end of a the range stays empty (0 to -1), and this pair leads nowhere.
                if (xa.at < ta.size()) {
                    if (ta[xa.at] >= 0 && !xa.inNumber) {
                        from = to = ta[xa.at];
                    } else if (ta[xa.at] < 0) {
                        from = '0';
                        to = '9';
                    }
                }
                for (int c = from; c <= to; ++c) {
                    Place na, nb;
                    if (!Step(ta, xa, c, &na) || !Step(tb, xb, c, &nb)) continue;
                    // Pairs are marked when queued, so each is queued at most once and the search
                    // ends even though numbers can grow without limit.
                    char& mark = seen[index(na, nb)];
                    if (mark) continue;
                    mark = 1;
                    todo.push_back({na, nb});
                }
            }
    }
    return false;
}

// Makes control bytes in a name visible. The backslash is doubled so that a real one cannot be
// mistaken for an escape; bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string EscapedName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Always three octal digits, so a digit following in the name cannot be read
                    // as part of the escape: 0x1B gives \033, 0x7F gives \177.
                    const char octal[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                                           static_cast<char>('0' + ((c >> 3) & 7)),
                                           static_cast<char>('0' + (c & 7)), '\0'};
                    out += octal;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}
