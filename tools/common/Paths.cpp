#include "tools/common/Paths.h"

#include <sys/stat.h>

std::string DirName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StemOf(const std::string& path) {
    const std::string name = BaseName(path);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string ExtensionOf(const std::string& path) {
    const std::string name = BaseName(path);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return "";
    return name.substr(dot + 1);
}

bool HasPlaceholder(const std::string& pattern) {
    return pattern.find("{dir}") != std::string::npos ||
           pattern.find("{name}") != std::string::npos ||
           pattern.find("{stem}") != std::string::npos ||
           pattern.find("{ext}") != std::string::npos;
}

bool ExpandPattern(const std::string& pattern, const std::string& input,
                   const std::string& defaultExt, std::string* out, std::string* error) {
    out->clear();
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '{') {
            *out += pattern[i++];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        if (close == std::string::npos) {
            *error = "unclosed '{' in " + pattern;
            return false;
        }
        const std::string key = pattern.substr(i + 1, close - i - 1);
        if (key == "dir") {
            *out += DirName(input);
        } else if (key == "name") {
            *out += BaseName(input);
        } else if (key == "stem") {
            *out += StemOf(input);
        } else if (key == "ext") {
            const std::string ext = ExtensionOf(input);
            *out += ext.empty() ? defaultExt : ext;
        } else {
            *error = "unknown placeholder {" + key + "} (use {dir}, {name}, {stem}, {ext})";
            return false;
        }
        i = close + 1;
    }
    return true;
}

bool LooksLikeFolder(const std::string& path) {
    if (!path.empty() && path.back() == '/') return true;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
