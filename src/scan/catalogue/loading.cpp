/*
 * Reads the catalogues on a background thread while answering which sums an image should take.
 * Until known_ is true, the answers come from rules_ and the flags in shas_; afterwards they come
 * from the catalogues themselves. The thread writes error_ and thrown_, which wait() reads after
 * the join. again() reads the catalogues without checking known_, so it must follow a wait() that
 * returned an empty string.
 */
#include "scan/catalogue/loading.hpp"

#include <algorithm>

namespace zelvo::scan {

CatalogueLoad::CatalogueLoad(Catalogues &into, const std::vector<std::string> &paths)
    : catalogues_(into) {
    into.shas_seen = &shas_;
    for (const auto &set : into.rule_sets) {
        // Copied before the thread starts, so a provisional answer need not touch catalogues that
        // are still changing.
        rules_.push_back(set.get());
    }
    thread_ = std::thread([this, paths] {
        try {
            for (const std::string &dat : paths) {
                error_ = catalogues_.load(dat);
                if (!error_.empty()) {
                    return;
                }
            }
            catalogues_.index();
            catalogues_.shas_seen = nullptr;
            // Stored last, so whoever sees true also sees the finished index. After an error or an
            // exception it stays false.
            known_.store(true);
        } catch (...) {
            thrown_ = std::current_exception();
        }
    });
}

CatalogueLoad::~CatalogueLoad() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

const std::string &CatalogueLoad::wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
    if (thrown_) {
        std::rethrow_exception(thrown_);
    }
    return error_;
}

sums::Wanted CatalogueLoad::sums_for(std::string_view name, std::optional<uint64_t> size) const {
    if (known_.load()) {
        return catalogues_.sums_for(name, size);
    }
    sums::Wanted w;
    w.crc32 = true;
    // A flag read too early as false only costs a second hashing, which again() asks for.
    w.sha1 = w.headerless_sha1 = shas_.sha1.load(std::memory_order_relaxed);
    w.sha256 = w.headerless_sha256 = shas_.sha256.load(std::memory_order_relaxed);
    w.headerless = true;
    w.rules = rules_;
    w.name = name;
    w.size = size;
    w.provisional = true;
    return w;
}

bool CatalogueLoad::again(const Outcome &o) const {
    if (!o.error.empty() || !o.sums || !o.sums->provisional) {
        return false;
    }
    // The image's own size: what a rom must have to be found by it.
    const sums::Wanted w = catalogues_.sums_for(o.in_archive ? o.member : o.path, o.size);
    const auto lacks = [](const sums::Set &s, bool sha1, bool sha256) {
        return (sha1 && !s.sha1) || (sha256 && !s.sha256);
    };
    return lacks(o.sums->whole, w.sha1, w.sha256) ||
           std::any_of(o.sums->cuts.begin(), o.sums->cuts.end(), [&](const sums::Headerless &c) {
               return lacks(c.sums, w.headerless_sha1, w.headerless_sha256);
           });
}

}  // namespace zelvo::scan
