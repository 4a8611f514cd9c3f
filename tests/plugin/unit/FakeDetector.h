// A stand-in for CImageAutoCrop in the plug-in's unit tests: Apply returns a
// programmed rectangle and result and records how it was configured and called.
#ifndef KEL_TESTS_PLUGIN_FAKEDETECTOR_H
#define KEL_TESTS_PLUGIN_FAKEDETECTOR_H

#include <cstdint>

struct FakeDetector {
    // What the next Apply gives.
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool fail = false;
    // What the last Create and Apply received.
    int creates = 0;
    unsigned char bytesPerPixel = 0;
    unsigned long resolution = 0;
    double marginMm = 0.0;
    int applies = 0;
    const unsigned char* pixels = nullptr;
    unsigned long width = 0, height = 0;
};

// Reset by each test.
extern FakeDetector g_fakeDetector;

#endif  // KEL_TESTS_PLUGIN_FAKEDETECTOR_H
