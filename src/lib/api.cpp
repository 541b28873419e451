// The C interface over the engine. Nothing may throw across it: every C++
// failure becomes a code and a message, and a call that fails leaves no line.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/tails.hpp"
#include "lib/result.hpp"
#include "zelvohash.h"

namespace {

using namespace zelvo::engine;
using namespace zelvo::lib;

// An image's whole-image padding and its NES padding share the lanes; a
// padding left alone runs on the scalar digest unless a kernel is forced.
std::optional<Kernel> kernel_for_one(std::string &error) { return choose_kernel(error); }

// Large enough to read a file in few calls, on the heap: the caller's thread
// may have a small stack.
constexpr size_t read_size = size_t{1} << 17;

}  // namespace

struct zelvohash_stream {
    zelvohash_stream(const char *name, const Kernel &chosen)
        : kernel(chosen), image(name), tails(kernel, kernel.forced) {}
    Kernel kernel;  // the choice of the stream's new, which its tails run on
    Image image;
    Tails tails;
    int failed = ZELVOHASH_OK;  // the first update's failure, reported by finish
    bool finished = false;
    std::string kernel_error;  // why ZELVOHASH_KERNEL cannot serve, read once at new
};

extern "C" {

const char *zelvohash_version(void) { return ZELVOHASH_VERSION; }

int zelvohash_hash_file(const char *path, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (path == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no path given (NULL)");
    }
    try {
        std::string error;
        const std::optional<Kernel> kernel = kernel_for_one(error);
        if (!kernel) {
            return fail(out, ZELVOHASH_EKERNEL, error.c_str());
        }
        Image image(path);
        Tails tails(*kernel, kernel->forced);
        const auto buffer = std::make_unique<uint8_t[]>(read_size);
        bool regular = false;
        const Failure why =
            hash_path(AT_FDCWD, path, true, image, tails, {buffer.get(), read_size}, &regular);
        if (why) {
            return fail(out, code_of(why), why.text.c_str(), path);
        }
        tails.drain();
        return give(image, out);
    } catch (...) {  // all that can throw here allocates
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
}

int zelvohash_hash_buffer(const char *name, const void *data, size_t size, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (name == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no name given (NULL)");
    }
    if (data == nullptr && size != 0) {
        return fail(out, ZELVOHASH_EINVAL, "no data given (NULL) for a non-empty image");
    }
    try {
        std::string error;
        const std::optional<Kernel> kernel = kernel_for_one(error);
        if (!kernel) {
            return fail(out, ZELVOHASH_EKERNEL, error.c_str());
        }
        Image image(name);
        Tails tails(*kernel, kernel->forced);
        if (size != 0) {
            image.update({static_cast<const uint8_t *>(data), size});
        }
        image.end(tails);
        tails.drain();
        return give(image, out);
    } catch (...) {  // all that can throw here allocates
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
}

zelvohash_stream *zelvohash_stream_new(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    try {
        std::string error;
        const std::optional<Kernel> kernel = kernel_for_one(error);
        // A kernel that cannot run is reported when the stream finishes.
        auto s = std::make_unique<zelvohash_stream>(name, kernel ? *kernel : scalar_kernel());
        if (!kernel) {
            s->kernel_error = error;
        }
        return s.release();
    } catch (...) {
        return nullptr;
    }
}

int zelvohash_stream_update(zelvohash_stream *s, const void *data, size_t size) {
    if (s == nullptr || s->finished) {
        return ZELVOHASH_EINVAL;
    }
    if (s->failed == ZELVOHASH_OK && data == nullptr && size != 0) {
        s->failed = ZELVOHASH_EINVAL;
    }
    if (s->failed != ZELVOHASH_OK) {
        return s->failed;
    }
    if (size != 0) {
        s->image.update({static_cast<const uint8_t *>(data), size});
    }
    return ZELVOHASH_OK;
}

int zelvohash_stream_finish(zelvohash_stream *s, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (s == nullptr) {
        return fail(out, ZELVOHASH_EINVAL, "no stream given (NULL)");
    }
    if (s->finished) {
        return fail(out, ZELVOHASH_EINVAL, "the stream was finished already");
    }
    s->finished = true;
    if (s->failed != ZELVOHASH_OK) {
        return fail(out, s->failed, "an update of the stream failed, so a piece is missing");
    }
    if (!s->kernel_error.empty()) {
        return fail(out, ZELVOHASH_EKERNEL, s->kernel_error.c_str());
    }
    try {
        s->image.end(s->tails);
        s->tails.drain();
        return give(s->image, out);
    } catch (...) {  // all that can throw here allocates
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
}

void zelvohash_stream_free(zelvohash_stream *s) { delete s; }

}  // extern "C"
