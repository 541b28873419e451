// CRC-32 as zip and the catalogues state it (the reflected polynomial
// 0xEDB88320), at the speed of the processor's carry-less multiply where it
// has one, so that checking a member costs little beside digesting it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelvo::engine {

// The CRC-32 of the bytes before and `bytes`, given the CRC of those before
// (0 for none), exactly as zlib's crc32_z(crc, bytes, size): the value does
// not depend on how the bytes are split over calls.
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

// False, saying why, when ZELVOHASH_CRC32 names a kernel that is unknown or
// does not run here; crc32_update then uses the portable one.
bool crc32_choice_valid(std::string &error);

}  // namespace zelvo::engine
