// The autocrop tool under load and interruption: a batch of a thousand
// generated scans with a worker per core completes with flat memory (its
// resident size sampled while it runs: no growth with the files done) and
// every output present; batches interrupted by SIGINT, SIGTERM or SIGHUP at
// several moments, or ended by any other signal that ends a process, leave
// only complete output files and no temporary ones; a closed standard output
// ends the run cleanly and a write past the file size limit fails that file
// only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "tools/common/ImageIO.h"
#include "tools/scangen/ScanGenerator.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros, Clang through __has_feature. The feature test sits in
// its own nested #if because a preprocessor without __has_feature could not parse the call.
#define KEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEL_SANITIZED 1
#endif
#endif
#ifndef KEL_SANITIZED
#define KEL_SANITIZED 0
#endif

namespace {

// In a child about to run the tool: every signal at its default action and
// none blocked, whatever the test runner left, and no core files.
void DefaultSignals() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
}

// Starts argv with standard output and error going to files (no pipe can
// fill up and stall it); fileLimit > 0: at most that many bytes per file
// written (ulimit -f).
pid_t Start(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            rlim_t fileLimit = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        DefaultSignals();
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        dup2(in, 0);
        if (fileLimit > 0) {
            const struct rlimit limit = {fileLimit, fileLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Resident memory of a process in kB, 0 when it is gone.
long ResidentKb(pid_t pid) {
    // A process that has exited but is not yet reaped still has a status file, but without a VmRSS
    // line, so it also yields 0. For "VmRSS:  5120 kB", atol starts after the colon, skips the
    // blanks and stops at the unit, giving 5120.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Counts newline characters, so a line still being written is not counted yet, and a file that
// cannot be opened counts as 0.
std::size_t CountLines(const std::string& path) {
    std::ifstream in(path);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void WritePnm(const Scan& scan, const std::string& path) {
    std::ofstream f(path, std::ios::binary);
    // Three channels are written as binary PPM, anything else as binary PGM. The samples follow
    // the header's last newline directly, hence the binary mode.
    f << (scan.channels == 3 ? "P6\n" : "P5\n") << scan.width << " " << scan.height << "\n255\n";
    f.write(reinterpret_cast<const char*>(scan.pixels.data()),
            static_cast<std::streamsize>(scan.pixels.size()));
}

unsigned Cores() {
    // hardware_concurrency may return 0 when the count is unknown, and the tool needs at least one
    // worker.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

struct Sample {
    // Lines in the tool's standard output file when the sample was taken, used as the number of
    // files finished.
    std::size_t done;
    long rssKb;
};

TEST(ToolLoad, ThousandScansWithAWorkerPerCoreFlatMemoryNothingLost) {
    constexpr int kFiles = 1000;
    ScratchDir dir;
    std::vector<std::string> args{AutocropExe(),           "--dpi",  "100",       "-j",
                                  std::to_string(Cores()), "--crop", dir / "out/"};
    std::set<std::string> inputs;
    for (int i = 0; i < kFiles; ++i) {
        // Kind repeats every 3 files and colour every 4, so the mix repeats every 12. File 4, for
        // example, is a Page in colour and file 5 a grey Blank. The seed 1000 + i differs for each
        // file.
        const ScanKind kind = i % 3 == 0   ? ScanKind::Photos
                              : i % 3 == 1 ? ScanKind::Page
                                           : ScanKind::Blank;
        ScanSpec plan =
            MakeScene(kind, 100, 1 + i % 3, static_cast<std::uint32_t>(1000 + i), 1.6, 2.0);
        plan.channels = i % 4 == 0 ? 3 : 1;
        if (kind == ScanKind::Blank) plan.dustSpecks = 6;
        Scan scan;
        ASSERT_TRUE(GenerateScan(plan, &scan)) << i;
        const std::string name =
            "scan" + std::to_string(i) + (plan.channels == 3 ? ".ppm" : ".pgm");
        WritePnm(scan, dir / name);
        args.push_back(dir / name);
        inputs.insert(name);
    }

    const pid_t pid = Start(args, dir / "stdout.txt", dir / "stderr.txt");
    ASSERT_GT(pid, 0);
    std::vector<Sample> samples;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        // Memory is read before waitpid: until the child is reaped its pid cannot pass to another
        // process, so the figure belongs to this batch.
        const long rss = ResidentKb(pid);
        if (rss > 0) samples.push_back({CountLines(dir / "stdout.txt"), rss});
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The child is killed and reaped before FAIL returns from the test, so a stalled batch
            // does not go on running.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the batch did not finish in 10 minutes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                   << ReadFile(dir / "stderr.txt");
    ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "stderr.txt");

    // Every input has its line and its crop, nothing else is left behind.
    const std::vector<std::string> lines = SplitLines(ReadFile(dir / "stdout.txt"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFiles));
    std::set<std::string> reported;
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        // Cuts the directory and its slash off the front and the result off the back:
        // "DIR/scan7.pgm: ..." becomes "scan7.pgm", the form kept in inputs. Because reported is a
        // set, the line count above is what rules out duplicates.
        reported.insert(line.substr(dir.path().size() + 1, colon - dir.path().size() - 1));
    }
    EXPECT_EQ(reported, inputs);
    const std::vector<std::string> outputs = ListDir(dir / "out");
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kFiles));
    for (const std::string& name : outputs) {
        ASSERT_NE(name[0], '.') << "a temporary file was left: " << name;
        // The stem ends at ".crop.", so "scan7.crop.png" gives "scan7". The input's extension is
        // lost on the way, so both are tried.
        const std::string stem = name.substr(0, name.find(".crop."));
        EXPECT_TRUE(inputs.count(stem + ".ppm") || inputs.count(stem + ".pgm")) << name;
        SourceImage crop;
        std::string error;
        EXPECT_TRUE(crop.Open(dir / ("out/" + name), 0, &error)) << name << ": " << error;
    }

    // Flat memory: the highest resident size once the workers are warm
    // (files 200 ... 400) against the highest at the end (files 700 ... 1000).
    long early = 0, late = 0, peak = 0;
    for (const Sample& s : samples) {
        // Samples between 401 and 699 files count only towards the peak, which keeps the two
        // windows clearly apart.
        if (s.done >= 200 && s.done <= 400) early = std::max(early, s.rssKb);
        if (s.done >= 700) late = std::max(late, s.rssKb);
        peak = std::max(peak, s.rssKb);
    }
    std::printf(
        "[ load     ] %d files, -j %u: %zu samples, resident %ld kB at files 200-400, "
        "%ld kB at 700-1000, peak %ld kB\n",
        kFiles, Cores(), samples.size(), early, late, peak);
    RecordProperty("rss_early_kb", std::to_string(early));
    RecordProperty("rss_late_kb", std::to_string(late));
    // Skipping here comes after the completeness checks, so those still apply in a sanitizer
    // build.
    if (KEL_SANITIZED) {
        GTEST_SKIP() << "resident size not compared: the sanitizer's quarantine holds freed memory";
    }
    ASSERT_GT(early, 0) << "too few samples while files 200 ... 400 were done";
    ASSERT_GT(late, 0) << "too few samples while files 700 ... 1000 were done";
    // A leak of one decoded scan per file (30 ... 90 kB) over the last 600
    // files would add 18 ... 54 MB.
    EXPECT_LT(late - early, 12 * 1024) << "memory grows with the files done";
}

// What the interrupted batches run on: copies (hard links) of one scan.
class ToolInterrupt : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const Scan scan = MakeScan(ScanKind::Photos, 200, 77, 3, 3);
        SavePng(scan, *dir_ / "s0.png");
        // Links give 32 distinct input names for the storage of one PNG, and identical content
        // means a single reference rectangle fits every crop.
        for (int i = 1; i < kInputs; ++i)
            ASSERT_EQ(link((*dir_ / "s0.png").c_str(),
                           (*dir_ / ("s" + std::to_string(i) + ".png")).c_str()),
                      0);
        // An uninterrupted run supplies the rectangle against which the interrupted batches' crops
        // are measured.
        const RunResult ref = Autocrop({"--json", *dir_ / "s0.png"});
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        rect_ = RectOf(JsonLines(ref.out).at(0));
    }
    static void TearDownTestSuite() { delete dir_; }
    static constexpr int kInputs = 32;
    static ScratchDir* dir_;
    static Rect rect_;
};
ScratchDir* ToolInterrupt::dir_ = nullptr;
Rect ToolInterrupt::rect_{0, 0, 0, 0};

TEST_F(ToolInterrupt, InterruptedBatchesLeaveOnlyCompleteOutputs) {
    struct Case {
        int signal;
        std::size_t afterOutputs;  // wait until this many crops are in place
        int extraMs;               // then this long
        bool twice;                // a second signal right after the first
    } cases[] = {
        {SIGINT, 0, 30, false},  {SIGTERM, 0, 200, false}, {SIGINT, 1, 0, false},
        {SIGTERM, 2, 40, false}, {SIGHUP, 1, 80, false},   {SIGINT, 3, 10, true},
        {SIGTERM, 5, 0, true},
    };
    int interrupted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.signal) + " after " +
                     std::to_string(c.afterOutputs) + " outputs + " + std::to_string(c.extraMs) +
                     " ms" + (c.twice ? ", twice" : ""));
        ScratchDir out;
        std::vector<std::string> args{AutocropExe(), "-j", std::to_string(Cores()), "--crop",
                                      out / "{stem}.crop.png"};
        for (int i = 0; i < kInputs; ++i)
            args.push_back(*dir_ / ("s" + std::to_string(i) + ".png"));
        const pid_t pid = Start(args, *dir_ / "stdout.txt", "/dev/null");
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ended) {
            std::size_t crops = 0;
            // Names starting with a dot are the tool's temporary files and do not count as
            // finished crops. With afterOutputs 0 the loop breaks on its first pass.
            for (const std::string& name : ListDir(out.path()))
                if (name[0] != '.') ++crops;
            if (crops >= c.afterOutputs) break;
            // Once this call has reaped the child its pid may be reused, so ended also guards the
            // kill and the second waitpid below.
            ended = waitpid(pid, &status, WNOHANG) == pid;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.extraMs));
            // If the batch finished during the sleep it is still unreaped, so the signal has no
            // effect and waitpid returns its normal exit status.
            kill(pid, c.signal);
            if (c.twice) kill(pid, c.signal);
            waitpid(pid, &status, 0);
        }
        // Ended by the signal, or done before it came.
        if (WIFSIGNALED(status)) {
            // The tool has to die of the signal itself; exiting with a nonzero status instead
            // lands in the other branch and fails.
            EXPECT_EQ(WTERMSIG(status), c.signal);
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        for (const std::string& name : ListDir(out.path())) {
            ASSERT_NE(name[0], '.') << "a temporary file was left: " << name;
            Image crop;
            std::string error;
            // Decoding the whole image, rather than just opening it, exposes a crop that was cut
            // short.
            ASSERT_TRUE(LoadImage(out / name, &crop, &error)) << name << ": " << error;
            // Both corners of the rectangle are inclusive: left 10 and right 109 make a width of
            // 100.
            EXPECT_EQ(crop.width, rect_.right - rect_.left + 1) << name;
            EXPECT_EQ(crop.height, rect_.bottom - rect_.top + 1) << name;
        }
    }
    // A single batch may outrun its signal, but if all of them did, the interruption would not
    // have been tested.
    EXPECT_GT(interrupted, 0) << "every batch finished before its signal";
    // Nothing was written beside the inputs.
    for (const std::string& name : ListDir(dir_->path()))
        EXPECT_NE(name[0], '.') << "a temporary file beside the inputs: " << name;
}

// Temporary files (names starting with '.') in `dir`.
std::vector<std::string> HiddenIn(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const std::string& name : ListDir(dir))
        if (name[0] == '.') hidden.push_back(name);
    return hidden;
}

// Every file in `dir` opens as a whole image of the reference crop's size.
void ExpectCompleteCrops(const std::string& dir, const Rect& rect) {
    for (const std::string& name : ListDir(dir)) {
        Image crop;
        std::string error;
        ASSERT_TRUE(LoadImage(dir + "/" + name, &crop, &error)) << name << ": " << error;
        EXPECT_EQ(crop.width, rect.right - rect.left + 1) << name;
        EXPECT_EQ(crop.height, rect.bottom - rect.top + 1) << name;
    }
}

// Each signal that ends a process by default and can be caught, sent to a
// batch while its outputs are being written: the temporary files go, the
// summary says the run was interrupted, the process ends by that signal.
TEST_F(ToolInterrupt, EveryFatalSignalCleansUpAsAnInterruptDoes) {
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGPIPE, SIGXFSZ,
                           SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,   SIGABRT, SIGRTMIN};
    int interrupted = 0;
    for (const int signal : signals) {
        SCOPED_TRACE("signal " + std::to_string(signal) + " (" + strsignal(signal) + ")");
        ScratchDir out;
        std::vector<std::string> args{AutocropExe(), "-j", "4", "--crop", out / "{stem}.crop.png"};
        for (int i = 0; i < kInputs; ++i)
            args.push_back(*dir_ / ("s" + std::to_string(i) + ".png"));
        const pid_t pid = Start(args, out / ".stdout", out / ".stderr");
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Once the first crop is in place: the others are being encoded.
        for (;;) {
            std::size_t crops = 0;
            for (const std::string& name : ListDir(out.path()))
                if (name[0] != '.') ++crops;
            if (crops >= 1) break;
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (ended) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended) {
            kill(pid, signal);
            waitpid(pid, &status, 0);
        }
        const std::string err = ReadFile(out / ".stderr");
        ::unlink((out / ".stdout").c_str());
        ::unlink((out / ".stderr").c_str());
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_NE(err.find("autocrop: interrupted: "), std::string::npos) << err;
            ++interrupted;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        }
        EXPECT_TRUE(HiddenIn(out.path()).empty()) << HiddenIn(out.path())[0];
        ExpectCompleteCrops(out.path(), rect_);
    }
    EXPECT_GT(interrupted, 0) << "every batch finished before its signal";
}

// autocrop ... | head -1: the reader goes after the first line. The next
// line fails with EPIPE; no further input is started, those under way are
// finished, the run says why it stopped and ends with status 1.
TEST_F(ToolInterrupt, ClosedStandardOutputEndsTheRunCleanly) {
    ScratchDir out;
    std::vector<std::string> args{AutocropExe(), "-j", "4", "--crop", out / "crops/"};
    for (int i = 0; i < kInputs; ++i) args.push_back(*dir_ / ("s" + std::to_string(i) + ".png"));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        DefaultSignals();
        const int e = open((out / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (e < 0 || in < 0) _exit(127);
        dup2(fds[1], 1);
        dup2(e, 2);
        dup2(in, 0);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    std::string first;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') first += c;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = ReadFile(out / "stderr.txt");
    EXPECT_NE(first.find("s0.png: rect "), std::string::npos) << first;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(
        err.find("autocrop: standard output: " + std::string(strerror(EPIPE)) + ": stopped after "),
        std::string::npos)
        << err;
    EXPECT_TRUE(HiddenIn(out / "crops").empty()) << HiddenIn(out / "crops")[0];
    ExpectCompleteCrops(out / "crops", rect_);
    // The inputs left when the pipe closed were not started.
    EXPECT_LT(ListDir(out / "crops").size(), static_cast<std::size_t>(kInputs));
}

// ulimit -f: outputs larger than the limit fail, each with its reason, and
// leave nothing; the smaller ones of the same run are written whole.
TEST(ToolFileSizeLimit, OutputsPastTheLimitFailAloneAndLeaveNothing) {
    ScratchDir dir;
    constexpr rlim_t kLimit = 256 * 1024;
    // Large: a noisy 200 dpi scan, its crop some megabytes. Small: a flat
    // card, a few hundred bytes as PNG.
    SavePng(MakeScan(ScanKind::Photos, 200, 77, 3, 3), dir / "large.png");
    std::vector<std::uint8_t> card(400 * 300, 255);
    for (int y = 60; y < 240; ++y)
        for (int x = 80; x < 320; ++x) card[static_cast<std::size_t>(y) * 400 + x] = 40;
    SaveVips(ToVips(card.data(), 400, 300, 1, 100), dir / "small.png");
    ASSERT_GT(ReadFile(dir / "large.png").size(), 2 * kLimit);
    ASSERT_LT(ReadFile(dir / "small.png").size(), kLimit / 4);
    std::vector<std::string> args{AutocropExe(), "-j",        "2",         "--crop",
                                  dir / "out/",  "--overlay", dir / "out/"};
    for (int i = 0; i < 3; ++i)
        for (const char* name : {"large", "small"}) {
            const std::string copy = dir / (std::string(name) + std::to_string(i) + ".png");
            ASSERT_EQ(link((dir / (std::string(name) + ".png")).c_str(), copy.c_str()), 0);
            args.push_back(copy);
        }
    const pid_t pid = Start(args, dir / "stdout.txt", dir / "stderr.txt", kLimit);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string err = ReadFile(dir / "stderr.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    const std::vector<std::string> lines = SplitLines(ReadFile(dir / "stdout.txt"));
    EXPECT_EQ(lines.size(), 3u) << ReadFile(dir / "stdout.txt");
    for (int i = 0; i < 3; ++i) {
        const std::string large = "large" + std::to_string(i);
        EXPECT_NE(err.find("autocrop: " + dir / (large + ".png") + ": crop " +
                           dir / ("out/" + large + ".crop.png") + ": "),
                  std::string::npos)
            << err;
    }
    // Only the small inputs' crops and overlays, each complete.
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        for (const char* what : {".crop.png", ".overlay.png"})
            expected.push_back("small" + std::to_string(i) + what);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir / "out"), expected);
    for (const std::string& name : ListDir(dir / "out")) {
        Image image;
        std::string error;
        EXPECT_TRUE(LoadImage(dir / ("out/" + name), &image, &error)) << name << ": " << error;
    }
}

}  // namespace
