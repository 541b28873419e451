// Fuzzer-chosen bytes read as an archive of a fuzzer-chosen kind: the reader
// must neither crash, loop nor grow, and must keep its calls to the sink in
// order, whatever the bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/archive.hpp"

namespace {

using zelvo::archive::ArchiveKind;

constexpr std::array kinds = {ArchiveKind::zip,    ArchiveKind::sevenzip, ArchiveKind::tar,
                              ArchiveKind::tar_gz, ArchiveKind::gz,       ArchiveKind::tar_xz,
                              ArchiveKind::tar_bz2};

// Aborts on a call out of order: begin, data, then end or damaged.
class Checker : public zelvo::archive::MemberSink {
  public:
    bool begin(std::string_view /*name*/, std::optional<uint64_t> size) override {
        expect(!open_);
        open_ = true;
        size_ = size;
        count_ = 0;
        return true;
    }
    void data(std::span<const uint8_t> bytes) override {
        expect(open_ && !bytes.empty());
        count_ += bytes.size();
    }
    void end() override {
        expect(open_ && (!size_ || *size_ == count_));
        open_ = false;
    }
    void damaged(std::string_view /*name*/, std::string message) override {
        expect(open_ && !message.empty());
        open_ = false;
    }
    bool open() const { return open_; }

  private:
    static void expect(bool held) {
        if (!held) {
            abort();
        }
    }
    bool open_ = false;
    std::optional<uint64_t> size_;
    uint64_t count_ = 0;
};

int scratch() {
    static const int fd = memfd_create("archive", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int fd = scratch();
    const ArchiveKind kind = kinds[data[0] % kinds.size()];
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        abort();
    }
    Checker sink;
    (void)zelvo::archive::read_archive(fd, "fuzzed.bin.gz", kind, sink);
    if (sink.open()) {
        abort();
    }
    return 0;
}
