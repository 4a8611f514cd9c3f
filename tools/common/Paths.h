// File name pieces and output name patterns.
//
// A pattern names an output per input with the placeholders {dir} (the
// input's folder, "." when it has none), {name} (its file name), {stem} (the
// file name without its last extension) and {ext} (that extension without the
// dot, or the format's usual one when the name has none); where the caller
// allows them also {page} (the page of a multi-page file, from 0) and {n}
// (the number of an item, from 1).
#ifndef KEL_TOOLS_COMMON_PATHS_H
#define KEL_TOOLS_COMMON_PATHS_H

#include <cstdint>
#include <string>

std::string DirName(const std::string& path);      // "a/b.png" -> "a", "b.png" -> "."
std::string BaseName(const std::string& path);     // "a/b.png" -> "b.png"
std::string StemOf(const std::string& path);       // "a/b.tar.png" -> "b.tar"
std::string ExtensionOf(const std::string& path);  // "a/b.PNG" -> "PNG", "a/b" -> ""

// True when the pattern holds at least one of {dir} {name} {stem} {ext} (and,
// when asked, {page}).
bool HasPlaceholder(const std::string& pattern, bool withPage = false);
// True when the pattern holds `placeholder` ("{n}", "{page}").
bool HasField(const std::string& pattern, const char* placeholder);

// What {page} and {n} stand for; -1: the placeholder is not allowed. keepN
// leaves {n} in the result, for a later ExpandItemNumber.
struct PatternExtras {
    std::int32_t page = -1;
    bool keepN = false;
};

// Expands the placeholders for `input`; defaultExt stands in for {ext} when
// the input has no extension. False with the offending text in `error` for an
// unknown or unallowed placeholder or an unclosed brace.
bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, std::string* out, std::string* error);
bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, const PatternExtras& extras, std::string* out,
                   std::string* error);

// Every {n} of an expanded pattern replaced by the item number.
std::string ExpandItemNumber(const std::string& expanded, std::int32_t n);

// True when the path names an existing folder or ends with '/'.
bool LooksLikeFolder(const std::string& path);

#endif  // KEL_TOOLS_COMMON_PATHS_H
