/*
 * Works on slash-separated text alone, so ".." removes the name before it without regard to
 * symbolic links. path_join ends in path_normalize and path_extname builds on path_basename, while
 * dirname and basename share one rule for trailing slashes.
 */
#include "shell/path_operations.hpp"

namespace rururav::shell {

std::string path_normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." with no name to remove is kept in a relative path and dropped at the root:
            // "a/../../b" gives "../b", "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // "a/../" cancels out to ".", without its trailing slash.
    if (out.empty()) return ".";
    if (trailing && out.back() != '/') out += '/';
    return out;
}

std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        // Otherwise an empty last part would add a trailing slash, which path_normalize keeps.
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return path_normalize(joined);
}

namespace {
// Stops at one character, so the root stays "/".
std::string_view strip_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}
}  // namespace

std::string path_dirname(std::string_view path) {
    if (path.empty()) return ".";
    path = strip_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    auto dir = strip_trailing_slashes(path.substr(0, slash));
    // Nothing before the slash means the parent is the root: "/a" gives "/", while "a//b" gives
    // "a".
    return dir.empty() ? "/" : std::string(dir);
}

std::string path_basename(std::string_view path, std::string_view ext) {
    path = strip_trailing_slashes(path);
    if (path == "/") return "";
    const auto slash = path.rfind('/');
    // ext is cut only from a longer name, so ".txt" with ext ".txt" stays whole.
    auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
        base.remove_suffix(ext.size());
    return std::string(base);
}

std::string path_extname(std::string_view path) {
    const std::string base = path_basename(path);
    const auto dot = base.rfind('.');
    // A leading dot marks no extension: ".profile" gives "", "a.tar.gz" gives ".gz".
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot);
}

}  // namespace rururav::shell
