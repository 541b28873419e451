// The CRC-32 of an image, taken in the same read as its digests, for the
// catalogues that give one instead of an MD5.
#pragma once

#include <cstdint>
#include <span>

#include "engine/crc32.hpp"
#include "engine/image.hpp"

namespace zelvo::scan {

class Crc32 final : public engine::Image::Observer {
  public:
    void bytes(std::span<const uint8_t> bytes) override {
        value_ = engine::crc32_update(value_, bytes);
    }
    uint32_t value() const { return value_; }

  private:
    uint32_t value_ = 0;
};

}  // namespace zelvo::scan
