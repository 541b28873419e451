// A Logiqx datafile, streamed through expat: the header's name, description
// and version, and each <game> or <machine> with its <rom> rows.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "scan/catalogue/forms.hpp"
#include "scan/lists/listfmt.hpp"

namespace zelvo::scan::forms {

namespace {

// Expat 2.6, and distributions' 2.5 with that change carried back under the
// old version number, may leave an unfinished token unscanned until enough
// has come after it. The bound on tokens does that job here, and needs expat
// to have scanned everything it was given to see where the token it holds
// begins. Where expat has no such switch it always scans everything.
template <typename Parser>
void scan_all_given(Parser parser) {
    if constexpr (requires { XML_SetReparseDeferralEnabled(parser, XML_FALSE); }) {
        (void)XML_SetReparseDeferralEnabled(parser, XML_FALSE);
    }
}

class XmlDat final : public FormReader {
  public:
    XmlDat(Catalogues &into, uint32_t dat, std::string label)
        : into_(into), dat_(dat), label_(std::move(label)), parser_(XML_ParserCreate(nullptr)) {
        if (parser_ == nullptr) {
            throw std::bad_alloc();
        }
        scan_all_given(parser_);
        // Expat reads the byte order mark too, and with it UTF-16.
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(
            parser_,
            [](void *user, const XML_Char *name, const XML_Char **atts) {
                static_cast<XmlDat *>(user)->start(name, atts);
            },
            [](void *user, const XML_Char * /*name*/) { static_cast<XmlDat *>(user)->end(); });
        XML_SetCharacterDataHandler(parser_, [](void *user, const XML_Char *s, int len) {
            static_cast<XmlDat *>(user)->characters(s, len);
        });
    }
    ~XmlDat() override { XML_ParserFree(parser_); }
    XmlDat(const XmlDat &) = delete;
    XmlDat &operator=(const XmlDat &) = delete;
    XmlDat(XmlDat &&) = delete;
    XmlDat &operator=(XmlDat &&) = delete;

    bool feed(std::span<const uint8_t> bytes) override { return parse(bytes, false); }

    bool finish() override {
        if (!parse({}, true)) {
            return false;
        }
        name_header(into_.dats[dat_], std::move(name_), std::move(description_),
                    std::move(version_));
        return true;
    }

    const std::string &error() const override { return error_; }

    Place at() const override {
        return {XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_) + 1};
    }

  private:
    Catalogues &into_;
    uint32_t dat_;
    std::string label_;
    std::string error_;
    XML_Parser parser_;
    enum class Field { none, name, description, version, game_description } field_ = Field::none;
    static constexpr std::array<std::string_view, 5> field_elements = {"", "name", "description",
                                                                       "version", "description"};
    std::string text_;
    Place text_at_;     // where the field's element starts
    uint64_t fed_ = 0;  // bytes given to expat
    size_t depth_ = 0;
    size_t header_depth_ = 0;  // 0: not in the header
    size_t game_depth_ = 0;    // 0: not in a game
    std::string name_, description_, version_;

    void fail_at(Place where, const std::string &message) {
        if (error_.empty()) {
            error_ = place(label_, where) + message;
        }
        (void)XML_StopParser(parser_, XML_FALSE);
    }
    void fail(const std::string &message) { fail_at(at(), message); }

    // The bytes of a token that expat holds unfinished: between handlers
    // its position is just past the last thing it made out.
    size_t held() const {
        const XML_Index index = XML_GetCurrentByteIndex(parser_);
        return index < 0 ? 0 : static_cast<size_t>(fed_ - static_cast<uint64_t>(index));
    }

    void start_field(Field f) {
        field_ = f;
        text_.clear();
        text_at_ = at();
    }

    static const char *attribute(const XML_Char **atts, const char *key) {
        for (size_t i = 0; atts[i] != nullptr; i += 2) {
            if (std::strcmp(atts[i], key) == 0) {
                return atts[i + 1];
            }
        }
        return nullptr;
    }

    void start(const char *element, const XML_Char **atts) {
        depth_++;
        const std::string_view e = element;
        if (game_depth_ == 0 && header_depth_ == 0 && e == "header") {
            header_depth_ = depth_;
        } else if (header_depth_ != 0 && depth_ == header_depth_ + 1 && e == "clrmamepro") {
            // The header rule file its images are cut by: a file's name.
            if (const char *rules = attribute(atts, "header"); rules != nullptr && *rules != '\0') {
                into_.dats[dat_].header_rules = std::string(base_name(rules));
            }
        } else if (header_depth_ != 0 && depth_ == header_depth_ + 1) {
            start_field(e == "name"          ? Field::name
                        : e == "description" ? Field::description
                        : e == "version"     ? Field::version
                                             : Field::none);
        } else if (game_depth_ == 0 && header_depth_ == 0 && (e == "game" || e == "machine")) {
            const char *game_name = attribute(atts, "name");
            if (game_name == nullptr || *game_name == '\0') {
                return fail("a <" + std::string(e) + "> has no name");
            }
            game_depth_ = depth_;
            Catalogue &d = into_.dats[dat_];
            into_.games.push_back(
                {game_name, {}, dat_, static_cast<uint32_t>(into_.roms.size()), 0});
            d.game_count++;
        } else if (game_depth_ != 0 && depth_ == game_depth_ + 1 && e == "description") {
            start_field(Field::game_description);
        } else if (game_depth_ != 0 && depth_ == game_depth_ + 1 && e == "rom") {
            rom(atts);
        }
    }

    void rom(const XML_Char **atts) {
        CatalogueRom r;
        const char *rom_name = attribute(atts, "name");
        if (rom_name == nullptr || *rom_name == '\0') {
            return fail("a <rom> has no name");
        }
        r.name = rom_name;
        for (const char *key : {"size", "md5", "crc", "sha1", "sha256"}) {
            // As in every form, a value left empty is one not given.
            if (const char *v = attribute(atts, key); v != nullptr && *v != '\0') {
                if (std::string why = rom_field(r, key, v); !why.empty()) {
                    return fail(why);
                }
            }
        }
        // A rom known to have no good dump names no bytes to look for.
        const char *status = attribute(atts, "status");
        add_rom(into_, dat_, std::move(r), status != nullptr && std::strcmp(status, "nodump") == 0);
    }

    void end() {
        if (field_ != Field::none &&
            depth_ == (field_ == Field::game_description ? game_depth_ + 1 : header_depth_ + 1)) {
            switch (field_) {
                case Field::name:
                    name_ = std::move(text_);
                    break;
                case Field::description:
                    description_ = std::move(text_);
                    break;
                case Field::version:
                    version_ = std::move(text_);
                    break;
                case Field::game_description:
                    into_.games.back().description = std::move(text_);
                    break;
                case Field::none:
                    break;
            }
            text_.clear();
            field_ = Field::none;
        }
        if (depth_ == header_depth_) {
            header_depth_ = 0;
        } else if (depth_ == game_depth_) {
            game_depth_ = 0;
            // A machine made of devices and disks alone has nothing here to find.
            if (into_.games.back().rom_count == 0) {
                into_.games.pop_back();
                into_.dats[dat_].game_count--;
            }
        }
        depth_--;
    }

    void characters(const XML_Char *s, int len) {
        if (field_ == Field::none) {
            return;
        }
        if (text_.size() + static_cast<size_t>(len) > max_token) {
            return fail_at(text_at_, "a <" +
                                         std::string(field_elements[static_cast<size_t>(field_)]) +
                                         "> longer than " + std::string(max_token_text));
        }
        text_.append(s, static_cast<size_t>(len));
    }

    // Expat scans a token it has not finished again with each piece it is
    // given, so without the bound a long one costs the square of its length.
    bool parse(std::span<const uint8_t> bytes, bool last) {
        do {
            // No more than takes what expat holds to the bound: a token past
            // it is caught where it passes it, however the bytes come, and
            // is never scanned again.
            const size_t n = std::min({bytes.size(), chunk_size, max_token - held()});
            const bool final = last && n == bytes.size();
            if (XML_Parse(parser_, reinterpret_cast<const char *>(bytes.data()),
                          static_cast<int>(n), final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                if (error_.empty()) {
                    error_ = place(label_, at()) + XML_ErrorString(XML_GetErrorCode(parser_));
                }
                return false;
            }
            fed_ += n;
            bytes = bytes.subspan(n);
            if (held() >= max_token) {
                fail("a tag or other markup longer than " + std::string(max_token_text));
                return false;
            }
        } while (!bytes.empty());
        return true;
    }
};

}  // namespace

std::unique_ptr<FormReader> read_xml_dat(Catalogues &into, uint32_t dat, std::string label) {
    return std::make_unique<XmlDat>(into, dat, std::move(label));
}

}  // namespace zelvo::scan::forms
