// autocrop's results: one record per input (and page), printed as a text line
// or a JSON object, the verbose lines, the progress bar and the summary.
#ifndef KEL_TOOLS_AUTOCROP_REPORT_H
#define KEL_TOOLS_AUTOCROP_REPORT_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "tools/autocrop/Options.h"

namespace autocrop {

enum class DpiSource { None, File, Option, Default };

// What became of one input page. Fields not known (a failed file) keep their
// "have" flag false and print as null.
struct FileResult {
    std::string file;  // as given
    std::int32_t page = 0;
    std::string error;
    bool skipped = false;  // --skip-existing found every output in place

    bool haveSize = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t dpi = 0;
    DpiSource dpiSource = DpiSource::None;

    bool haveRect = false;
    tagIMAGE_RECT rect{0, 0, 0, 0};
    kel::Content content = kel::Content::None;
    bool found = false;
    std::int32_t cropWidth = 0;  // of the crop written or that would be written
    std::int32_t cropHeight = 0;
    std::int32_t cropLeft = 0;
    std::int32_t cropTop = 0;
    double marginPx = 0.0;
    double ms = -1.0;  // the detection's time

    bool itemsMode = false;
    bool corrected = false;  // the items came from --items-from
    std::vector<kel::Item> items;
    kel::Lid lid{};  // the items detection's lid
    std::vector<std::string> split;

    std::string crop;  // paths written ("" none)
    bool cropWhole = false;
    std::string overlay;

    // The review page's pictures of the scan, written (paths relative to the
    // review folder, "" none) and their sizes.
    std::string thumb;
    std::string view;
    std::int32_t thumbSize[2] = {0, 0};
    std::int32_t viewSize[2] = {0, 0};

    std::string verbose;  // the -v line (times and the stages' figures)

    bool failed() const { return !error.empty(); }
};

// The JSON object of one result, and the same on one line.
nlohmann::ordered_json JsonRecord(const FileResult& r);
std::string JsonLine(const FileResult& r);
// The text line of one result (not for failed ones).
std::string TextLine(const FileResult& r, bool geometry);
// The name a result is reported under: the file, and its page with --page all;
// control characters escaped (EscapedName).
std::string ShownName(const FileResult& r, bool allPages);

// Prints results in the order of the inputs as they become ready, keeps the
// progress bar and counts for the summary. Thread-safe.
class Reporter {
public:
    // toStderr: the result lines go to standard error (standard output
    // carries an image).
    Reporter(const Options& opt, std::size_t count, bool toStderr);

    void Finished(std::size_t index, FileResult result);
    // The summary line (unless quiet); interrupted: after an interrupt.
    void Summary(bool interrupted);
    bool anyFailed() const;
    // True once a result line could not be written to standard output (a
    // closed pipe, a full disk): no further input should be started.
    bool stopped() const;

private:
    void Print(const FileResult& r);
    void ClearBar();
    void Draw(const std::string& last);

    const Options& m_opt;
    mutable std::mutex m_lock;
    std::vector<FileResult> m_results;
    std::vector<bool> m_done;
    std::size_t m_next = 0;
    std::size_t m_finished = 0;
    std::size_t m_failed = 0;
    std::size_t m_skipped = 0;
    std::size_t m_withContent = 0;
    std::size_t m_withoutContent = 0;
    bool m_bar;
    bool m_toStderr;
    bool m_summarised = false;
    std::string m_stdoutError;  // why standard output failed ("" while it works)
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_REPORT_H
