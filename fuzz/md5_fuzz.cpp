// Fuzzer-chosen messages fed in fuzzer-chosen splits must digest as OpenSSL does.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "core/md5.hpp"
#include "model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<size_t> pieces(input.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t &piece : pieces) {
        // Up to 300 bytes, so a piece can be empty, stay inside one 64-byte MD5 block or span
        // several.
        piece = input.ConsumeIntegralInRange<size_t>(0, 300);
    }
    const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();

    md5_context ctx;
    MD5_Init(&ctx);
    size_t at = 0;
    for (const size_t piece : pieces) {
        // Cut to what is left, so that at never passes the message's end and the subtraction
        // cannot wrap. With 400 bytes, pieces of 300, 300 and 50 become 300, 100 and 0.
        const size_t n = piece < message.size() - at ? piece : message.size() - at;
        MD5_Update(&ctx, message.data() + at, n);
        at += n;
    }
    MD5_Update(&ctx, message.data() + at, message.size() - at);
    uint8_t digest[16];
    MD5_Final(digest, &ctx);

    model::Md5 oracle;
    oracle.update(message);
    if (model::hex(digest) != oracle.hex()) {
        __builtin_trap();
    }
    return 0;
}
