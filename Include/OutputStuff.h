// Host messaging of the plug-in's script functions.
//
// Status messages go to the host's global script function CallBack, called in
// protected mode with the message as its one string argument: "Task:%42"
// (progress), "Task:OK", "Task:FAIL" and "Task:FAIL - reason". Messages are
// built in 2000-byte buffers; a message longer than 1987 characters is not
// delivered (after one "String too long" error per overflowing append). Errors
// and results of CallBack, and a missing CallBack, are ignored; the stack is
// left as it was.
//
// Progress is throttled process-wide (all tasks together): a percentage
// different from the last one sent goes out at once, the same one again at
// most every 10 seconds. Before each progress message the host's cancel event
// (NamedEvent.h) is polled; a cancel seen is consumed.
//
// Errors go to standard error and, like every other record, to the host's
// logger (CommonLogger.h) at debug or error level with source file and line.
#ifndef KEL_INCLUDE_OUTPUTSTUFF_H
#define KEL_INCLUDE_OUTPUTSTUFF_H

#include <cstdint>
#include <lua.hpp>

// Hands `message` to CallBack (see above).
void SendToHost(lua_State* L, const char* message);

// Sends task + ":%" + percent unless the throttle holds it back. False (and
// nothing sent) when the host asked to cancel, true otherwise.
bool ReportProgress(lua_State* L, const char* task, std::int32_t percent);

// task + ":OK", task + ":FAIL", task + ":FAIL - " + reason.
void ReportOk(lua_State* L, const char* task);
void ReportFail(lua_State* L, const char* task);
void ReportFailReason(lua_State* L, const char* task, const char* reason);

// True when the cancel event of this process is signalled; resets it then.
bool Canceled();

// Writes Error:<token> "<trimmed detail>" (or Error:<token> without a detail)
// to standard error and to the log at error level, then pauses 500 ms.
void PrintError(const char* token, const char* detail);

#endif  // KEL_INCLUDE_OUTPUTSTUFF_H
