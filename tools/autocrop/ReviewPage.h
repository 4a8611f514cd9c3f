// The review page's own files (review/index.html, review.js, review.css),
// built into the program: EmbedReview.cmake turns them into byte arrays at
// build time, so that autocrop --review needs no data files of its own.
#ifndef KEL_TOOLS_AUTOCROP_REVIEWPAGE_H
#define KEL_TOOLS_AUTOCROP_REVIEWPAGE_H

#include <cstddef>

namespace autocrop {

struct ReviewPageFile {
    const char* name;  // "index.html", "review.js", "review.css"
    const unsigned char* data;
    std::size_t size;
};

constexpr std::size_t kReviewPageFileCount = 3;
extern const ReviewPageFile kReviewPageFiles[kReviewPageFileCount];

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_REVIEWPAGE_H
