// SHA-1 and SHA-256 by libcrypto, streamed, for the catalogues that list
// them beside or instead of an MD5.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX, kept out of every includer

namespace zelvo::scan::sums {

// Throws std::bad_alloc when libcrypto has no memory for it, and
// std::runtime_error when it cannot compute the digest at all (a provider
// configured without it).
template <size_t Size>
class Sha {
  public:
    Sha();
    ~Sha();
    Sha(Sha &&other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    Sha &operator=(Sha &&other) noexcept;
    Sha(const Sha &) = delete;
    Sha &operator=(const Sha &) = delete;

    void update(std::span<const uint8_t> bytes);
    // The digest of everything fed since the start, which starts again.
    std::array<uint8_t, Size> finish();

  private:
    evp_md_ctx_st *ctx_;
};

extern template class Sha<20>;
extern template class Sha<32>;
using Sha1 = Sha<20>;
using Sha256 = Sha<32>;

}  // namespace zelvo::scan::sums
