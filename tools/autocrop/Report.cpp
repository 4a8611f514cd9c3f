/*
 * Turns each FileResult into a text line or a JSON record, and prints the results in input order
 * although they may finish in any order. Finished counts a result, stores it in its slot and
 * prints the unbroken run of ready results that starts at m_next, so a slow early input holds back
 * the later lines. The progress bar is erased from standard error before that printing and drawn
 * again after it. One mutex guards the counters, the slots and the bar; Print, ClearBar and Draw
 * take no lock and need their caller to hold it. After Summary, further results are dropped.
 */
#include "tools/autocrop/Report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/common/Paths.h"

namespace autocrop {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kBarWidth = 30;
// Used when the terminal's width cannot be read or is 20 columns or less.
constexpr int kDefaultColumns = 80;

// DpiSource::None has no name: the null pointer becomes a JSON null in JsonRecord.
const char* DpiSourceName(DpiSource source) {
    switch (source) {
        case DpiSource::File:
            return "file";
        case DpiSource::Option:
            return "option";
        case DpiSource::Default:
            return "default";
        default:
            return nullptr;
    }
}

// Milliseconds to three decimals, as they print.
double RoundedMs(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// Right and bottom are inclusive, as ProcessJob counts them: [10, 20, 109, 69] covers 100 x 50
// pixels.
Json Box(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
    return Json::array({l, t, r, b});
}

std::string Fixed(double v, int decimals) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Rounds before choosing the unit, so 59.6 gives "1 min 0 s" and not "60 s". From an hour up the
// seconds are dropped: 3725 gives "1 h 2 min".
std::string Duration(double seconds) {
    const long s = std::lround(seconds);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

}  // namespace

// Unknown values are written as null so that their keys stay present; only crop_whole, items,
// split and error are left out when they do not apply. ReviewWriter reads "file" and "page" back
// from this record, so both must stay set, with these types.
Json JsonRecord(const FileResult& r) {
    Json j;
    j["file"] = r.file;
    j["page"] = r.page;
    j["width"] = r.haveSize ? Json(r.width) : Json();
    j["height"] = r.haveSize ? Json(r.height) : Json();
    j["dpi"] = r.dpi > 0 ? Json(r.dpi) : Json();
    const char* source = DpiSourceName(r.dpiSource);
    j["dpi_source"] = source != nullptr ? Json(source) : Json();
    // A corrected result has itemsMode set too, so the correction must be tested first.
    j["detection"] = r.corrected ? "correction" : r.itemsMode ? "items" : "content-box";
    // haveRect says that a detection ran, not that it found something: without content the native
    // detection's rectangle is inverted (left > right or top > bottom) and is still written.
    j["rect"] = r.haveRect ? Box(r.rect.left, r.rect.top, r.rect.right, r.rect.bottom) : Json();
    j["content"] = r.haveRect ? Json(kel::ContentName(r.content)) : Json();
    j["found"] = r.found;
    j["crop_size"] = r.haveRect ? Json::array({r.cropWidth, r.cropHeight}) : Json();
    j["margin_px"] = r.haveRect ? Json(r.marginPx) : Json();
    // ms starts at -1, so 0.0 counts as a measured time.
    j["ms"] = r.ms >= 0.0 ? Json(RoundedMs(r.ms)) : Json();
    j["crop"] = r.crop.empty() ? Json() : Json(r.crop);
    j["overlay"] = r.overlay.empty() ? Json() : Json(r.overlay);
    if (r.cropWhole) j["crop_whole"] = true;
    if (r.itemsMode) {
        Json items = Json::array();
        for (const kel::Item& item : r.items) {
            Json corners = Json::array();
            for (const kel::Point& p : item.corners) corners.push_back(Json::array({p.x, p.y}));
            // nlohmann turns a list of pairs that each start with a string into an object, so this
            // appends one object per item.
            items.push_back({{"corners", corners},
                             {"angle", item.angle},
                             {"box", Box(item.left, item.top, item.right, item.bottom)},
                             {"score", item.score},
                             {"touches_border", item.touchesBorder},
                             {"basis", kel::ItemBasisName(item.basis)}});
        }
        // Null means the run failed before it had a result; an empty array means it looked and
        // found no item.
        j["items"] = r.haveRect ? items : Json();
        j["split"] = r.split;
    }
    // A failed record keeps what was known before the failure, such as the size when the decoding
    // failed.
    if (r.failed()) j["error"] = r.error;
    return j;
}

// An indent of -1 gives no line breaks, and a line break inside a file name is escaped by JSON, so
// a record never spans two lines.
std::string JsonLine(const FileResult& r) {
    // File names need not be UTF-8; a stray byte is shown as U+FFFD.
    return JsonRecord(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ShownName(const FileResult& r, bool allPages) {
    const std::string file = EscapedName(r.file);
    return allPages ? file + "[" + std::to_string(r.page) + "]" : file;
}

std::string TextLine(const FileResult& r, bool geometry) {
    const std::string rect = "rect " + std::to_string(r.rect.left) + " " +
                             std::to_string(r.rect.top) + " " + std::to_string(r.rect.right) + " " +
                             std::to_string(r.rect.bottom);
    std::string s;
    switch (r.content) {
        case kel::Content::Found:
            s = rect;
            break;
        case kel::Content::Whole:
            s = "whole image (" + rect + ")";
            break;
        case kel::Content::None:
            s = r.itemsMode ? "no content found" : "no content found (" + rect + ")";
            break;
    }
    if (r.itemsMode && !r.items.empty()) {
        s += ", " + std::to_string(r.items.size()) + (r.items.size() == 1 ? " item:" : " items:");
        // Items are numbered from 1, matching the numbers ProcessJob puts in the split names and
        // on the overlay.
        for (std::size_t i = 0; i < r.items.size(); ++i) {
            const kel::Item& it = r.items[i];
            s += std::string(i == 0 ? " " : ", ") + "#" + std::to_string(i + 1) + " " +
                 std::to_string(it.left) + " " + std::to_string(it.top) + " " +
                 std::to_string(it.right) + " " + std::to_string(it.bottom) + " angle " +
                 Fixed(it.angle, 2);
        }
    }
    s += ", size " + std::to_string(r.width) + "x" + std::to_string(r.height) + ", " +
         std::to_string(r.dpi) + " dpi";
    if (r.dpiSource == DpiSource::Default) s += " (default)";
    // Width x height + left + top: the rectangle 10 20 109 69 gives 100x50+10+20. Without content
    // ProcessJob sets the whole image here.
    if (geometry)
        s += ", geometry " + std::to_string(r.cropWidth) + "x" + std::to_string(r.cropHeight) +
             "+" + std::to_string(r.cropLeft) + "+" + std::to_string(r.cropTop);
    if (!r.crop.empty())
        s += ", crop " + EscapedName(r.crop) + (r.cropWhole ? " (whole image kept)" : "");
    if (!r.overlay.empty()) s += ", overlay " + EscapedName(r.overlay);
    if (!r.split.empty())
        s += ", split " + std::to_string(r.split.size()) +
             (r.split.size() == 1 ? " file" : " files");
    return s;
}

// Keeps a reference to opt, which must outlive the reporter. Quiet wins over ProgressBar::On; Auto
// shows the bar only when standard error is a terminal.
Reporter::Reporter(const Options& opt, std::size_t count, bool toStderr)
    : m_opt(opt),
      m_results(count),
      m_done(count, false),
      m_bar(!opt.quiet && (opt.progress == ProgressBar::On ||
                           (opt.progress == ProgressBar::Auto && isatty(STDERR_FILENO) != 0))),
      m_toStderr(toStderr),
      m_start(std::chrono::steady_clock::now()) {
    std::lock_guard<std::mutex> lock(m_lock);
    Draw("");
}

// index must be below the constructor's count, and each index is to be reported once, since every
// call raises the counters.
void Reporter::Finished(std::size_t index, FileResult result) {
    std::lock_guard<std::mutex> lock(m_lock);
    // After an interrupt's summary the process is ending: nothing more is said.
    if (m_summarised) return;
    ++m_finished;
    // Each result goes into exactly one counter. Skipped is tested before found because a skipped
    // input went through the detection as well and may have found set.
    if (result.failed())
        ++m_failed;
    else if (result.skipped)
        ++m_skipped;
    else if (result.found)
        ++m_withContent;
    else
        ++m_withoutContent;
    // Taken now because the next statement moves the result away.
    const std::string last = EscapedName(BaseName(result.file));
    m_results[index] = std::move(result);
    m_done[index] = true;
    ClearBar();
    // If input 1 finishes first it waits here; when input 0 arrives both are printed and m_next
    // becomes 2.
    while (m_next < m_done.size() && m_done[m_next]) {
        Print(m_results[m_next]);
        // Frees the printed result, so only those waiting for an earlier input stay in memory.
        m_results[m_next] = FileResult();
        ++m_next;
    }
    Draw(last);
}

bool Reporter::anyFailed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failed > 0;
}

bool Reporter::stopped() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_stdoutError.empty();
}

void Reporter::Summary(bool interrupted) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_summarised) return;
    m_summarised = true;
    // Must come before m_bar is cleared, as ClearBar does nothing without a bar.
    ClearBar();
    m_bar = false;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    const std::size_t total = m_done.size();
    const char* unit =
        m_opt.allPages ? (total == 1 ? "page" : "pages") : (total == 1 ? "file" : "files");
    const std::size_t done = m_withContent + m_withoutContent;
    std::string line = std::string(kProgram) + ": ";
    // Told even when quiet, unlike the summary line.
    if (!m_stdoutError.empty())
        std::fprintf(stderr, "%s: standard output: %s: stopped after %zu of %zu %s\n", kProgram,
                     m_stdoutError.c_str(), m_finished, total, unit);
    if (m_opt.quiet) {
        std::fflush(stderr);
        return;
    }
    if (interrupted)
        line += "interrupted: " + std::to_string(m_finished) + " of " + std::to_string(total) +
                " " + unit;
    else
        line += std::to_string(total) + " " + unit;
    line += ": " + std::to_string(done) + " done (" + std::to_string(m_withContent) +
            " with content, " + std::to_string(m_withoutContent) + " without), " +
            std::to_string(m_skipped) + " skipped, " + std::to_string(m_failed) + " failed (" +
            Fixed(seconds, 1) + " s)";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// The result line goes to out, while verbose lines and plain error messages go to standard error.
// In JSON mode a failure is told by the record's "error" alone.
void Reporter::Print(const FileResult& r) {
    const std::string name = ShownName(r, m_opt.allPages);
    FILE* out = m_toStderr ? stderr : stdout;
    // After standard output failed nothing more is tried there.
    const bool canWrite = out != stdout || m_stdoutError.empty();
    if (r.skipped) {
        if (m_opt.verbose)
            std::fprintf(stderr, "%s: %s: skipped, its outputs exist\n", kProgram, name.c_str());
    } else if (m_opt.json) {
        // Quiet drops result lines only where they share standard error with the messages; on
        // standard output they are the program's result.
        if (!(m_toStderr && m_opt.quiet) && canWrite)
            std::fprintf(out, "%s\n", JsonLine(r).c_str());
    } else if (!r.failed()) {
        if (!(m_toStderr && m_opt.quiet) && canWrite)
            std::fprintf(out, "%s: %s\n", name.c_str(), TextLine(r, m_opt.geometry).c_str());
    }
    // Flushing after each result brings out a full disk or closed pipe now, so that stopped() can
    // report it before more inputs are started. Failures of standard error are not recorded.
    if (canWrite && (std::fflush(out) != 0 || std::ferror(out) != 0) && out == stdout)
        m_stdoutError = std::strerror(errno);
    if (m_opt.verbose && !r.verbose.empty())
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(), r.verbose.c_str());
    if (r.failed() && !m_opt.json)
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, name.c_str(), EscapedName(r.error).c_str());
    std::fflush(stderr);
}

void Reporter::ClearBar() {
    if (!m_bar) return;
    // Back to the first column, then erase to the end of the line. This clears one row only, so it
    // relies on Draw keeping the bar on a single row.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void Reporter::Draw(const std::string& last) {
    if (!m_bar) return;
    struct winsize ws;
    int columns = kDefaultColumns;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) columns = ws.ws_col;
    const std::size_t total = m_done.size();
    // Multiplies before the integer division: 7 of 40 gives 210 / 40 = 5 cells. With no inputs the
    // bar is full. m_finished must not exceed total, or the count of dots below would turn
    // negative.
    const int filled = total == 0 ? kBarWidth : static_cast<int>(m_finished * kBarWidth / total);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
                       std::to_string(m_finished) + "/" + std::to_string(total);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Without a finished input there is no rate, and the division for the time left would be by
    // zero.
    if (m_finished > 0 && seconds > 0.0) {
        const double rate = static_cast<double>(m_finished) / seconds;
        line += ", " + Fixed(rate, rate < 10.0 ? 1 : 0) + "/s";
        // The average so far is carried forward: 20 of 100 in 10 s is 2.0/s, so the other 80 show
        // "40 s left".
        if (m_finished < total)
            line += ", " + Duration(static_cast<double>(total - m_finished) / rate) + " left";
    }
    if (m_failed > 0) line += " (" + std::to_string(m_failed) + " failed)";
    if (!last.empty()) line += " " + last;
    // One column stays free so that the line does not wrap; after a wrap ClearBar would erase only
    // the last row.
    if (line.size() > static_cast<std::size_t>(columns - 1))
        line.resize(static_cast<std::size_t>(columns - 1));
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace autocrop
