/*
 * Paths are normalised as text alone, without asking the file system: normal_folder goes through
 * normal_from, and both end in normal_path.
 */
#include "scan/lists/paths.hpp"

#include <limits.h>
#include <unistd.h>

namespace zelvo::scan {

std::string normal_path(std::string_view path) {
    std::string out = path.starts_with('/') ? "/" : "";
    // Noted now, since the loop consumes `path`.
    const bool folder = path.size() > 1 && path.ends_with('/');
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        // "a//./b/" gives "a/b/"; ".." is kept, for after a link it need not undo the part before
        // it.
        if (!part.empty() && part != ".") {
            if (!out.empty() && !out.ends_with('/')) {
                out += '/';
            }
            out.append(part);
        }
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    // Both "" and "." come out as ".", and "./" as "./".
    if (out.empty()) {
        out.assign(1, '.');
    }
    if (folder && !out.ends_with('/')) {
        out += '/';
    }
    return out;
}

std::string normal_folder(std::string_view path, const std::string &cwd) {
    std::string out = normal_from(path, cwd);
    // The root keeps its only slash.
    while (out.size() > 1 && out.ends_with('/')) {
        out.pop_back();
    }
    return out;
}

std::string normal_from(std::string_view path, const std::string &cwd) {
    if (path.starts_with('/') || cwd.empty()) {
        return normal_path(path);
    }
    std::string joined = cwd;
    // A `cwd` of "/" makes "//a" here, which normal_path turns into "/a".
    joined.append("/").append(path);
    return normal_path(joined);
}

std::string working_folder() {
    char here[PATH_MAX];
    // On Linux getcwd can succeed with "(unreachable)" in front, which is no absolute path.
    return getcwd(here, sizeof here) != nullptr && here[0] == '/' ? std::string(here)
                                                                  : std::string();
}

}  // namespace zelvo::scan
