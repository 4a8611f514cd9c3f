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
// leaves {n} in the result, for a later ExpandItemNumber. ext, when not
// empty, is what {ext} stands for whatever the input's extension.
struct PatternExtras {
    std::int32_t page = -1;
    bool keepN = false;
    std::string ext;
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

// The folder entry a path names, for telling whether two outputs are one
// file: the absolute path with its folder resolved through links (as far as
// it exists) and made lexically normal ("a/./b", "a/x/../b" and a link to a
// are all a), and its last part as given. A link as the last part is not
// resolved: an output replaces the link, not the file it points to. "{n}" in a
// pattern is kept as it is.
std::string OutputKey(const std::string& path);

// True when ExpandItemNumber(pattern, n) is `path` for some item number n of
// 1 ... 2^31 - 1 (the number as std::to_string writes it). A pattern without
// {n} can name only itself.
bool PatternCanName(const std::string& pattern, const std::string& path);

// True when two patterns with {n} could name the same file: some string that
// both give with every {n} replaced by an item number. Each {n} is taken as
// any number on its own, so the answer errs towards true for patterns that
// repeat {n}.
bool PatternsMeet(const std::string& a, const std::string& b);

// A name as the text output shows it: backslash escapes, as ls -b writes them,
// for the bytes that would break a line apart or be taken for a control of the
// terminal (\\, \n, \t, \r, \a, \b, \f, \v, other bytes below 32 and 127
// as \ooo in octal); everything else, spaces and UTF-8 included, as it is.
std::string EscapedName(const std::string& name);

#endif  // KEL_TOOLS_COMMON_PATHS_H
