/*
 * Works out the MD5 digests of one image while its bytes go by in pieces. For each piece,
 * segments() lists which context must digest which bytes; update() digests that list on the spot,
 * while other callers may do it themselves. end() finishes the streams that need no padding and
 * hands the rest to a Tails, which writes into the image later. lines() is to be read once done()
 * holds.
 */
#include "engine/image.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvo::engine {

namespace {

// This slot is needed by index, because its method is switched on by content; the assert stops the
// build if the rule table is reordered.
constexpr size_t nes = 3;
static_assert(zelvo_rules[nes] == &zelvo_nes_rule);

}  // namespace

void to_hex(const uint8_t *digest, char *hex) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; i++) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[32] = '\0';
}

Image::Image(std::string_view name) {
    MD5_Init(&whole_);
    for (size_t i = 0; i < zelvo_method_count; i++) {
        Method &m = methods_[i];
        // A copy, since segments() lets the header rewrite the NES rule in place.
        m.rule = *zelvo_rules[i];
        // The NES method waits for its header; the rest apply by name or always.
        m.on = i != nes && (m.rule.exts == nullptr || zelvo_selects(name, m.rule.exts));
        MD5_Init(&m.ctx);
    }
}

// Cuts a piece that starts at file offset `at` down to the part inside the method's window. With a
// rule offset of 16 and a window size of 84, a piece of 100 bytes at 0 gives begin 16 and end 100,
// so 84 bytes. False when the piece is empty or lies outside the window.
bool Image::window(Method &m, std::span<const uint8_t> bytes, uint64_t at, Segment &out) {
    const uint64_t begin = std::max(at, m.rule.offset);
    const uint64_t end = m.rule.offset + zelvo_window_size(m.rule, at + bytes.size());
    if (begin >= end) {
        return false;
    }
    out = {&m.ctx, bytes.data() + (begin - at), static_cast<size_t>(end - begin)};
    m.fed += end - begin;
    return true;
}

size_t Image::segments(std::span<const uint8_t> bytes, Segment (&out)[max_segments]) {
    const uint64_t at = size_;
    size_ += bytes.size();
    if (observer_ != nullptr) {
        observer_->bytes(bytes);
    }
    size_t n = 0;
    out[n++] = {&whole_, bytes.data(), bytes.size()};
    if (at < sizeof header_) {
        const size_t head = std::min(sizeof header_ - static_cast<size_t>(at), bytes.size());
        std::memcpy(header_ + at, bytes.data(), head);
        // True for one piece alone, the one that completes the header. The rule is settled before
        // the loop below, so that this same piece can already feed the method.
        if (size_ >= sizeof header_) {
            methods_[nes].on = zelvo_nes_rule_for(header_, &methods_[nes].rule);
        }
    }
    for (Method &m : methods_) {
        // Whole-image methods get no segment of their own: end() derives their digests from
        // whole_.
        if (m.on && !zelvo_whole_image(m.rule) && window(m, bytes, at, out[n])) {
            n++;
        }
    }
    if (observer_ != nullptr) {
        n += observer_->segments(out + n, max_segments - n);
    }
    return n;
}

void Image::update(std::span<const uint8_t> bytes) {
    Segment runs[max_segments];
    const size_t n = segments(bytes, runs);
    for (size_t i = 0; i < n; i++) {
        MD5_Update(runs[i].ctx, runs[i].data, runs[i].size);
    }
}

void Image::end(Tails &tails) {
    ended_ = true;
    uint8_t whole_digest[16];
    // Finalised on a copy, because whole_ must stay open to start the padding chain below.
    md5_context last = whole_;
    MD5_Final(whole_digest, &last);

    Tail padding{whole_, 0x00, {}, 0};
    for (Method &m : methods_) {
        if (!m.on) {
            continue;
        }
        const bool whole = zelvo_whole_image(m.rule);
        // m.fed stays 0 for whole-image methods, which have no window segments to count.
        const uint64_t fed = whole ? size_ : m.fed;
        if (!zelvo_applies(m.rule, fed)) {
            m.on = false;
            continue;
        }
        const uint64_t stream = zelvo_stream_size(m.rule, fed);
        if (fed == stream) {
            if (whole) {
                std::memcpy(m.digest, whole_digest, sizeof m.digest);
            } else {
                MD5_Final(m.digest, &m.ctx);
            }
            continue;
        }
        // Counted before any tail is handed over: its stop carries the address of this count, and
        // done() waits for zero.
        pending_++;
        const Tail::Stop stop{stream, {m.digest, &pending_}};
        if (whole) {
            // Every whole-image method pads with zeros, so one chain serves them
            // all: the longer padding goes on from where the shorter one stops.
            static_assert(zelvo_snes_rule.fill == 0x00 && zelvo_genesis_rule.fill == 0x00);
            padding.stops[padding.stop_count++] = stop;  // at most SNES and Genesis
        } else {
            tails.add(Tail{m.ctx, m.rule.fill, {stop, {}}, 1});
        }
    }
    if (padding.stop_count != 0) {
        // The chain runs forward, so the shorter stream must come first: stops at 2048 and 1024
        // are swapped.
        if (padding.stop_count == 2 && padding.stops[1].at < padding.stops[0].at) {
            std::swap(padding.stops[0], padding.stops[1]);
        }
        tails.add(padding);
    }
}

Lines Image::lines() const {
    Lines out;
    for (const Method &m : methods_) {
        if (m.on) {
            Line &line = out.line[out.count++];
            line.label = m.rule.label;
            std::memcpy(line.digest.data(), m.digest, sizeof m.digest);
            to_hex(m.digest, line.hex.data());
        }
    }
    return out;
}

uint64_t planned_work(std::string_view name, uint64_t size) {
    if (size == 0) {
        return 0;
    }
    // Whole-image streams share one chain, so the longest counts once, while windowed streams add
    // up. For 1000 bytes, whole streams of 1024 and 2048 and a windowed one of 1024 give 2048 +
    // 1024 = 3072.
    uint64_t whole = size;
    uint64_t windows = 0;
    for (const zelvo_rule *rule : zelvo_rules) {
        if (rule->exts == nullptr || !zelvo_selects(name, rule->exts)) {
            continue;
        }
        const uint64_t window = zelvo_window_size(*rule, size);
        if (zelvo_whole_image(*rule)) {
            whole = std::max(whole, zelvo_stream_size(*rule, window));
        } else if (zelvo_applies(*rule, window)) {
            windows += zelvo_stream_size(*rule, window);
        }
    }
    return whole + windows;
}

}  // namespace zelvo::engine
