// The one debug entry of the detection, for the project's own tools: runs
// exactly what CImageAutoCrop::Apply runs, once, with a debug sink that
// observes every stage (trace lines, stage images, label map, region table).
// Not installed; the tools link the static core.
#ifndef KEL_AUTOCROP_DEBUGRUN_H
#define KEL_AUTOCROP_DEBUGRUN_H

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/pipeline/Pipeline.h"  // DebugSink

// Runs crop.Apply(pixels, width, height) with sink observing (sink may be
// null). Returns what Apply returns and leaves the same rectangle in crop.
unsigned long ApplyWithDebug(CImageAutoCrop& crop, const unsigned char* pixels, unsigned long width,
                             unsigned long height, const DebugSink* sink);

#endif  // KEL_AUTOCROP_DEBUGRUN_H
