// File name pieces and output name patterns.
//
// A pattern names an output per input with the placeholders {dir} (the
// input's folder, "." when it has none), {name} (its file name), {stem} (the
// file name without its last extension) and {ext} (that extension without the
// dot, or the format's usual one when the name has none).
#ifndef KEL_TOOLS_COMMON_PATHS_H
#define KEL_TOOLS_COMMON_PATHS_H

#include <string>

std::string DirName(const std::string& path);   // "a/b.png" -> "a", "b.png" -> "."
std::string BaseName(const std::string& path);  // "a/b.png" -> "b.png"
std::string StemOf(const std::string& path);    // "a/b.tar.png" -> "b.tar"
std::string ExtensionOf(const std::string& path);  // "a/b.PNG" -> "PNG", "a/b" -> ""

// True when the pattern holds at least one placeholder.
bool HasPlaceholder(const std::string& pattern);

// Expands the placeholders for `input`; defaultExt stands in for {ext} when
// the input has no extension. False with the offending text in `error` for an
// unknown placeholder or an unclosed brace.
bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, std::string* out, std::string* error);

// True when the path names an existing folder or ends with '/'.
bool LooksLikeFolder(const std::string& path);

#endif  // KEL_TOOLS_COMMON_PATHS_H
