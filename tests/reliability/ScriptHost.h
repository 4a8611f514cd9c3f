// The host of the script door's reliability tests: a LuaTestHost (fresh
// interpreter with an allocator that can be told to fail, the host's LBitmap
// metatable, a CallBack that keeps every status message) with the plug-in door
// registered. The door's objects are linked into the test, so the 500 ms error
// pause is switched off and the progress throttle starts afresh for every
// host; every log record is formatted and dropped.
#ifndef KEL_TESTS_RELIABILITY_SCRIPTHOST_H
#define KEL_TESTS_RELIABILITY_SCRIPTHOST_H

#include <string>

#include "LuaTestHost.h"

class ScriptHost : public LuaTestHost {
public:
    ScriptHost();

    using LuaTestHost::AddBitmap;
    // A bitmap made global under `name`: pixel (x, y) of a 3-byte format is
    // light and varied (R = 200 + x mod 50, G = 200 + y mod 50), with a dark box
    // over the middle third. rowBytes 0: the packed row length.
    BitmapBuffer* AddBitmap(const std::string& name, unsigned width, unsigned height,
                            ImageFormat format = IF_RGB24, int resolution = 300,
                            unsigned rowBytes = 0);
};

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture (if still running) and returns the text.
    std::string Text();

private:
    int m_saved = -1;
    int m_file = -1;
    std::string m_text;
};

#endif  // KEL_TESTS_RELIABILITY_SCRIPTHOST_H
