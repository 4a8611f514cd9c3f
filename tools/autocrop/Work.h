// autocrop's work: the plan of every input page and its outputs (Plan.cpp),
// and the work on one of them (Work.cpp: read, detect, write its outputs as one
// unit).
#ifndef KEL_TOOLS_AUTOCROP_WORK_H
#define KEL_TOOLS_AUTOCROP_WORK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/autocrop/Corrections.h"
#include "tools/autocrop/Options.h"
#include "tools/autocrop/Report.h"
#include "tools/common/ImageIO.h"

namespace autocrop {

// Where one job's outputs go ("" for none).
struct Outputs {
    std::string crop;  // kStdStream: standard output
    std::string overlay;
    std::string split;        // expanded but for {n}
    std::string debugPrefix;  // DIR/stem; files are prefix + ".label.png"
    std::string thumb;        // --review: DIR/thumbs/N.jpg and DIR/views/N.jpg
    std::string view;
};

// One input page.
struct Job {
    std::size_t index = 0;  // in the order of the inputs, from 0
    std::string file;       // as given; kStdStream: standard input
    std::int32_t page = 0;
    Outputs outs;
    const Correction* correction = nullptr;  // --items-from's line for this page
};

// Standard input's bytes, read once when an input is kStdStream (else null).
using Bytes = std::shared_ptr<const std::string>;

// Opens page `page` of the job's input, a file or standard input's bytes.
bool OpenInput(const std::string& file, std::int32_t page, const Bytes& stdinBytes,
               SourceImage* src, std::string* error);

// One job per input (per page with --page all), with its output names. 0, or
// 2 after printing the reason (bad pattern, outputs that would collide or
// overwrite an input, standard output for more than one crop).
int PlanJobs(const Options& opt, const Bytes& stdinBytes, std::vector<Job>* jobs);

// Gives each job the last correction that names it. 0, or 2 after saying which
// line names a file or page that is not among the jobs.
int AttachCorrections(const Options& opt, const std::vector<Correction>& corrections,
                      std::vector<Job>* jobs);

// True when the job has outputs other than --split and every one is in
// place, so that --skip-existing leaves it unread; with --split ProcessJob
// decides after the detection (each item's file counts on its own).
bool OutputsInPlace(const Job& job);

// Reads, detects and writes the outputs of one job; failures go to r->error.
void ProcessJob(const Options& opt, const Job& job, const Bytes& stdinBytes, FileResult* r);

}  // namespace autocrop

#endif  // KEL_TOOLS_AUTOCROP_WORK_H
