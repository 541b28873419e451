// Each method's rule, stated once: the names that select it, the window of
// the image it digests, and the fill it pads that window with. zelvohash's
// hashers and the engine both take their streams from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

constexpr uint32_t zelvo_djb2(const char *bytes, uint64_t length) {
    uint32_t h = 5381;
    for (uint64_t i = 0; i < length; i++) {
        h = h * 33 + static_cast<unsigned char>(bytes[i]);
    }
    return h;
}

namespace zelvo_methods_detail {

constexpr uint32_t ext(std::string_view text) { return zelvo_djb2(text.data(), text.size()); }

template <size_t N>
constexpr bool table_is(const uint32_t (&table)[N], std::initializer_list<uint32_t> values) {
    if (values.size() + 1 != N || table[N - 1] != 0) {
        return false;
    }
    size_t i = 0;
    for (const uint32_t v : values) {
        if (table[i++] != v) {
            return false;
        }
    }
    return true;
}

}  // namespace zelvo_methods_detail

// Zero-terminated djb2 values of the extensions that select a method. Only
// the values reach the binary; the checks below pin each to its known value,
// so a typo in a name cannot slip through.
inline constexpr uint32_t snes_exts[] = {zelvo_methods_detail::ext("smc"),
                                         zelvo_methods_detail::ext("fig"),
                                         zelvo_methods_detail::ext("sfc"),
                                         zelvo_methods_detail::ext("gd3"),
                                         zelvo_methods_detail::ext("gd7"),
                                         zelvo_methods_detail::ext("dx2"),
                                         zelvo_methods_detail::ext("bsx"),
                                         zelvo_methods_detail::ext("swc"),
                                         0};
inline constexpr uint32_t genesis_exts[] = {zelvo_methods_detail::ext("mdx"),
                                            zelvo_methods_detail::ext("md"),
                                            zelvo_methods_detail::ext("smd"),
                                            zelvo_methods_detail::ext("gen"),
                                            zelvo_methods_detail::ext("bin"),
                                            zelvo_methods_detail::ext("cue"),
                                            zelvo_methods_detail::ext("iso"),
                                            zelvo_methods_detail::ext("sms"),
                                            zelvo_methods_detail::ext("gg"),
                                            zelvo_methods_detail::ext("sg"),
                                            0};
inline constexpr uint32_t lynx_exts[] = {zelvo_methods_detail::ext("lnx"), 0};

static_assert(zelvo_methods_detail::table_is(snes_exts,
                                             {0x0B88AA88, 0x0B8872BB, 0x0B88A9A1, 0x0B887623,
                                              0x0B887627, 0x0B886BF3, 0x0B886312, 0x0B88ABD2}));
static_assert(zelvo_methods_detail::table_is(genesis_exts,
                                             {0x0B888FEE, 0x005978B6, 0x0B88AA89, 0x0B88767F,
                                              0x0B8861BE, 0x0B886782, 0x0B8880D0, 0x0B88AA98,
                                              0x005977F3, 0x0059797F}));
static_assert(zelvo_methods_detail::table_is(lynx_exts, {0x0B888CF7}));

// Whether the name selects a method by its extension: the text after the
// last "." anywhere in the name (folders included) is a "|"-separated list of
// candidates, and any one whose djb2 value the table holds selects it.
constexpr bool zelvo_selects(std::string_view name, const uint32_t *table) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    // No substr: its range check would draw in the C++ runtime for its exception.
    std::string_view rest = name;
    rest.remove_prefix(dot + 1);
    for (;;) {
        const size_t bar = rest.find('|');
        const std::string_view candidate(rest.data(),
                                         bar == std::string_view::npos ? rest.size() : bar);
        const uint32_t h = zelvo_djb2(candidate.data(), candidate.size());
        for (const uint32_t *e = table; *e != 0; e++) {
            if (*e == h) {
                return true;
            }
        }
        if (bar == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(bar + 1);
    }
}

// One method's stream: the window [offset, offset + max_size) of the image
// (max_size 0: up to its end), then `fill` bytes up to pad_to stream bytes
// when the window is shorter. An empty window gives no line, except for the
// NES method, whose header alone makes it apply. Every user applies a rule
// through the helpers below, so that the program, the engine and the
// scanner's plan cannot come to disagree.
struct zelvo_rule {
    const char *label;
    const uint32_t *exts;  // the names that select it; null: tried for every image
    uint64_t offset;
    uint64_t max_size;
    uint64_t pad_to;
    uint8_t fill;
    bool applies_empty = false;  // a line even for an empty window
};

// How many bytes of an image of `size` bytes the rule's window holds.
constexpr uint64_t zelvo_window_size(const zelvo_rule &rule, uint64_t size) {
    const uint64_t rest = rule.offset < size ? size - rule.offset : 0;
    return rule.max_size != 0 && rule.max_size < rest ? rule.max_size : rest;
}

// Whether a window of that many bytes gives a line.
constexpr bool zelvo_applies(const zelvo_rule &rule, uint64_t window) {
    return window != 0 || rule.applies_empty;
}

// The bytes of the stream: the window, then fill up to pad_to.
constexpr uint64_t zelvo_stream_size(const zelvo_rule &rule, uint64_t window) {
    return window < rule.pad_to ? rule.pad_to : window;
}

// Whether the window is the whole image, so that one chain serves it.
constexpr bool zelvo_whole_image(const zelvo_rule &rule) {
    return rule.offset == 0 && rule.max_size == 0;
}

inline constexpr uint64_t zelvo_snes_size = 0x800000;
inline constexpr uint64_t zelvo_genesis_size = 0x600000;
inline constexpr uint64_t zelvo_bank_size = 16384;
inline constexpr size_t zelvo_nes_header_size = 16;

// Short images are padded so that a trimmed dump and a padded one hash alike.
inline constexpr zelvo_rule zelvo_snes_rule = {"SNES", snes_exts, 0, 0, zelvo_snes_size, 0x00};
inline constexpr zelvo_rule zelvo_genesis_rule = {"Genesis", genesis_exts,       0,
                                                  0,         zelvo_genesis_size, 0x00};
// The 512 bytes behind the 64-byte Lynx header; never padded.
inline constexpr zelvo_rule zelvo_lynx_rule = {"Lynx", lynx_exts, 64, 512, 0, 0x00};
// Window and length come from the image's iNES header (zelvo_nes_rule_for);
// 0xFF is what an erased ROM reads.
// Its header alone makes it apply, even to an image that ends there.
inline constexpr zelvo_rule zelvo_nes_rule = {"NES", nullptr, 0, 0, 0, 0xff, true};
inline constexpr zelvo_rule zelvo_plain_rule = {"plain MD5", nullptr, 0, 0, 0, 0x00};

// Every method in the order of its lines: those selected by name first, then
// those tried for every image.
inline constexpr const zelvo_rule *zelvo_rules[] = {
    &zelvo_snes_rule, &zelvo_genesis_rule, &zelvo_lynx_rule, &zelvo_nes_rule, &zelvo_plain_rule};
inline constexpr size_t zelvo_method_count = std::size(zelvo_rules);

constexpr uint32_t zelvo_next_power_of_2(uint32_t v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return v + 1;
}

// The NES stream of an image whose first 16 bytes are `header`, into *rule;
// false when they are no iNES header. The PRG ROM follows the header (and a
// 16-byte gap when the trainer bit is set), normalised to whole 16 KiB banks.
// Zero banks (an exact mapper with byte 4 = 0) leave max_size and pad_to 0:
// the rest of the image, no fill.
constexpr bool zelvo_nes_rule_for(const uint8_t *header, zelvo_rule *rule) {
    if (header[0] != 'N' || header[1] != 'E' || header[2] != 'S' || header[3] != 0x1a) {
        return false;
    }
    const uint32_t rounded = header[4] != 0 ? zelvo_next_power_of_2(header[4]) : 256;
    const uint32_t mapper = (header[7] & 0xf0u) | (header[6] >> 4u);
    // These mappers' boards carry PRG sizes that are no power of two.
    const bool exact = mapper == 53 || mapper == 198 || mapper == 228;
    const uint64_t length = uint64_t{exact ? header[4] : rounded} * zelvo_bank_size;
    *rule = zelvo_nes_rule;
    rule->offset = (header[6] & 0x04) != 0 ? 32 : 16;
    rule->max_size = length;
    rule->pad_to = length;
    return true;
}
