// The peer of the detection: the usual OpenCV recipe for the content box of a
// scan, on the same generated A4 scan as apply/DPI/BITS, so that its time can be
// divided by the memcpy of the same run. Names:
//   peer_opencv/DPI/BITS/threads:N     the whole recipe with cv::setNumThreads(N)
//   peer_opencv_steps/DPI/BITS/STEP    one step of the recipe on one thread
// The recipe: grey (24-bit sources), area resize to 75 dpi, Canny, closing with
// a 5 x 5 rectangle, outer contours, bounding box of their union scaled back to
// source pixels. Compiled only with KEL_HAVE_OPENCV (bench/CMakeLists.txt sets
// it when OpenCV's core and imgproc are found); without it this file is empty.
#if defined(KEL_HAVE_OPENCV)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchScene.h"
#include "tools/scangen/ScanGenerator.h"

namespace {

constexpr double kWorkingDpi = 75.0;
constexpr double kCannyLow = 50.0;
constexpr double kCannyHigh = 150.0;
constexpr int kClosingSize = 5;

const Scan& PeerScan(std::uint32_t dpi, std::int32_t bits) {
    static std::map<std::pair<std::uint32_t, std::int32_t>, std::unique_ptr<Scan>> cache;
    std::unique_ptr<Scan>& slot = cache[{dpi, bits}];
    if (!slot) {
        slot = std::make_unique<Scan>();
        // The scene of AutoCropBench's apply/DPI/BITS.
        GenerateScan(BenchPageSpec(dpi, bits / 8), slot.get());
    }
    return *slot;
}

// The scan as an OpenCV matrix over the generator's buffer (no copy).
cv::Mat Wrap(const Scan& scan) {
    return cv::Mat(scan.height, scan.width, scan.channels == 3 ? CV_8UC3 : CV_8UC1,
                   const_cast<std::uint8_t*>(scan.pixels.data()));
}

struct Scratch {
    cv::Mat grey, small, edges, closed;
    std::vector<std::vector<cv::Point>> contours;
};

cv::Mat ClosingKernel() {
    return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kClosingSize, kClosingSize));
}

// The factor of the area resize. Given as a factor rather than a size, so that
// a whole reduction (4 at 300 dpi) takes OpenCV's fast area path even when the
// source's sides are not multiples of it.
double WorkingFactor(std::uint32_t dpi) { return kWorkingDpi / static_cast<double>(dpi); }

// The whole recipe; the rectangle in source pixels (empty when nothing found).
cv::Rect Recipe(const Scan& scan, std::uint32_t dpi, const cv::Mat& kernel, Scratch* s) {
    const cv::Mat src = Wrap(scan);
    const cv::Mat* grey = &src;
    if (scan.channels == 3) {
        cv::cvtColor(src, s->grey, cv::COLOR_RGB2GRAY);
        grey = &s->grey;
    }
    const double f = WorkingFactor(dpi);
    cv::resize(*grey, s->small, cv::Size(), f, f, cv::INTER_AREA);
    cv::Canny(s->small, s->edges, kCannyLow, kCannyHigh);
    cv::morphologyEx(s->edges, s->closed, cv::MORPH_CLOSE, kernel);
    s->contours.clear();
    cv::findContours(s->closed, s->contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::Rect box;
    for (const std::vector<cv::Point>& c : s->contours) box |= cv::boundingRect(c);
    const double back = static_cast<double>(scan.width) / s->small.cols;
    return cv::Rect(cvFloor(box.x * back), cvFloor(box.y * back), cvCeil(box.width * back),
                    cvCeil(box.height * back));
}

void BM_PeerOpenCv(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, int threads) {
    const Scan& scan = PeerScan(dpi, bits);
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    const cv::Mat kernel = ClosingKernel();
    Scratch s;
    cv::Rect box;
    for (auto _ : state) {
        box = Recipe(scan, dpi, kernel, &s);
        benchmark::DoNotOptimize(box);
    }
    cv::setNumThreads(before);
    if (box.area() == 0) state.SkipWithError("the recipe found nothing");
    state.counters["threads"] = threads;
    state.counters["contours"] = static_cast<double>(s.contours.size());
    state.counters["box_area"] = static_cast<double>(box.area());
}

// One step of the recipe on one thread, on the inputs the recipe gives it.
enum class Step { Grey, Resize, Canny, Closing, Contours };

void BM_PeerStep(benchmark::State& state, std::uint32_t dpi, std::int32_t bits, Step step) {
    const Scan& scan = PeerScan(dpi, bits);
    const int before = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat kernel = ClosingKernel();
    Scratch s;
    Recipe(scan, dpi, kernel, &s);
    const cv::Mat src = Wrap(scan);
    const cv::Mat& grey = scan.channels == 3 ? s.grey : src;
    cv::Mat out;
    for (auto _ : state) {
        switch (step) {
            case Step::Grey:
                if (scan.channels == 3) cv::cvtColor(src, out, cv::COLOR_RGB2GRAY);
                break;
            case Step::Resize:
                cv::resize(grey, out, cv::Size(), WorkingFactor(dpi), WorkingFactor(dpi),
                           cv::INTER_AREA);
                break;
            case Step::Canny:
                cv::Canny(s.small, out, kCannyLow, kCannyHigh);
                break;
            case Step::Closing:
                cv::morphologyEx(s.edges, out, cv::MORPH_CLOSE, kernel);
                break;
            case Step::Contours: {
                std::vector<std::vector<cv::Point>> contours;
                cv::findContours(s.closed, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
                benchmark::DoNotOptimize(contours.data());
                break;
            }
        }
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(before);
}

int Register() {
    const std::uint32_t dpis[] = {150, 300, 600};
    const std::int32_t bitsList[] = {24, 8};
    const int threadCounts[] = {1, 4};
    const std::pair<const char*, Step> steps[] = {{"grey", Step::Grey},
                                                  {"resize", Step::Resize},
                                                  {"canny", Step::Canny},
                                                  {"closing", Step::Closing},
                                                  {"contours", Step::Contours}};
    for (std::uint32_t dpi : dpis) {
        for (std::int32_t bits : bitsList) {
            const std::string suffix = "/" + std::to_string(dpi) + "/" + std::to_string(bits);
            for (int n : threadCounts)
                benchmark::RegisterBenchmark(
                    ("peer_opencv" + suffix + "/threads:" + std::to_string(n)).c_str(),
                    [=](benchmark::State& st) { BM_PeerOpenCv(st, dpi, bits, n); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            for (const auto& step : steps) {
                if (step.second == Step::Grey && bits == 8) continue;
                const Step which = step.second;
                benchmark::RegisterBenchmark(
                    ("peer_opencv_steps" + suffix + "/" + step.first).c_str(),
                    [=](benchmark::State& st) { BM_PeerStep(st, dpi, bits, which); })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

// Registered before main runs, beside the benchmarks that AutoCropBench.cpp
// registers from its own main.
const int g_registered = Register();

}  // namespace

#endif  // KEL_HAVE_OPENCV
