// A ClrMamePro DAT: top-level blocks `word ( ... )` holding `key value`
// pairs and blocks of their own, a value a bare word or a quoted string.
// The clrmamepro block is the header; game, machine and resource blocks are
// games, their rom blocks the rows; every other block is passed over whole.
// A rom means what the same attributes mean to the XML reader.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "scan/catalogue/forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::forms {

namespace {

// Real DATs nest three deep (a game's rom); without a bound, a file of
// nothing but '(' grows the stack for as long as it goes on.
constexpr size_t max_depth = 64;
constexpr std::string_view max_depth_text = "64";

bool is_space(uint8_t b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\v';
}

class CmpDat final : public FormReader {
  public:
    CmpDat(Catalogues &into, uint32_t dat, std::string label)
        : into_(into), dat_(dat), label_(std::move(label)) {
        frames_.reserve(max_depth);
    }

    // One byte at a time, holding only the token being read and the blocks
    // open, so that the pieces the bytes come in change nothing.
    bool feed(std::span<const uint8_t> bytes) override {
        for (const uint8_t b : bytes) {
            if (!error_.empty() || !step(b)) {
                return false;
            }
        }
        return error_.empty();
    }

    bool finish() override {
        if (!error_.empty()) {
            return false;
        }
        if (lex_ == Lex::word && !token(false)) {
            return false;
        }
        if (lex_ == Lex::string || lex_ == Lex::escape) {
            return fail_at(text_at_, std::string(unclosed_string));
        }
        if (has_key_ && frames_.empty()) {
            return fail_at(key_at_, quoted(key_) + " is not followed by '('");
        }
        if (!frames_.empty()) {
            // The innermost: where the end cut in.
            return fail_at(frames_.back().at,
                           "a " + quoted(frames_.back().word) + " block is never closed");
        }
        name_header(into_.dats[dat_], std::move(name_), std::move(description_),
                    std::move(version_));
        return true;
    }

    const std::string &error() const override { return error_; }

    Place at() const override { return {line_, column_}; }

  private:
    static constexpr std::string_view unclosed_string = "a string with no closing '\"'";

    enum class Lex { between, word, string, escape };
    enum class Kind { header, game, rom, other };
    struct Frame {
        Kind kind;
        Place at;          // of its word
        std::string word;  // for messages
    };

    Catalogues &into_;
    uint32_t dat_;
    std::string label_;
    std::string error_;
    uint64_t line_ = 1, column_ = 1;  // of the next character
    Lex lex_ = Lex::between;
    std::string text_;  // the word or string being read
    Place text_at_;
    bool has_key_ = false;  // a word waits for its value or its '('
    std::string key_;
    Place key_at_;
    std::vector<Frame> frames_;
    CatalogueRom rom_;  // the rom block open, if one is
    bool nodump_ = false;
    std::string name_, description_, version_;

    bool fail_at(Place where, const std::string &message) {
        if (error_.empty()) {
            error_ = place(label_, where) + message;
        }
        return false;
    }

    bool append(uint8_t b) {
        if (text_.size() >= max_token) {
            return fail_at(text_at_, "a word or string longer than " + std::string(max_token_text));
        }
        text_ += static_cast<char>(b);
        return true;
    }

    bool step(uint8_t b) {
        const Place here{line_, column_};
        if (b == '\n') {
            line_++;
            column_ = 1;
        } else if ((b & 0xC0) != 0x80) {
            column_++;  // a character's first byte: columns count characters, as expat's do
        }
        switch (lex_) {
            case Lex::word:
                if (!is_space(b) && b != '(' && b != ')' && b != '"') {
                    return append(b);
                }
                lex_ = Lex::between;
                if (!token(false)) {
                    return false;
                }
                break;  // the byte that ended the word is one of its own
            case Lex::string:
                if (b == '"') {
                    lex_ = Lex::between;
                    return token(true);
                }
                if (b == '\\') {
                    lex_ = Lex::escape;
                    return true;
                }
                // Real DATs' strings fit on a line: one left open is caught
                // where it is, not a whole file later.
                return b == '\n' ? fail_at(text_at_, std::string(unclosed_string)) : append(b);
            case Lex::escape:
                lex_ = Lex::string;
                if (b == '\n') {
                    return fail_at(text_at_, std::string(unclosed_string));
                }
                // A backslash before anything else is most likely a folder's
                // separator in a rom's name, and is kept.
                if (b != '"' && b != '\\' && !append('\\')) {
                    return false;
                }
                return append(b);
            case Lex::between:
                break;
        }
        if (is_space(b)) {
            return true;
        }
        if (b == '(') {
            return open(here);
        }
        if (b == ')') {
            return close(here);
        }
        text_.clear();
        text_at_ = here;
        if (b == '"') {
            lex_ = Lex::string;
            return true;
        }
        lex_ = Lex::word;
        return append(b);
    }

    // A word or string read whole: a block's word, a key, or a key's value.
    bool token(bool string) {
        if (frames_.empty()) {
            if (has_key_) {
                return fail_at(key_at_, quoted(key_) + " is not followed by '('");
            }
            if (string) {
                return fail_at(text_at_, "a block begins with a word, not a string");
            }
        } else if (has_key_) {
            has_key_ = false;
            return value();
        } else if (string) {
            return fail_at(text_at_, "a key is a word, not a string");
        }
        has_key_ = true;
        key_ = std::move(text_);
        key_at_ = text_at_;
        text_.clear();
        return true;
    }

    bool open(Place here) {
        if (!has_key_) {
            return fail_at(here, "a '(' with no word before it");
        }
        has_key_ = false;
        if (frames_.size() == max_depth) {
            return fail_at(key_at_,
                           "blocks nested more than " + std::string(max_depth_text) + " deep");
        }
        Kind kind = Kind::other;
        if (frames_.empty()) {
            kind = key_ == "clrmamepro"                                        ? Kind::header
                   : key_ == "game" || key_ == "machine" || key_ == "resource" ? Kind::game
                                                                               : Kind::other;
        } else if (frames_.back().kind == Kind::game && key_ == "rom") {
            kind = Kind::rom;
        }
        if (kind == Kind::game) {
            into_.games.push_back({{}, {}, dat_, static_cast<uint32_t>(into_.roms.size()), 0});
            into_.dats[dat_].game_count++;
        } else if (kind == Kind::rom) {
            rom_ = CatalogueRom{};
            nodump_ = false;
        }
        frames_.push_back({kind, key_at_, std::move(key_)});
        key_.clear();
        return true;
    }

    bool close(Place here) {
        if (has_key_) {
            return fail_at(key_at_, quoted(key_) + (frames_.empty() ? " is not followed by '('"
                                                                    : " has no value"));
        }
        if (frames_.empty()) {
            return fail_at(here, "a ')' that closes no block");
        }
        const Frame frame = std::move(frames_.back());
        frames_.pop_back();
        switch (frame.kind) {
            case Kind::game:
                return end_game(frame);
            case Kind::rom:
                return end_rom(frame);
            case Kind::header:
            case Kind::other:
                break;
        }
        return true;
    }

    bool value() {
        const std::string_view key = key_;
        std::string &v = text_;
        switch (frames_.back().kind) {
            case Kind::header:
                if (key == "name") {
                    name_ = std::move(v);
                } else if (key == "description") {
                    description_ = std::move(v);
                } else if (key == "version") {
                    version_ = std::move(v);
                } else if (key == "header") {
                    into_.dats[dat_].header_rules = std::string(base_name(v));
                }
                break;
            case Kind::game:
                if (key == "name") {
                    into_.games.back().name = std::move(v);
                } else if (key == "description") {
                    into_.games.back().description = std::move(v);
                }
                break;
            case Kind::rom:
                return rom_value(key, v);
            case Kind::other:
                break;
        }
        return true;
    }

    // As in an XML DAT, a value left empty is one not given.
    bool rom_value(std::string_view key, std::string &v) {
        if (key == "name") {
            rom_.name = std::move(v);
        } else if (v.empty()) {
            return true;
        } else if (std::string why = rom_field(rom_, key, v); !why.empty()) {
            return fail_at(text_at_, why);
        } else if (key == "status" || key == "flags") {
            // Older DATs say `flags nodump` for the newer `status nodump`.
            nodump_ = nodump_ || v == "nodump";
        }
        return true;
    }

    bool end_game(const Frame &frame) {
        CatalogueGame &game = into_.games.back();
        if (game.name.empty()) {
            return fail_at(frame.at, "a " + quoted(frame.word) + " block has no name");
        }
        // A machine made of devices and disks alone has nothing here to find.
        if (game.rom_count == 0) {
            into_.games.pop_back();
            into_.dats[dat_].game_count--;
        }
        return true;
    }

    bool end_rom(const Frame &frame) {
        if (rom_.name.empty()) {
            return fail_at(frame.at, "a " + quoted(frame.word) + " block has no name");
        }
        // A rom known to have no good dump names no bytes to look for.
        add_rom(into_, dat_, std::exchange(rom_, CatalogueRom{}), nodump_);
        return true;
    }
};

}  // namespace

std::unique_ptr<FormReader> read_clrmamepro(Catalogues &into, uint32_t dat, std::string label) {
    return std::make_unique<CmpDat>(into, dat, std::move(label));
}

}  // namespace zelvo::scan::forms
