// Catalogues read on a thread of their own while the walk and the hashing
// start: a DAT of 60,000 roms takes as long to read as a thousand images
// take to hash. Until it is read, each image takes the sums that cost
// little in the same read (CRC-32, and the MD5 and CRC-32 of what follows
// any header), and a SHA once some rom read so far gives one; an image
// that lacks a SHA a rom of its size gives is hashed again, as a file read
// after the catalogues would have been.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scan/catalogue/dat.hpp"
#include "scan/pool/job.hpp"
#include "scan/sums/sums.hpp"

namespace zelvo::scan {

// A catalogue that cannot be used: the run ends with why, nothing printed.
struct CatalogueUnusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CatalogueLoad {
  public:
    // Reads the catalogues at `paths` into `into`, whose header rule files
    // are loaded already, and indexes them. Both must outlive it.
    CatalogueLoad(Catalogues &into, const std::vector<std::string> &paths);
    ~CatalogueLoad();
    CatalogueLoad(const CatalogueLoad &) = delete;
    CatalogueLoad &operator=(const CatalogueLoad &) = delete;

    // True once the catalogues are read and indexed.
    const std::atomic<bool> &known() const { return known_; }
    // Waits for the reading: empty, or why a catalogue cannot be used. What
    // else ended it (memory) is thrown.
    const std::string &wait();

    // The catalogues' answer once they are known, a provisional one before.
    sums::Wanted sums_for(std::string_view name, std::optional<uint64_t> size) const;
    // After wait: whether an image hashed with provisional sums lacks one
    // its catalogues ask.
    bool again(const Outcome &o) const;

  private:
    Catalogues &catalogues_;
    // Every rule file loaded, in the order the catalogues index them, so
    // that a provisional cut's source means what a final one's does.
    std::vector<const sums::RuleSet *> rules_;
    std::atomic<bool> known_{false};
    Catalogues::ShasSeen shas_;
    std::string error_;
    std::exception_ptr thrown_;
    std::thread thread_;
};

}  // namespace zelvo::scan
