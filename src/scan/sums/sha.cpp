/*
 * Wraps one libcrypto digest context per Sha object: the constructor starts it, update feeds it,
 * and finish takes the digest and starts it anew for the next message. The size of the digest
 * picks the algorithm at compile time.
 */
#include "scan/sums/sha.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelvo::scan::sums {

namespace {

template <size_t Size>
const EVP_MD *algorithm();
template <>
const EVP_MD *algorithm<20>() {
    return EVP_sha1();
}
template <>
const EVP_MD *algorithm<32>() {
    return EVP_sha256();
}

template <size_t Size>
constexpr const char *algorithm_name = Size == 20 ? "SHA-1" : "SHA-256";

template <size_t Size>
[[noreturn]] void refused() {
    throw std::runtime_error(std::string("libcrypto cannot compute ") + algorithm_name<Size>);
}

}  // namespace

template <size_t Size>
Sha<Size>::Sha() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) {
        throw std::bad_alloc();
    }
    if (EVP_DigestInit_ex(ctx_, algorithm<Size>(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        EVP_MD_CTX_free(ctx_);
        refused<Size>();
    }
}

template <size_t Size>
Sha<Size>::~Sha() {
    EVP_MD_CTX_free(ctx_);
}

// Swaps, so the old context is freed when `other` is destroyed.
template <size_t Size>
Sha<Size> &Sha<Size>::operator=(Sha &&other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

template <size_t Size>
void Sha<Size>::update(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
        refused<Size>();
    }
}

template <size_t Size>
std::array<uint8_t, Size> Sha<Size>::finish() {
    std::array<uint8_t, Size> digest{};
    unsigned int length = 0;
    // The context cannot take more data once finalised, so it is initialised again before the
    // digest is returned.
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != Size ||
        EVP_DigestInit_ex(ctx_, algorithm<Size>(), nullptr) != 1) {
        refused<Size>();
    }
    return digest;
}

template class Sha<20>;
template class Sha<32>;

}  // namespace zelvo::scan::sums
