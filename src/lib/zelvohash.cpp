// The C interface over the engine. Nothing here may throw across it: every
// C++ failure becomes a code and a message.
#include "zelvohash.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/tails.hpp"

namespace {

using namespace zelvo::engine;

// Returns the code it was given, so a caller can fill the result and leave in one statement. A
// message longer than the error array is cut to fit, still terminated.
int fail(zelvohash_result *out, int code, const std::string &why) {
    // The count is zeroed so that a result reused after a success shows none of its old lines.
    out->count = 0;
    (void)snprintf(out->error, sizeof out->error, "%s", why.c_str());
    return code;
}

// Digest and hex are copied into the caller's struct, so they outlast the image. The destination's
// size sets each copy's length, so the source must hold at least as many bytes.
void give(const Image &image, zelvohash_result *out) {
    const Lines lines = image.lines();
    out->count = lines.count;
    for (size_t i = 0; i < lines.count; i++) {
        zelvohash_line &line = out->lines[i];
        line.label = lines.line[i].label;
        std::memcpy(line.digest, lines.line[i].digest.data(), sizeof line.digest);
        std::memcpy(line.hex, lines.line[i].hex.data(), sizeof line.hex);
    }
    // Clears the message an earlier failure may have left in the same result.
    out->error[0] = '\0';
}

// An image's whole-image padding and its NES padding share the lanes; a
// padding left alone runs on the scalar digest unless a kernel is forced.
const Kernel *kernel_for_one(std::string &error) { return kernel_from_environment(error); }

// A variable that is set but empty counts as unset: only a non-empty value forces a kernel.
bool kernel_forced() {
    const char *name = std::getenv("ZELVOHASH_KERNEL");
    return name != nullptr && *name != '\0';
}

}  // namespace

struct zelvohash_stream {
    explicit zelvohash_stream(const char *name, const Kernel &kernel)
        : image(name), tails(kernel, kernel_forced()) {}
    // Declared before the tails, so it is built first and destroyed last, and outlives any padding
    // work they hold for it.
    Image image;
    Tails tails;
    // Set once by finish and not reset; update and finish both refuse the stream from then on.
    bool finished = false;
};

extern "C" {

const char *zelvohash_version(void) { return ZELVOHASH_VERSION; }

int zelvohash_hash_file(const char *path, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (path == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no path given");
    }
    try {
        std::string error;
        const Kernel *kernel = kernel_for_one(error);
        if (kernel == nullptr) {
            return fail(out, ZELVOHASH_EKERNEL, error);
        }
        Image image(path);
        Tails tails(*kernel, kernel_forced());
        std::array<uint8_t, 1 << 17> buffer;
        bool regular = false;
        // An empty string means success. Otherwise the text is the reason, and comparing it with
        // file_changed picks the code.
        const std::string why = hash_path(AT_FDCWD, path, true, image, tails, buffer, &regular);
        if (!why.empty()) {
            return fail(out, why == file_changed ? ZELVOHASH_ECHANGED : ZELVOHASH_EIO,
                        std::string(path) + ": " + why);
        }
        // The padding may still be waiting in the lanes, so it must run before the lines are read.
        tails.drain();
        give(image, out);
        return ZELVOHASH_OK;
    } catch (const std::bad_alloc &) {
        return fail(out, ZELVOHASH_ENOMEM, "out of memory");
    }
}

int zelvohash_hash_buffer(const char *name, const void *data, size_t size, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    // Null data passes when the size is 0, which hashes an empty image.
    if (name == nullptr || (data == nullptr && size != 0)) {
        return fail(out, ZELVOHASH_EINVAL, "no name or no data given");
    }
    zelvohash_stream *s = zelvohash_stream_new(name);
    if (s == nullptr) {
        return fail(out, ZELVOHASH_ENOMEM, "out of memory");
    }
    int rc = zelvohash_stream_update(s, data, size);
    // A refused update returns only a code, so the result is filled here; finish fills it itself.
    rc = rc != ZELVOHASH_OK ? fail(out, rc, "cannot feed the image")
                            : zelvohash_stream_finish(s, out);
    zelvohash_stream_free(s);
    return rc;
}

zelvohash_stream *zelvohash_stream_new(const char *name) {
    if (name == nullptr) {
        name = "";
    }
    std::string error;
    const Kernel *kernel = kernel_for_one(error);
    // A kernel that cannot run is reported when the stream finishes.
    return new (std::nothrow) zelvohash_stream(name, kernel != nullptr ? *kernel : scalar_kernel());
}

int zelvohash_stream_update(zelvohash_stream *s, const void *data, size_t size) {
    if (s == nullptr || s->finished || (data == nullptr && size != 0)) {
        return ZELVOHASH_EINVAL;
    }
    // An empty piece, whose pointer may be null, does not reach the image.
    if (size != 0) {
        s->image.update({static_cast<const uint8_t *>(data), size});
    }
    return ZELVOHASH_OK;
}

int zelvohash_stream_finish(zelvohash_stream *s, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (s == nullptr || s->finished) {
        return fail(out, ZELVOHASH_EINVAL, "the stream is null or already finished");
    }
    // Marked before the steps that can fail, so a finish that reports a kernel error uses up the
    // stream too.
    s->finished = true;
    std::string error;
    // The stream keeps no reason for a failed choice, so the lookup is repeated for its message.
    if (kernel_for_one(error) == nullptr) {
        return fail(out, ZELVOHASH_EKERNEL, error);
    }
    // The order matters: end hands the padding to the tails, drain runs it, and give reads the
    // finished lines.
    s->image.end(s->tails);
    s->tails.drain();
    give(s->image, out);
    return ZELVOHASH_OK;
}

// Null is allowed, since deleting a null pointer does nothing.
void zelvohash_stream_free(zelvohash_stream *s) { delete s; }

}  // extern "C"
