// Lines of the lists that md5sum and hashdeep write, read by checks beside
// this program's own, each line recognised by its own form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

// One list's worth: hashdeep's header names the columns of the lines after it.
class ForeignLines {
  public:
    enum class Kind { claim, header, none };
    // A line that is not of this program's form: a plain MD5 claim of
    // md5sum's or hashdeep's, a header line of hashdeep's, or none of these.
    Kind read(std::string_view line, Claim &claim);
    // The forms that are read, the first time only: said with a list's
    // first malformed line.
    std::optional<std::string> hint();

  private:
    // hashdeep's columns; "size,md5,filename" until a header says otherwise.
    size_t columns_ = 3;
    size_t size_ = 0;
    size_t md5_ = 1;
    bool hinted_ = false;
};

// md5sum and hashdeep list an empty file with the MD5 of nothing, where a
// scan gives no line at all: the one claim an image without lines bears out.
bool claims_nothing(size_t method, const std::array<uint8_t, 16> &digest);

}  // namespace zelvo::scan
