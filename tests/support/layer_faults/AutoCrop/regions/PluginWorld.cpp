// A region stage reaching into the plug-in's world: the layer check fails.
#include <lua.hpp>
#include <log4cplus/logger.h>
#include <boost/algorithm/string/trim.hpp>
#include "OutputStuff.h"
