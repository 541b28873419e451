// The gzip layer of .gz and .tar.gz files, inflated by zlib as `gzip -d`
// reads it: members one after another, each checked against its own
// trailer, zero padding after the last one allowed. One layer only: gzip
// data inside is data.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvo::archive {

class Gunzip {
  public:
    // Reads `fd` from its current offset; the descriptor stays the caller's.
    explicit Gunzip(int fd);
    ~Gunzip();
    Gunzip(const Gunzip &) = delete;
    Gunzip &operator=(const Gunzip &) = delete;

    // Whether the file starts as gzip data; the reason when it does not.
    std::string open();
    // Inflated bytes into `out`: a count, 0 once the last member's trailer
    // and what follows it were checked, -1 on damage (see error()).
    ptrdiff_t read(std::span<uint8_t> out);
    const std::string &error() const { return error_; }

  private:
    bool fill();  // more input at the end of what is held; false at the end of the file
    ptrdiff_t fail(std::string message);
    // Between members: a next member, zero padding to the end, or damage.
    ptrdiff_t after_member();

    int fd_;
    z_stream z_{};
    bool ready_ = false;     // inflateInit2 succeeded
    bool at_end_ = false;    // the file gave its last byte
    bool between_ = false;   // a member ended, its trailer checked
    bool finished_ = false;  // everything read and checked
    std::vector<uint8_t> in_;
    std::string error_;
};

}  // namespace zelvo::archive
