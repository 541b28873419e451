#include "scan/organise/place.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "engine/crc32.hpp"
#include "engine/file.hpp"

namespace zelvo::scan {

RomCheck::RomCheck(const CatalogueRom &rom, uint64_t skip) : rom_(rom), skip_(skip) {
    if (rom.listed) {
        return;
    }
    md5_ = rom.md5.has_value();
    crc_ = rom.crc.has_value();
    if (md5_) {
        MD5_Init(&md5_ctx_);
    }
    if (rom.sha1) {
        sha1_.emplace();
    }
    if (rom.sha256) {
        sha256_.emplace();
    }
}

void RomCheck::bytes(std::span<const uint8_t> bytes) {
    bytes = past_header(bytes, at_, skip_);
    if (bytes.empty()) {
        return;
    }
    if (md5_) {
        MD5_Update(&md5_ctx_, bytes.data(), bytes.size());
    }
    if (crc_) {
        crc32_ = engine::crc32_update(crc32_, bytes);
    }
    if (sha1_) {
        sha1_->update(bytes);
    }
    if (sha256_) {
        sha256_->update(bytes);
    }
}

const char *RomCheck::differs() {
    // Bytes short of the header are as wrong as any other size.
    const uint64_t size = at_ > skip_ ? at_ - skip_ : 0;
    if (at_ < skip_ || (rom_.size && *rom_.size != size)) {
        return "size";
    }
    if (md5_) {
        std::array<uint8_t, 16> md5{};
        MD5_Final(md5.data(), &md5_ctx_);
        if (md5 != *rom_.md5) {
            return "md5";
        }
    }
    if (crc_ && crc32_ != *rom_.crc) {
        return "crc";
    }
    if (sha1_ && sha1_->finish() != *rom_.sha1) {
        return "sha1";
    }
    if (sha256_ && sha256_->finish() != *rom_.sha256) {
        return "sha256";
    }
    return nullptr;
}

namespace {

// Reads the file open on `fd` from its start to its end through `check`:
// 0, or an errno value.
int check_whole(int fd, RomCheck &check, std::span<uint8_t> buffer) {
    for (off_t at = 0;;) {
        const ssize_t n = core::pread_full(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        check.bytes(buffer.first(static_cast<size_t>(n)));
        at += n;
    }
}

}  // namespace

Looked look_at(const std::string &path, const CatalogueRom &rom, uint64_t skip,
               std::span<uint8_t> buffer) {
    Looked l;
    // A link is never followed: what the set holds is a file of its own,
    // and a link there may lead anywhere. Nor is a FIFO or device opened.
    const core::Fd fd(zelvo_open_regular(AT_FDCWD, path.c_str(), false, &l.st));
    if (fd.get() == zelvo_not_regular) {
        l.found = AtTarget::other;
        l.why = "is no regular file";
        return l;
    }
    if (!fd) {
        if (errno == ENOENT) {
            return l;
        }
        l.found = AtTarget::unreadable;
        l.why = engine::error_text(errno);
        return l;
    }
    RomCheck check(rom, skip);
    if (const int error = check_whole(fd.get(), check, buffer); error != 0) {
        l.found = AtTarget::unreadable;
        l.why = engine::error_text(error);
        return l;
    }
    const char *differs = check.differs();
    l.found = differs == nullptr ? AtTarget::right : AtTarget::other;
    if (differs != nullptr) {
        l.why = std::string("holds another file (its ") + differs + " differs)";
    }
    return l;
}

Written::Written(const std::string &folder, const std::string &base, uint64_t drop) : drop_(drop) {
    // The temporary's name only tells whose it is: a long name is cut so
    // that its marks still fit in a file name.
    error_ = file_.open(folder, base.substr(0, 200), "organise", true);
}

void Written::bytes(std::span<const uint8_t> bytes) {
    bytes = past_header(bytes, at_, drop_);
    if (error_ == 0 && !bytes.empty()) {
        error_ = file_.write({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
    }
}

std::string Written::finish(const std::string &path, RomCheck &check, std::span<uint8_t> buffer) {
    int error = error_;
    if (error == 0) {
        error = file_.sync(created_mode());
    }
    // What the file system gives back, not what was handed to it, is what
    // the set will hold.
    if (error == 0) {
        error = check_whole(file_.fd(), check, buffer);
    }
    if (error == 0) {
        if (const char *differs = check.differs(); differs != nullptr) {
            return std::string("written, its ") + differs +
                   " differs from the catalogue's: the source changed since the scan, or "
                   "was misread";
        }
        error = file_.rename_new(path);
    }
    if (error == EEXIST) {
        return name_taken;
    }
    return error != 0 ? engine::error_text(error) : std::string();
}

}  // namespace zelvo::scan
