#include "archive/messages.hpp"

#include <archive.h>

#include <array>
#include <string_view>

namespace zelvo::archive {

namespace {

struct Named {
    std::string_view said;  // libarchive's whole text
    std::string_view means;
};

// liblzma's LZMA_DATA_ERROR is 9 and its LZMA_BUF_ERROR, no progress for
// want of input, is 10; 7-Zip's reader passes the decoder's number on.
constexpr std::array named = {
    Named{"lzma data error (error 9)", "damaged LZMA data"},
    Named{"lzma unknown error 10", "LZMA data cut short"},
    Named{"xz data error (error 9)", "damaged xz data"},
    Named{"xz unknown error 10", "xz data cut short"},
    Named{"Decompression failed(9)", "damaged compressed data"},
    Named{"Decompression failed(10)", "compressed data cut short"},
    Named{"Lzma decompression failed:  Unknown error", "damaged LZMA data"},
    // 7-Zip writes it on request; no library packaged for this system reads it.
    Named{"Unsupported ZIP compression method (9: deflation-64-bit)",
          "uses Deflate64, which this program cannot read"},
};

}  // namespace

std::string libarchive_message(::archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    std::string_view said = text != nullptr ? text : "";
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) {
        said.remove_suffix(1);
    }
    if (said.empty()) {
        return fallback;
    }
    for (const Named &n : named) {
        if (said == n.said) {
            return std::string(n.means);
        }
    }
    return std::string(said);
}

}  // namespace zelvo::archive
