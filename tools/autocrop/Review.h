// The review page of a run (autocrop --review DIR): the page's own files,
// every scan's thumbnail and large view (written by ProcessJob with the
// scan's other outputs) and the records of the run, written once at the end
// in the order of the inputs.
//
// DIR/index.html, review.js, review.css   the page (ReviewPage.h)
// DIR/thumbs/N.jpg, DIR/views/N.jpg       record N's pictures, N from 0
// DIR/records.js                          window.KEL_REVIEW = {...};
// DIR/records.jsonl                       the same records, one per line
#ifndef KEL_TOOLS_AUTOCROP_REVIEW_H
#define KEL_TOOLS_AUTOCROP_REVIEW_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/autocrop/Options.h"
#include "tools/autocrop/Report.h"

namespace autocrop {

constexpr std::int32_t kThumbMaxSide = 480;
constexpr std::int32_t kViewMaxSide = 1600;
constexpr int kReviewQuality = 85;

// DIR/name, with one slash between them.
std::string ReviewPath(const std::string& dir, const std::string& name);
// The names the page itself takes in DIR: its files and the records.
std::vector<std::string> ReviewPageNames();
// "thumbs/N.jpg" and "views/N.jpg", relative to DIR.
std::string ThumbName(std::size_t index);
std::string ViewName(std::size_t index);

// Collects the records as the jobs finish and writes the page. Thread-safe:
// Finish may run on the interrupt watcher while workers still add records.
class ReviewWriter {
public:
    ReviewWriter(const Options& opt, std::size_t count);

    void Add(std::size_t index, const FileResult& r);
    // Writes the page and the records added so far (all of them unless
    // interrupted), then "autocrop: review: DIR/index.html" on standard error
    // unless quiet. Once only; false after saying why it failed.
    bool Finish(bool interrupted);

private:
    const Options& m_opt;
    std::mutex m_lock;
    std::vector<nlohmann::ordered_json> m_records;
    std::vector<bool> m_done;
    std::size_t m_added = 0;
    bool m_finished = false;
};

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_REVIEW_H
