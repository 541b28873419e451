// This program's own lines: each file named is a game of one rom, each
// archive a game of its members; a name's several lines (a NES image's NES
// and plain MD5) are ways to find one rom.
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scan/catalogue/forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::forms {

namespace {

// feed() cuts the bytes into lines in line_, take() gathers each line's claim into games_, and
// finish() moves the gathered games into into_. Nothing is written to into_ before finish(), so a
// line that is refused leaves the catalogues as they were.
class ListCatalogue final : public FormReader {
  public:
    ListCatalogue(Catalogues &into, uint32_t dat, std::string label)
        : into_(into), dat_(dat), label_(std::move(label)) {}

    bool feed(std::span<const uint8_t> bytes) override {
        for (const uint8_t b : bytes) {
            if (b != '\n') {
                // A line of exactly max_line bytes still fits. The next byte sets too_long_ and is
                // dropped, so line_ never grows past the limit.
                if (line_.size() < LineReader::max_line) {
                    line_ += static_cast<char>(b);
                    continue;
                }
                too_long_ = true;
                // A claim this long is refused at its end, which may never
                // come; a comment is no claim, however long.
                if (!line_.starts_with('#')) {
                    // With too_long_ set, take() refuses the cut line and sets error_, so the
                    // reading stops here in the middle of the line.
                    return take();
                }
                continue;
            }
            if (!take()) {
                return false;
            }
            line_.clear();
            too_long_ = false;
        }
        return true;
    }

    // The games wait for the end, as a game's lines need not stand together.
    bool finish() override {
        // A last line with no newline is still a line. Where the bytes ended in a newline, line_
        // is empty and nothing more is taken or counted.
        if ((!line_.empty() || too_long_) && !take()) {
            return false;
        }
        Catalogue &d = into_.dats[dat_];
        for (Game &game : games_) {
            // The first rom's index is the size of roms before any of this game's are added: with
            // 10 roms there already, a game of 3 holds indices 10 to 12.
            into_.games.push_back({std::move(game.name),
                                   {},
                                   dat_,
                                   static_cast<uint32_t>(into_.roms.size()),
                                   static_cast<uint32_t>(game.roms.size())});
            d.game_count++;
            for (Rom &rom : game.roms) {
                // The keys name the rom by the index that the push_back below will give it, so
                // nothing else may be added to roms in between.
                const auto id = static_cast<uint32_t>(into_.roms.size());
                for (const auto &[kind, hash] : rom.keys) {
                    CatalogueKey key;
                    key.kind = kind;
                    key.hash = hash;
                    key.rom = id;
                    into_.add_key(key);
                }
                CatalogueRom r;
                r.name = std::move(rom.name);
                r.game = static_cast<uint32_t>(into_.games.size() - 1);
                r.matchable = true;
                // The matcher takes a listed rom on any one of its keys, without comparing its
                // other sums.
                r.listed = true;
                // Two plain MD5 lines for one rom both become keys, but only the later one stays
                // in md5.
                for (const auto &[kind, hash] : rom.keys) {
                    if (kind == plain_kind()) {
                        r.md5 = hash;
                    }
                }
                into_.roms.push_back(std::move(r));
            }
        }
        return true;
    }

    const std::string &error() const override { return error_; }

    // number_ counts lines already taken, so the line being read is one further.
    Place at() const override { return {number_ + 1, 1}; }

  private:
    struct Rom {
        std::string name;
        std::vector<std::pair<uint8_t, std::array<uint8_t, 16>>> keys;
    };
    struct Game {
        std::string name;
        std::vector<Rom> roms;
        // Holds indices into roms, which stay right when the vector grows and moves its elements.
        std::unordered_map<std::string, size_t> by_name;
    };
    Catalogues &into_;
    uint32_t dat_;
    std::string label_;
    std::string error_;
    std::vector<Game> games_;
    std::unordered_map<std::string, size_t> by_name_;
    std::string line_;
    uint64_t number_ = 0;  // of the lines taken
    bool too_long_ = false;

    bool take() {
        // Blank lines and comments count too, so that the number in an error is the line's own in
        // the list.
        number_++;
        std::string_view text = line_;
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        // As lists are checked: blank lines and # comments are no claims.
        if (text.empty() || text.starts_with('#')) {
            return true;
        }
        std::optional<Claim> claim = read_claim(text);
        // A line cut at the limit could still read as a claim, with a shortened name, so too_long_
        // refuses it whatever read_claim says.
        if (too_long_ || !claim) {
            error_ = place(label_, {number_, 1}) + "not a line of HASH<TAB>LABEL<TAB>NAME";
            return false;
        }
        std::string game_name;
        std::string rom_name;
        if (claim->member) {
            game_name = std::move(claim->path);
            rom_name = std::move(*claim->member);
        } else {
            // The base name must be taken before the path is moved away. A loose file "a/b.nes"
            // becomes the game "a/b.nes" with the one rom "b.nes".
            rom_name = std::string(base_name(claim->path));
            game_name = std::move(claim->path);
        }
        // The size before the push is the new game's index; for a name seen before, try_emplace
        // ignores it and gives the old index. The key is a copy, so game_name can still be moved
        // below.
        auto [g, fresh_game] = by_name_.try_emplace(game_name, games_.size());
        if (fresh_game) {
            games_.push_back({std::move(game_name), {}, {}});
        }
        Game &game = games_[g->second];
        auto [r, fresh_rom] = game.by_name.try_emplace(rom_name, game.roms.size());
        if (fresh_rom) {
            game.roms.push_back({std::move(rom_name), {}});
        }
        game.roms[r->second].keys.emplace_back(static_cast<uint8_t>(claim->method), claim->digest);
        return true;
    }
};

}  // namespace

std::unique_ptr<FormReader> read_list(Catalogues &into, uint32_t dat, std::string label) {
    return std::make_unique<ListCatalogue>(into, dat, std::move(label));
}

}  // namespace zelvo::scan::forms
