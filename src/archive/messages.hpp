// What libarchive says of a failure, in this program's words: its texts
// without their line ends, and its decoders' bare error numbers named.
#pragma once

#include <string>

struct archive;

namespace zelvo::archive {

// The reader's error text, or `fallback` when it gives none.
std::string libarchive_message(::archive *a, const char *fallback);

}  // namespace zelvo::archive
