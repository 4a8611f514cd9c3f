// Visibility of the host layers' programming interface.
//
// The build hides every symbol by default; the host libraries (bitmap, global
// heap, logging, named events) mark their interface with KEL_HOST_API so that
// hosts and the plug-in can link against them.
#ifndef KEL_INCLUDE_KELHOSTAPI_H
#define KEL_INCLUDE_KELHOSTAPI_H

#if defined(_WIN32)
#define KEL_HOST_API __declspec(dllexport)
#else
#define KEL_HOST_API __attribute__((visibility("default")))
#endif

#endif  // KEL_INCLUDE_KELHOSTAPI_H
