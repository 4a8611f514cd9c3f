/*
 * Collects one JSON record per input and writes the review page once at the end of the run. Add
 * stores records by input index, so their order does not depend on which job finishes first.
 * Finish closes the collection under the same lock, builds records.js and records.jsonl from the
 * same records, and writes them with the built-in page files as pending outputs that are committed
 * together. The pictures come from ProcessJob; a record carries only their paths and sizes.
 */
#include "tools/autocrop/Review.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "tools/autocrop/ReviewPage.h"
#include "tools/common/Paths.h"
#include "tools/common/SafeOutput.h"

namespace autocrop {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRecordsScript = "records.js";
constexpr const char* kRecordsLines = "records.jsonl";

// write may take only part of the data, so the loop goes on from what was done and retries after a
// signal. Zero bytes written counts as a failure, which keeps the loop from spinning; a size of 0
// succeeds without a write.
bool WriteAll(int fd, const void* data, std::size_t size, std::string* error) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// 64-bit FNV-1a, for the batch's id.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t hash = 14695981039346656037ull) {
    for (const char c : text) {
        // The cast keeps bytes above 0x7F from being sign-extended into the upper bits of the
        // hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

// "out" and "out/" both give "out/index.html".
std::string ReviewPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Must name the same files that Finish writes; a file added there belongs here too.
std::vector<std::string> ReviewPageNames() {
    std::vector<std::string> names;
    for (const ReviewPageFile& file : kReviewPageFiles) names.push_back(file.name);
    names.push_back(kRecordsScript);
    names.push_back(kRecordsLines);
    return names;
}

std::string ThumbName(std::size_t index) { return "thumbs/" + std::to_string(index) + ".jpg"; }
std::string ViewName(std::size_t index) { return "views/" + std::to_string(index) + ".jpg"; }

ReviewWriter::ReviewWriter(const Options& opt, std::size_t count)
    : m_opt(opt), m_records(count), m_done(count, false) {}

void ReviewWriter::Add(std::size_t index, const FileResult& r) {
    Json j = JsonRecord(r);
    j["index"] = index;
    // ProcessJob sets thumb before it writes a crop to standard output, so a result that failed
    // there can still carry one; both conditions are needed.
    const bool pictures = !r.failed() && !r.thumb.empty();
    j["thumb"] = pictures ? Json(r.thumb) : Json();
    j["view"] = pictures ? Json(r.view) : Json();
    j["thumb_size"] = pictures ? Json::array({r.thumbSize[0], r.thumbSize[1]}) : Json();
    j["view_size"] = pictures ? Json::array({r.viewSize[0], r.viewSize[1]}) : Json();
    // The record is built before the lock is taken, so other threads wait only for the store.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished || index >= m_records.size()) return;
    m_records[index] = std::move(j);
    // Adding an index again replaces its record without counting it twice.
    m_added += m_done[index] ? 0 : 1;
    m_done[index] = true;
}

// Holds the lock throughout, so a second caller waits for the first and then gets true, whatever
// the first returned.
bool ReviewWriter::Finish(bool interrupted) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_finished) return true;
    m_finished = true;

    // The batch: the scans it holds and the moment of the run.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // Starting from the clock gives a rerun over the same scans another id.
    std::uint64_t hash = Fnv1a(std::to_string(now.time_since_epoch().count()));
    Json records = Json::array();
    std::string lines;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        // After an interrupt some slots were never filled; they hold null and have no "file" to
        // read.
        if (!m_done[i]) continue;
        const Json& record = m_records[i];
        // The zero bytes mark where each field ends: without them file "a" page 11 and file "a1"
        // page 1 would hash alike.
        hash = Fnv1a(record["file"].get<std::string>() + '\0' +
                         std::to_string(record["page"].get<std::int64_t>()) + '\0',
                     hash);
        lines += record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        records.push_back(record);
    }
    char batch[24];
    // Kept as a hex string because a JavaScript number is exact only up to 2^53.
    std::snprintf(batch, sizeof batch, "%016llx", static_cast<unsigned long long>(hash));
    Json all;
    all["version"] = 1;
    all["batch"] = batch;
    all["created"] = created;
    all["records"] = std::move(records);
    // Every character outside ASCII as \uXXXX (a byte that is not UTF-8 as
    // U+FFFD): the script is read alike whatever encoding the browser takes.
    const std::string script =
        "window.KEL_REVIEW = " + all.dump(-1, ' ', true, Json::error_handler_t::replace) + ";\n";

    struct File {
        std::string name;
        const void* data;
        std::size_t size;
    };
    // These entries only point at the bytes, so script and lines must stay alive and unchanged
    // until everything is written.
    std::vector<File> files;
    for (const ReviewPageFile& file : kReviewPageFiles)
        files.push_back({file.name, file.data, file.size});
    files.push_back({kRecordsScript, script.data(), script.size()});
    files.push_back({kRecordsLines, lines.data(), lines.size()});

    std::vector<std::unique_ptr<PendingOutput>> pending;
    std::string error;
    // Reads error by reference, so the failing call must have filled it first.
    auto failed = [&](const std::string& path) {
        std::fprintf(stderr, "%s: review: %s: %s\n", kProgram, EscapedName(path).c_str(),
                     EscapedName(error).c_str());
        return false;
    };
    for (const File& file : files) {
        const std::string path = ReviewPath(m_opt.review, file.name);
        auto out = std::make_unique<PendingOutput>();
        // The true stands where ProcessJob passes opt.force: the page of an earlier run is
        // replaced without --force.
        if (!out->Begin(path, true, &error) ||
            !WriteAll(out->descriptor(), file.data, file.size, &error))
            return failed(path);
        pending.push_back(std::move(out));
    }
    std::vector<PendingOutput*> unit;
    for (const auto& p : pending) unit.push_back(p.get());
    std::size_t refused = 0;
    // refused is an index into unit, which has the order of files, and so names the output that
    // failed.
    if (!PendingOutput::CommitAll(unit.data(), unit.size(), &error, &refused))
        return failed(unit[refused]->target());
    if (!m_opt.quiet) {
        std::string line = std::string(kProgram) +
                           ": review: " + EscapedName(ReviewPath(m_opt.review, "index.html"));
        if (interrupted)
            line += " (" + std::to_string(m_added) + " of " + std::to_string(m_records.size()) +
                    (m_opt.allPages ? " pages)" : " files)");
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    return true;
}

}  // namespace autocrop
