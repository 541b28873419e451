// The CRC-32 of an image, taken in the same read as its digests, for the
// catalogues that give one instead of an MD5.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/image.hpp"

namespace zelvo::scan {

class Crc32 final : public engine::Image::Observer {
  public:
    void bytes(std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            const size_t n = std::min<size_t>(bytes.size(), uInt{1} << 30);
            value_ = crc32(value_, bytes.data(), static_cast<uInt>(n));
            bytes = bytes.subspan(n);
        }
    }
    uint32_t value() const { return static_cast<uint32_t>(value_); }

  private:
    uLong value_ = 0;
};

}  // namespace zelvo::scan
