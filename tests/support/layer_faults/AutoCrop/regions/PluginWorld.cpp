// A region stage reaching into the plug-in's world: the layer check fails.
// The includes stay in the order the check's test expects them reported.
// clang-format off
#include <lua.hpp>
#include <log4cplus/logger.h>
#include <boost/algorithm/string/trim.hpp>
#include "OutputStuff.h"
// clang-format on
