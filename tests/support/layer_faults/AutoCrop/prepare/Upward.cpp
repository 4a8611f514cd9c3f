// A prepare file reaching up into the pipeline driver: the layer check fails.
#include "AutoCrop/pipeline/Pipeline.h"
