// autocrop: finds the scanned items in scan files, prints their rectangle and
// optionally writes the crop, a preview with the items drawn on it, one
// straightened file per item and the detection's stage images. The items come
// from kel::FindItems (with --content-box the rectangle from CImageAutoCrop),
// one run per input page; the tool adds no detection of its own.
//
// Units: Options (the command line), Work (the plan of the outputs and the
// work on one input page), Report (result lines, progress bar, summary),
// Review (the review page, --review) and Corrections (--items-from).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "tools/autocrop/Corrections.h"
#include "tools/autocrop/Options.h"
#include "tools/autocrop/Report.h"
#include "tools/autocrop/Review.h"
#include "tools/autocrop/Work.h"
#include "tools/common/ImageIO.h"
#include "tools/common/SafeOutput.h"

namespace {

using namespace autocrop;

// The reporter of the running batch, for the summary after an interrupt.
std::atomic<Reporter*> g_reporter{nullptr};
// The review page of the running batch: after an interrupt it shows the
// scans done so far.
std::atomic<ReviewWriter*> g_review{nullptr};

bool OnInterrupt(int, int) {
    Reporter* reporter = g_reporter.load();
    if (reporter != nullptr)
        reporter->Summary(true);
    else
        std::fputs("\nautocrop: interrupted\n", stderr);
    ReviewWriter* review = g_review.load();
    if (review != nullptr) review->Finish(true);
    return true;
}

// Each file's pixels (26.9 MB for an A4 300 dpi RGB scan), its compressed
// data and the detection's maps are allocated and freed once per file. By
// default blocks of that size get their own mappings, which the kernel zeroes
// page by page on first touch and unmaps on free; with several workers the
// unmapping also stops every other worker's page faults. Served from the
// workers' heaps and kept there instead, a block is reused by the next file.
void KeepLargeBlocks() {
    constexpr int kLargest = 32 << 20;  // the largest threshold glibc accepts
    mallopt(M_MMAP_THRESHOLD, kLargest);
    mallopt(M_TRIM_THRESHOLD, 4 * kLargest);
}

// Standard input as one file in memory.
Bytes ReadStandardInput() {
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(std::cin),
                                               std::istreambuf_iterator<char>());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    KeepLargeBlocks();
    // A write past a closed pipe or the file size limit fails as an error of
    // that output (EPIPE, EFBIG) instead of ending the process unprepared.
    StartInterruptWatcher(&OnInterrupt, WriteSignals::Errors);

    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == 1) return 0;
    if (parsed != 0) return 2;

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::string error;
    if (!StartImageIO(argv[0], 0, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    Bytes stdinBytes;
    if (std::find(opt.files.begin(), opt.files.end(), kStdStream) != opt.files.end())
        stdinBytes = ReadStandardInput();

    // Corrections are read whole and matched to the inputs before any image
    // is read or any output written.
    std::vector<Correction> corrections;
    if (!opt.itemsFrom.empty() && !ReadCorrections(opt.itemsFrom, &corrections, &error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 2;
    }
    std::vector<Job> jobs;
    if (PlanJobs(opt, stdinBytes, &jobs) != 0) return 2;
    if (AttachCorrections(opt, corrections, &jobs) != 0) return 2;

    int workers = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::min<unsigned>(cores, kMaxJobs));
    workers = std::max(1, std::min(workers, static_cast<int>(jobs.size())));
    // libvips runs one thread per operation, the workers give the parallelism:
    // with more, a damaged TIFF strip was now and then decoded as garbage
    // instead of being refused (a race in libvips' strip reader under load).
    StartImageIO(argv[0], 1, &error);
    SetImageErrorDetails(workers == 1);
    // Decodes running at once share the memory budget a declared size is
    // checked against before decoding.
    SetDecodeWorkers(workers);
    for (const std::string& file : opt.files)
        if (file != kStdStream) ProtectInput(file);

    const bool imageOnStdout = jobs.size() == 1 && jobs[0].outs.crop == kStdStream;
    Reporter reporter(opt, jobs.size(), imageOnStdout);
    std::unique_ptr<ReviewWriter> review;
    if (!opt.review.empty()) review = std::make_unique<ReviewWriter>(opt, jobs.size());
    g_review.store(review.get());
    g_reporter.store(&reporter);
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        for (;;) {
            // Results that cannot be reported are not worked on: with standard
            // output gone (the reader of a pipe quit) the run ends after the
            // inputs already under way.
            if (reporter.stopped()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size()) return;
            FileResult result;
            result.file = jobs[i].file;
            result.page = jobs[i].page;
            try {
                if (opt.skipExisting && OutputsInPlace(jobs[i]))
                    result.skipped = true;
                else
                    ProcessJob(opt, jobs[i], stdinBytes, &result);
            } catch (const std::bad_alloc&) {
                result.error = "memory not available";
            }
            if (review) review->Add(i, result);
            reporter.Finished(i, std::move(result));
        }
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < workers; ++k) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    reporter.Summary(false);
    g_reporter.store(nullptr);
    const bool reviewWritten = !review || review->Finish(false);
    g_review.store(nullptr);
    return reporter.anyFailed() || reporter.stopped() || !reviewWritten ? 1 : 0;
}
