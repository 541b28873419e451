// The JSON Lines that a scan writes with --format json, read back as claims:
// one object per file or member, {"path", "member", "size", "lines": [{"label",
// "hash"}...]}, as a check reads any list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

// The claims of one line: one per line of the image, each with its size;
// none for an image that gave no line (an empty file). Nothing when the line
// is not such an object.
std::optional<std::vector<Claim>> read_json_claims(std::string_view line);

}  // namespace zelvo::scan
