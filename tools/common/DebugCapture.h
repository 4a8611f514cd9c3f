// What the detection's debug sink reports during one run, kept for the tools:
// the trace lines, the stage images ("working", "edges", "foreground"), the
// label map ("labels", coloured per label) and the final region table
// ("fitted", drawn over the working image). Stage images have the working
// size (the source at 75 dpi).
#ifndef KEL_TOOLS_COMMON_DEBUGCAPTURE_H
#define KEL_TOOLS_COMMON_DEBUGCAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "AutoCrop/DebugRun.h"  // DebugSink, RegionRecord
#include "tools/common/Picture.h"

struct StageImage {
    std::string label;
    std::vector<std::uint8_t> pixels;  // rows packed
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 1;  // 1 grey, 3 RGB
};

class DebugCapture {
public:
    // With images false only the trace lines and the region table are kept
    // (no stage images, no pictures drawn).
    explicit DebugCapture(bool images = true);
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    // The sink to hand to DetectCropRect; it fills this object.
    const DebugSink* sink() const { return &m_sink; }

    const std::vector<std::string>& trace() const { return m_trace; }
    const std::vector<StageImage>& stages() const { return m_stages; }
    // The region table after classification; its Fitted regions are the content.
    const std::vector<RegionRecord>& regions() const { return m_regions; }
    std::int32_t workingWidth() const { return m_workingWidth; }
    std::int32_t workingHeight() const { return m_workingHeight; }

private:
    static void OnText(void* user, const char* line);
    static void OnImage(void* user, const char* label, const std::uint8_t* pixels,
                        std::int32_t width, std::int32_t height);
    static void OnLabels(void* user, const char* label, const std::uint32_t* labels,
                         std::int32_t width, std::int32_t height);
    static void OnRegions(void* user, const char* label, const RegionRecord* regions,
                          std::int32_t n, const std::uint8_t* working, std::int32_t width,
                          std::int32_t height);

    DebugSink m_sink;
    std::vector<std::string> m_trace;
    std::vector<StageImage> m_stages;
    std::vector<RegionRecord> m_regions;
    std::int32_t m_workingWidth = 0;
    std::int32_t m_workingHeight = 0;
    bool m_images = true;
};

// Colours of region states in the pictures: Fitted green, Line blue, Small
// orange, Unfitted red, Rescan magenta.
Rgb RegionStateColour(std::int32_t state);

#endif  // KEL_TOOLS_COMMON_DEBUGCAPTURE_H
