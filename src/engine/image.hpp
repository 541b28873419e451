// Every method that applies to one image, in one sequential pass over its
// bytes: the lines zelvohash prints for a file of that name and contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/md5.hpp"
#include "core/methods.hpp"
#include "engine/tails.hpp"

namespace zelvo::engine {

struct Line {
    const char *label;
    std::array<uint8_t, 16> digest;
    std::array<char, 33> hex;  // 32 lowercase hex digits and a NUL
};

struct Lines {
    size_t count = 0;
    std::array<Line, zelvo_method_count> line{};
};

// Bytes are pushed in pieces of any size; end() hands the padding of the
// streams to a Tails, which may run it later and beside other images' tails.
// The lines are ready once done(). An image with tails out must stay where
// it is until they have run: they write into it.
class Image {
  public:
    // Chains an observer may add, digested in the lanes with the image's own.
    static constexpr size_t observer_segments = 2;
    static constexpr size_t max_segments = zelvo_method_count + observer_segments;

    explicit Image(std::string_view name);
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Sees every byte pushed, in order, so that another sum (a catalogue's
    // CRC-32) rides on the same read; none unless asked for.
    struct Observer {
        virtual void bytes(std::span<const uint8_t> bytes) = 0;
        // What chains of its own (at most `room`) digest of the bytes just
        // seen, in the lanes beside the image's: each context is then
        // digested by whoever digests the image's segments, before the next
        // bytes come.
        virtual size_t segments(Segment *out, size_t room) {
            (void)out;
            (void)room;
            return 0;
        }

      protected:
        ~Observer() = default;
    };
    void observe(Observer *observer) { observer_ = observer; }

    void update(std::span<const uint8_t> bytes);
    // The same as update, but leaves the digesting to the caller: fills `out`
    // with what each chain must digest of these bytes, in any order, before
    // the next call, and returns how many.
    size_t segments(std::span<const uint8_t> bytes, Segment (&out)[max_segments]);
    void end(Tails &tails);
    bool done() const { return ended_ && pending_ == 0; }
    Lines lines() const;
    uint64_t size() const { return size_; }

  private:
    struct Method {
        bool on = false;  // applies, as far as the bytes so far tell
        zelvo_rule rule{};
        md5_context ctx{};
        uint64_t fed = 0;
        uint8_t digest[16]{};
    };
    static bool window(Method &m, std::span<const uint8_t> bytes, uint64_t at, Segment &out);

    // Indexed as zelvo_rules; SNES, Genesis and plain MD5 share the whole-file chain.
    std::array<Method, zelvo_method_count> methods_;
    md5_context whole_{};
    uint8_t header_[zelvo_nes_header_size]{};
    uint64_t size_ = 0;
    Observer *observer_ = nullptr;
    size_t pending_ = 0;
    bool ended_ = false;
};

// Bytes that the methods digest for an image of this name and size, padding
// included, leaving out the NES stream (its header is still unread).
uint64_t planned_work(std::string_view name, uint64_t size);

void to_hex(const uint8_t *digest, char *hex);

}  // namespace zelvo::engine
