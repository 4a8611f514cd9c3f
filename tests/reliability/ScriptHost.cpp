/*
 * Gives each test host the same starting state: logging goes to a null appender, the error pause
 * is zero and the progress throttle is reset before the plug-in functions are registered in the
 * interpreter. Test bitmaps are computed from pixel position alone, so repeated runs see identical
 * input. StderrCapture swaps descriptor 2 for a temporary file and puts it back on the first
 * Text() call or on destruction.
 */
#include "ScriptHost.h"

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>
#include <unistd.h>

#include <cstdio>

#include "AutoCrop/L_AutoCrop.h"
#include "AutoCrop/OutputStuffTesting.h"
#include "CommonLogger.h"

namespace {

void StartLogging() {
    static log4cplus::Initializer initializer;
    static bool once = [] {
        log4cplus::Logger logger = CommonLogger();
        logger.removeAllAppenders();
        logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        // Every record is formatted, as for a host logging at debug level.
        logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
        return true;
    }();
    (void)once;
}

std::uint32_t LightWithDarkBox(unsigned width, unsigned height, unsigned x, unsigned y) {
    // Integer thirds: a width of 120 puts the box at x 40 to 79, a height of 90 at y 30 to 59.
    const bool box =
        x >= width / 3 && x < width - width / 3 && y >= height / 3 && y < height - height / 3;
    if (box) return 0x141414u;
    const std::uint32_t r = 200 + x % 50, g = 200 + y % 50, b = 7 + (x * 7 + y) % 200;
    return (r << 16) | (g << 8) | b;
}

}  // namespace

ScriptHost::ScriptHost() {
    StartLogging();
    SetErrorPauseForTesting(0);
    ResetProgressThrottleForTesting();
    std::fflush(stdout);
    register_in_engine(L());
}

BitmapBuffer* ScriptHost::AddBitmap(const std::string& name, unsigned width, unsigned height,
                                    ImageFormat format, int resolution, unsigned rowBytes) {
    return LuaTestHost::AddBitmap(
        name, width, height,
        [width, height](unsigned x, unsigned y) { return LightWithDarkBox(width, height, x, y); },
        resolution, format, rowBytes);
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/kel_stderr_XXXXXX";
    m_file = mkstemp(path);
    if (m_file < 0) return;
    // The open descriptor keeps the nameless file alive, so closing it in Text() also frees the
    // storage.
    unlink(path);
    m_saved = dup(2);
    dup2(m_file, 2);
}

StderrCapture::~StderrCapture() { Text(); }

std::string StderrCapture::Text() {
    if (m_saved >= 0) {
        // Flush while descriptor 2 is still the file, or buffered text would go to the restored
        // stream.
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
        lseek(m_file, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_file, buffer, sizeof buffer)) > 0)
            m_text.append(buffer, static_cast<std::size_t>(n));
        close(m_file);
        m_file = -1;
    }
    return m_text;
}
