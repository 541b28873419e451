// libzelvohash through its C interface: every way in gives the model's lines,
// every failure a code, a message and no line, whatever the caller passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"
#include "support.hpp"
#include "zelvohash.h"

namespace {

namespace fs = std::filesystem;
using model::MiB;

// Renders a result the way model::report writes one, "label: hex" and a newline for each line, so
// the two compare as plain strings. No lines give an empty string. It also checks that each line's
// binary digest and its hex text agree, so a test that goes through here covers both.
std::string text_of(const zelvohash_result &r) {
    std::string out;
    for (size_t i = 0; i < r.count; i++) {
        out.append(r.lines[i].label).append(": ").append(r.lines[i].hex) += '\n';
        EXPECT_EQ(model::hex(r.lines[i].digest), r.lines[i].hex);
    }
    return out;
}

// A result that a call must overwrite whatever it does.
zelvohash_result stale() {
    zelvohash_result r;
    // No field is left zero or null by luck, so a call that forgets to set one is caught. count is
    // then made small but not 0, which fails the tests' checks for 0 without sending a loop over
    // the lines far astray.
    std::memset(&r, 0x5a, sizeof r);
    r.count = 3;
    return r;
}

// How streamed() cuts an image: all of it in one update, one byte for each update, or pieces of
// random length, some of them possibly empty.
enum class Pieces { whole, bytes, random };

// Pushes the image through a stream; the result's text, or "rc N: message".
std::string streamed(const std::string &name, const Bytes &image, Pieces pieces) {
    zelvohash_stream *s = zelvohash_stream_new(name.c_str());
    EXPECT_NE(s, nullptr);
    // A fixed seed makes the random cuts the same in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The step is in the body, since the piece's length is chosen there. An empty image makes no
    // update at all, so finish must also cope with a stream that was never fed.
    for (size_t at = 0; at < image.size();) {
        size_t n = image.size() - at;
        if (pieces == Pieces::bytes) {
            n = 1;
        } else if (pieces == Pieces::random) {
            // The lower bound 0 is meant: an empty piece leaves at where it was and the loop draws
            // again. The min keeps the last piece within the image.
            n = std::min(n, std::uniform_int_distribution<size_t>(0, 70000)(rng));
        }
        EXPECT_EQ(zelvohash_stream_update(s, image.data() + at, n), ZELVOHASH_OK);
        at += n;
    }
    zelvohash_result r = stale();
    const int rc = zelvohash_stream_finish(s, &r);
    // The stream goes before r is read, so a result must not depend on the stream that filled it.
    zelvohash_stream_free(s);
    return rc == ZELVOHASH_OK ? text_of(r) : "rc " + std::to_string(rc) + ": " + r.error;
}

// The flag bytes are set last, so they replace whatever put_ines_header left there. size must be
// at least 8 for b[7] to exist; the callers here use 16 or more.
Bytes ines(size_t size, uint8_t banks, uint8_t flags6, uint8_t flags7, uint32_t seed) {
    Bytes b = random_bytes(size, seed);
    put_ines_header(b, banks);
    b[6] = flags6;
    b[7] = flags7;
    return b;
}

TEST(Library, EveryWayInGivesTheModelsLines) {
    const std::vector<std::string> names = {"game.sfc", "game.md", "game.lnx",
                                            "game.nes", "game",    "a.b/game.x|lnx|smd"};
    // The sizes sit at the edges: nothing, one byte, exactly one 64-byte MD5 block and one byte
    // past it, a bare 16-byte header, and images one or three bytes over a whole number of MiB.
    // Every image is tried under every name, so headers also meet extensions that do not match
    // them.
    const std::vector<Bytes> images = {
        {},
        random_bytes(1, 1),
        random_bytes(64, 2),
        random_bytes(65, 3),
        ines(16, 1, 0, 0, 4),
        ines(40000, 3, 0x04, 0, 5),                         // rounded up to 4 banks, trainer bit
        ines(100000, 0, 0x40, 0xe0, 6),                     // mapper 228, zero banks: the rest
        random_bytes(static_cast<size_t>(MiB) + 3, 7),      // pieces cross the read size
        random_bytes(static_cast<size_t>(6 * MiB) + 1, 8),  // past Genesis's padded length
    };
    TempDir dir;
    for (const std::string &name : names) {
        for (const Bytes &image : images) {
            SCOPED_TRACE(name + ", " + std::to_string(image.size()) + " bytes");
            // The model gets the same string as the call under test. The buffer and stream calls
            // see the bare name, while zelvohash_hash_file sees the whole path, so its expected
            // text is computed again from path below.
            const std::string want = model::report(name, image);
            zelvohash_result r = stale();
            ASSERT_EQ(zelvohash_hash_buffer(name.c_str(), image.data(), image.size(), &r),
                      ZELVOHASH_OK);
            EXPECT_EQ(text_of(r), want);
            EXPECT_STREQ(r.error, "");
            EXPECT_EQ(streamed(name, image, Pieces::whole), want);
            EXPECT_EQ(streamed(name, image, Pieces::random), want);
            // One call for each byte is slow, so only images under 100000 bytes go this way: the
            // one of 40000 bytes does, the one of exactly 100000 does not.
            if (image.size() < 100000) {
                EXPECT_EQ(streamed(name, image, Pieces::bytes), want);
            }
            const std::string path = dir.write(name, image).string();
            r = stale();
            ASSERT_EQ(zelvohash_hash_file(path.c_str(), &r), ZELVOHASH_OK) << r.error;
            EXPECT_EQ(text_of(r), model::report(path, image));
        }
    }
}

TEST(Library, CallsOnManyThreadsAtOnce) {
    std::vector<std::pair<std::string, Bytes>> images;
    // Eight images that differ in size (30000 to 58000 bytes), bank count (0 to 7) and seed, so
    // that state shared by mistake between threads would show up as another image's digest.
    for (uint32_t i = 0; i < 8; i++) {
        images.emplace_back(i % 2 ? "game.smc" : "game.nes",
                            ines(30000 + 4000 * i, static_cast<uint8_t>(i), 0, 0, 20 + i));
    }
    // Sized before the threads start: each thread appends only to its own string and the vector
    // never grows, so no lock is needed.
    std::vector<std::string> got(images.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < images.size(); i++) {
        // i is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 4; round++) {
                got[i] += streamed(images[i].first, images[i].second, Pieces::random);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (size_t i = 0; i < images.size(); i++) {
        const std::string want = model::report(images[i].first, images[i].second);
        // Each thread ran four rounds and joined their texts, so the expected text is the model's
        // four times over.
        EXPECT_EQ(got[i], want + want + want + want) << i;
    }
}

// A failure: that code, no line, a message.
void expect_failure(int rc, const zelvohash_result &r, int code, const std::string &message) {
    // r comes by reference, so a test may make the call inside the argument list: the fields are
    // read here, after the call has filled them. An empty message means that any text will do as
    // long as there is some.
    EXPECT_EQ(rc, code);
    EXPECT_EQ(r.count, 0u);
    if (message.empty()) {
        EXPECT_GT(std::strlen(r.error), 0u);
    } else {
        EXPECT_EQ(r.error, message);
    }
}

TEST(Library, NonRegularFilesAreNeverOpened) {
    TempDir dir;
    const fs::path fifo = dir.path() / "game.sfc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A folder, a FIFO and a device. The FIFO has a ROM's extension, so the name alone cannot be
    // what rules it out. For all three, success with no lines is expected, not an error.
    for (const fs::path &path : {dir.path(), fifo, fs::path("/dev/null")}) {
        SCOPED_TRACE(path);
        // Opening the FIFO would wait for a writer: if the call has not come
        // back in a minute, become one, so that the test ends and fails.
        auto call = std::async(std::launch::async, [&] {
            zelvohash_result r = stale();
            const int rc = zelvohash_hash_file(path.c_str(), &r);
            return std::make_pair(rc, r);
        });
        if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call opened it";
            // With O_NONBLOCK this open cannot hang: it succeeds if a reader is waiting and fails
            // at once if none is. Opening releases the blocked reader and closing gives it end of
            // file, so that call.get() below can return.
            close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        const auto [rc, r] = call.get();
        EXPECT_EQ(rc, ZELVOHASH_OK);
        EXPECT_EQ(r.count, 0u);
        EXPECT_STREQ(r.error, "");
    }
}

TEST(Library, FilesThatCannotBeReadFail) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.sfc").string();
    zelvohash_result r = stale();
    expect_failure(zelvohash_hash_file(missing.c_str(), &r), r, ZELVOHASH_EIO,
                   missing + ": No such file or directory");

    const std::string locked = dir.write("locked.sfc", random_bytes(100, 1)).string();
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // The child may run as another user, who needs to pass through the folder to reach the file.
    // If the folder let only its owner in, the refusal would come from the folder and not from the
    // file's own mode 0.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Root reads any file: the call then runs in a child that gave root up.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        // The group goes first, because a process that has given up root may no longer change its
        // group. Exit status 2 tells the parent that root could not be given up.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        zelvohash_result mine = stale();
        mine.count = static_cast<size_t>(zelvohash_hash_file(locked.c_str(), &mine));
        // The struct is sent as raw bytes, which works because the child is a fork of this very
        // program and has the same layout.
        const bool sent = write(pipe_fds[1], &mine, sizeof mine) == sizeof mine;
        // _exit skips the exit handlers and the stdio buffers copied from the parent. The child
        // must end here, or it would go on to run the rest of the test a second time.
        _exit(sent ? 0 : 3);
    }
    // The parent has to close its own copy of the write end: otherwise, if the child died without
    // writing, the read below would wait for ever instead of seeing end of file.
    close(pipe_fds[1]);
    // The child's code travels in count; its count must have been 0 (checked below).
    r = stale();
    const bool got = read(pipe_fds[0], &r, sizeof r) == sizeof r;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Checked before r is looked at, since r holds the child's result only if the child exited
    // with 0 and the whole struct arrived.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got) << status;
    EXPECT_EQ(r.count, static_cast<size_t>(ZELVOHASH_EIO));
    EXPECT_EQ(std::string(r.error), locked + ": Permission denied");
}

TEST(Library, FileChangedWhileReadGivesNoWrongLine) {
    TempDir dir;
    const Bytes old_image = random_bytes(static_cast<size_t>(24 * MiB), 30);
    struct Change {
        const char *what;
        Bytes next;  // the file's contents after the change
        // True replaces the contents through dir.write; false cuts the file in place to
        // next.size(), which is why next must then be a prefix of the old image.
        bool rewrite;
    };
    const std::vector<Change> changes = {
        {"truncated", Bytes(old_image.begin(), old_image.begin() + 3 * MiB), false},
        {"rewritten", random_bytes(static_cast<size_t>(20 * MiB), 31), true},
    };
    const fs::path game = dir.path() / "game.bin";
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        // Every version the file passes through; a rewrite empties it first.
        std::vector<std::string> versions = {model::report(game.string(), old_image),
                                             model::report(game.string(), change.next)};
        if (change.rewrite) {
            // The empty string stands for the file caught while it is empty, which has no lines.
            versions.emplace_back();
        }
        int changed = 0;
        // Whether a change lands during the read is up to timing, so the race is run up to 60
        // times and ends early once three changes were noticed. Each attempt first puts the old
        // image back.
        for (int attempt = 0; attempt < 60 && changed < 3; attempt++) {
            dir.write("game.bin", old_image);
            std::thread changer([&] {
                // The delay grows by 500 microseconds with each attempt, from 0 to 19500 at
                // attempt 39, and starts again from 0 at attempt 40, so the change falls at
                // different points of the read.
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (attempt % 40)));
                if (change.rewrite) {
                    dir.write("game.bin", change.next);
                } else {
                    ASSERT_EQ(truncate(game.c_str(), static_cast<off_t>(change.next.size())), 0);
                }
            });
            zelvohash_result r = stale();
            const int rc = zelvohash_hash_file(game.c_str(), &r);
            // Joined before anything is checked, since an ASSERT that returned with the thread
            // still joinable would end the program, and the next attempt must not write the file
            // beside this one.
            changer.join();
            if (rc == ZELVOHASH_ECHANGED) {
                changed++;
                expect_failure(rc, r, ZELVOHASH_ECHANGED,
                               game.string() + ": the file changed while it was read");
            } else {
                // A call may miss the change, for instance if it fell before or after the read.
                // That is allowed as long as the lines belong to one whole version and not to a
                // mixture of two.
                ASSERT_EQ(rc, ZELVOHASH_OK) << r.error;
                EXPECT_NE(std::find(versions.begin(), versions.end(), text_of(r)), versions.end())
                    << "attempt " << attempt << " gave lines of no version";
            }
        }
        // The race hits in most attempts: reading the file takes longer than the
        // largest head start the change waits.
        EXPECT_GT(changed, 0);
    }
}

TEST(Library, NullArgumentsAndSpentStreams) {
    const uint8_t byte = 7;
    zelvohash_result r = stale();
    expect_failure(zelvohash_hash_file(nullptr, &r), r, ZELVOHASH_EINVAL, "");
    EXPECT_EQ(zelvohash_hash_file("/", nullptr), ZELVOHASH_EINVAL);
    r = stale();
    expect_failure(zelvohash_hash_buffer(nullptr, &byte, 1, &r), r, ZELVOHASH_EINVAL, "");
    r = stale();
    expect_failure(zelvohash_hash_buffer("game", nullptr, 1, &r), r, ZELVOHASH_EINVAL, "");
    EXPECT_EQ(zelvohash_hash_buffer("game", &byte, 1, nullptr), ZELVOHASH_EINVAL);
    r = stale();
    // A null pointer is refused only together with a size above 0; with size 0 there is nothing to
    // read from it.
    EXPECT_EQ(zelvohash_hash_buffer("game", nullptr, 0, &r), ZELVOHASH_OK);  // an empty image
    EXPECT_EQ(r.count, 0u);

    EXPECT_EQ(zelvohash_stream_new(nullptr), nullptr);
    EXPECT_EQ(zelvohash_stream_update(nullptr, &byte, 1), ZELVOHASH_EINVAL);
    r = stale();
    expect_failure(zelvohash_stream_finish(nullptr, &r), r, ZELVOHASH_EINVAL, "");
    zelvohash_stream_free(nullptr);

    // The model's image has two bytes because two updates of one byte should count below: one
    // before the finish that is refused for its null result, and one after it.
    const std::string want = model::report("game", Bytes{byte, byte});
    zelvohash_stream *s = zelvohash_stream_new("game");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zelvohash_stream_update(s, nullptr, 0), ZELVOHASH_OK);
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_OK);
    EXPECT_EQ(zelvohash_stream_finish(s, nullptr), ZELVOHASH_EINVAL);  // the stream goes on
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_OK);
    r = stale();
    ASSERT_EQ(zelvohash_stream_finish(s, &r), ZELVOHASH_OK);
    EXPECT_EQ(text_of(r), want);
    // Finished: nothing more goes in or comes out.
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_EINVAL);
    r = stale();
    expect_failure(zelvohash_stream_finish(s, &r), r, ZELVOHASH_EINVAL,
                   "the stream was finished already");
    zelvohash_stream_free(s);

    // A piece that could not go in fails the image: no line without it.
    s = zelvohash_stream_new("game");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_OK);
    EXPECT_EQ(zelvohash_stream_update(s, nullptr, 1), ZELVOHASH_EINVAL);
    // This piece would be valid by itself. It is refused because the earlier failure stays with
    // the stream, and finish then reports that failure too.
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_EINVAL);
    r = stale();
    expect_failure(zelvohash_stream_finish(s, &r), r, ZELVOHASH_EINVAL, "");
    zelvohash_stream_free(s);
}

TEST(Library, AKernelThatCannotRunFailsEveryCall) {
    // The variable holds for the whole process, so it is taken back below as soon as the stream
    // exists; later tests would fail if it stayed.
    ASSERT_EQ(setenv("ZELVOHASH_KERNEL", "no-such-kernel", 1), 0);
    const std::string why =
        "ZELVOHASH_KERNEL=no-such-kernel: unknown kernel 'no-such-kernel' (scalar, avx2, avx512)";
    const uint8_t byte = 7;
    zelvohash_result r = stale();
    expect_failure(zelvohash_hash_buffer("game", &byte, 1, &r), r, ZELVOHASH_EKERNEL, why);
    r = stale();
    // The root folder would otherwise succeed with no lines, so this also shows that the kernel is
    // checked even where there is nothing to hash.
    expect_failure(zelvohash_hash_file("/", &r), r, ZELVOHASH_EKERNEL, why);
    const char *const paths[] = {"/"};
    r = stale();
    // The callback asks to stop at once. Had it been called, the code would be ZELVOHASH_ESTOPPED,
    // so getting ZELVOHASH_EKERNEL shows that no file was handed over.
    expect_failure(zelvohash_hash_files(
                       paths, 1, 0, [](const zelvohash_file *, void *) { return 1; }, nullptr, &r),
                   r, ZELVOHASH_EKERNEL, why);
    zelvohash_stream *s = zelvohash_stream_new("game");
    ASSERT_EQ(unsetenv("ZELVOHASH_KERNEL"), 0);
    ASSERT_NE(s, nullptr);
    // Neither making the stream nor feeding it reports the bad kernel; only finish does, so a
    // caller has to check the code of finish.
    EXPECT_EQ(zelvohash_stream_update(s, &byte, 1), ZELVOHASH_OK);
    r = stale();
    // The stream keeps what the environment said when it began.
    expect_failure(zelvohash_stream_finish(s, &r), r, ZELVOHASH_EKERNEL, why);
    zelvohash_stream_free(s);
}

std::string read_text(const fs::path &p) {
    // A file that cannot be opened reads as empty text. For the header this leaves no names, and
    // the count check in the test below then fails.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Every call and every code that the header declares, by name.
std::vector<std::string> declared_names() {
    const std::string header = read_text(fs::path(ZELVOHASH_SOURCE_DIR) / "include/zelvohash.h");
    std::vector<std::string> names;
    // The first round finds the calls, the second the codes. ZELVOHASH_OK does not match the
    // second prefix, so success is not among the names.
    for (const std::string prefix : {"zelvohash_", "ZELVOHASH_E"}) {
        for (size_t at = header.find(prefix); at != std::string::npos;
             at = header.find(prefix, at + 1)) {
            size_t end = at;
            while (end < header.size() &&
                   (std::isalnum(static_cast<unsigned char>(header[end])) || header[end] == '_')) {
                end++;
            }
            const std::string name = header.substr(at, end - at);
            // A lower-case name counts only with a parenthesis right after it, which takes
            // zelvohash_version( and leaves out a type such as zelvohash_result. At the very end
            // of the text, compare sees an empty piece, which is simply unequal.
            const bool call = header.compare(end, 1, "(") == 0;
            if ((call || prefix == "ZELVOHASH_E") &&
                std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

TEST(Library, ManualAndReadmeNameEveryCallAndCode) {
    const std::vector<std::string> names = declared_names();
    EXPECT_GE(names.size(), 12u);  // the scan finds at least the 7 calls and 5 codes of 1.0
    const std::string manual = read_text(fs::path(ZELVOHASH_SOURCE_DIR) / "src/zelvohash.3");
    const std::string readme = read_text(fs::path(ZELVOHASH_SOURCE_DIR) / "README.md");
    for (const std::string &name : names) {
        EXPECT_NE(manual.find(name), std::string::npos) << name << " is not in the manual";
        if (name.starts_with("ZELVOHASH_E")) {
            // A mention in running text is not enough for a code: the README must have a table
            // cell holding exactly that name in backquotes.
            EXPECT_NE(readme.find("| `" + name + "` |"), std::string::npos)
                << name << " is not in the README's table";
        }
    }
}

// What zelvohash-scan prints for an archive, made from the library's members:
// its status (0 or 1), standard output and standard error.
struct Listing {
    // The library's code. It stays -1 in what scanned() returns, because the program gives only an
    // exit status; the two sides are therefore compared by status.
    int rc = -1;
    int status = -1;
    std::string out, err;
};

// The callback for zelvohash_archive_members: user is the Listing to fill. It returns 0 even for a
// damaged member, so the walk goes on and later members are listed too, as the scanner does.
int list_member(const zelvohash_member *m, void *user) {
    auto &l = *static_cast<Listing *>(user);
    const std::string_view name(m->name, m->name_size);
    EXPECT_EQ(m->name[m->name_size], '\0');
    if (m->status != ZELVOHASH_OK) {
        EXPECT_EQ(m->status, ZELVOHASH_EDAMAGED);
        EXPECT_EQ(m->result.count, 0u);
        const std::string shown = escaped(std::string(name));
        // A failure without a member name gets the bare message, with no ": " in front of it.
        l.err += shown.empty() ? std::string() : shown + ": ";
        l.err.append(m->result.error) += '\n';
        return 0;
    }
    for (size_t i = 0; i < m->result.count; i++) {
        EXPECT_EQ(model::hex(m->result.lines[i].digest), m->result.lines[i].hex);
        // Written as the scanner's row with @ for the archive's path. A member a.sfc gives the
        // digest, SNES, @ and a.sfc with tabs between them; escaping the name keeps a tab inside
        // it from looking like another column.
        l.out.append(m->result.lines[i].hex).append("\t").append(m->result.lines[i].label) +=
            "\t@\t" + escaped(std::string(name)) + "\n";
    }
    return 0;
}

Listing listed(const fs::path &archive) {
    Listing l;
    zelvohash_result r = stale();
    l.rc = zelvohash_archive_members(archive.c_str(), list_member, &l, &r);
    // The members' lines reach only the callback, so the call's own result has none, even on
    // success.
    EXPECT_EQ(r.count, 0u);
    if (l.rc == ZELVOHASH_OK) {
        EXPECT_STREQ(r.error, "");
    } else if (l.rc != ZELVOHASH_EDAMAGED) {
        // For damage the messages have already come through list_member, so adding r.error would
        // repeat them. Any other failure is reported only here; its text starts with the archive's
        // path and ": ", and the 2 drops those two characters so that it matches what scanned()
        // keeps.
        l.err += std::string(r.error).substr(archive.string().size() + 2) + "\n";
    }
    l.status = l.rc == ZELVOHASH_OK ? 0 : 1;
    return l;
}

// The scanner's, its archive's path written @ as in listed().
Listing scanned(const fs::path &archive) {
    RunOptions options;
    options.program = scan_program_path();
    const RunResult r = run_program({archive.string()}, options);
    Listing l;
    l.status = r.status;
    l.out = r.out;
    const std::string path = archive.string();
    // Replaces the path only where it fills a whole column between tabs. at + 1 steps over the
    // first tab, and a replaced row no longer matches, so the search from the start comes to an
    // end.
    for (size_t at; (at = l.out.find("\t" + path + "\t")) != std::string::npos;) {
        l.out.replace(at + 1, path.size(), "@");
    }
    for (const std::string &line : split_lines(r.err)) {
        const std::string prefix = "zelvohash-scan: " + path + ": ";
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        // The min keeps substr within a line that is shorter than the prefix; such a line has
        // already failed the check above and adds nothing.
        l.err += line.substr(std::min(prefix.size(), line.size()));
        if (!l.err.ends_with('\n')) {
            l.err += '\n';
        }
    }
    return l;
}

// Every format, whole and damaged, and every crafted fault the scanner's
// tests know: the library hands over the lines and messages the scanner
// prints, with a code that fails where the scanner's status does.
TEST(Library, ArchiveMembersAreTheScannersLines) {
    using archive_fixtures::Member;
    const TempDir dir;
    std::vector<fs::path> archives;
    // The folder and the empty file test entries that have no image bytes. The last member has a
    // tab and a backslash in its name, so the two sides must also agree on escaping.
    const std::vector<Member> members = {
        {"a.sfc", archive_fixtures::rom_bytes(3000, 1)},
        {"sub", {}, true},
        {"sub/b.nes", archive_fixtures::nes_image(false)},
        {"empty.md", {}},
        {"c.lnx", archive_fixtures::rom_bytes(70000, 2)},
        {"tab\tand\\slash.md", archive_fixtures::rom_bytes(999, 3), false, false},
    };
    // The order matters: archives[0] and archives[5] are used below as the stored zip and the
    // tar.gz.
    for (const std::string format : {"zip-stored", "zip-deflated", "zip-bzip2", "zip-lzma", "tar",
                                     "tar.gz", "tar.bz2", "tar.xz", "7z", "7z-store", "tar.zst"}) {
        std::vector<Member> chosen;
        for (const Member &m : members) {
            // Members not marked portable are left out of the 7z formats and tar.zst, and go into
            // all the others.
            if (m.portable || !(format.starts_with("7z") || format == "tar.zst")) {
                chosen.push_back(m);
            }
        }
        const std::string name = format.starts_with("zip")  ? "made-" + format + ".zip"
                                 : format.starts_with("7z") ? "made-" + format + ".7z"
                                                            : "made." + format;
        archives.push_back(archive_fixtures::make_archive(dir, name, format, chosen));
    }
    archives.push_back(archive_fixtures::make_archive(dir, "one.sfc.gz", "gz", {members[0]}));
    // A CRC mismatch in one member of a stored zip, and the stream's check of a tar.gz.
    const fs::path flipped = dir.path() / "flipped.zip";
    // This has to be the stored zip: only there do the member's bytes lie uncompressed in the
    // file, where flip_in can be given them to look for.
    fs::copy_file(archives[0], flipped);
    archive_fixtures::flip_in(flipped, members[4].data, 1000);
    archives.push_back(flipped);
    const fs::path cut = dir.path() / "cut.tar.gz";
    Bytes tgz = archive_fixtures::read_file(archives[5]);
    // A gzip stream ends with a CRC and a length of four bytes each, so this removes the length
    // and leaves the compressed data whole.
    tgz.resize(tgz.size() - 4);
    archive_fixtures::write_file(cut, tgz);
    archives.push_back(cut);
    const fs::path hostile = dir.path() / "hostile";
    archive_fixtures::run_tool("python3",
                               {"-c", archive_fixtures::hostile_maker, hostile.string()});
    for (const auto &e : fs::directory_iterator(hostile)) {
        if (e.is_regular_file()) {
            archives.push_back(e.path());
        }
    }
    // The first 14 are the 11 formats, the single gz, the flipped zip and the cut tar.gz. Only the
    // crafted ones after them are sorted, since a directory is listed in no set order.
    std::sort(archives.begin() + 14, archives.end());
    size_t failing = 0;
    for (const fs::path &archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        const Listing scan = scanned(archive);
        const Listing lib = listed(archive);
        EXPECT_EQ(lib.out, scan.out);
        EXPECT_EQ(lib.err, scan.err);
        EXPECT_EQ(lib.status, scan.status);
        failing += lib.rc != ZELVOHASH_OK;
        EXPECT_TRUE(lib.rc == ZELVOHASH_OK || lib.rc == ZELVOHASH_EDAMAGED ||
                    lib.rc == ZELVOHASH_EARCHIVE)
            << lib.rc;
    }
    // Guards against a test that compares only healthy archives, for instance if the crafted ones
    // were not made.
    EXPECT_GE(failing, 10u);

    // Many calls at once, each with its own result, give the same.
    std::vector<std::future<std::string>> runs;
    for (int t = 0; t < 8; t++) {
        // archives is only read from here on, so the eight threads can share it by reference. Each
        // listed() call has its own Listing and result.
        runs.push_back(std::async(std::launch::async, [&archives] {
            std::string all;
            for (const fs::path &archive : archives) {
                const Listing l = listed(archive);
                all += std::to_string(l.rc) + l.out + l.err;
            }
            return all;
        }));
    }
    std::string alone;
    for (const fs::path &archive : archives) {
        const Listing l = listed(archive);
        alone += std::to_string(l.rc) + l.out + l.err;
    }
    for (auto &run : runs) {
        EXPECT_EQ(run.get(), alone);
    }
}

// The codes of the call itself: no archive by its name, no file, a folder,
// null arguments, and a callback that stops.
TEST(Library, ArchiveMembersCodes) {
    const TempDir dir;
    const fs::path zip =
        archive_fixtures::make_archive(dir, "two.zip", "zip-stored",
                                       {{"a.sfc", archive_fixtures::rom_bytes(100, 1)},
                                        {"b.sfc", archive_fixtures::rom_bytes(200, 2)}});
    fs::create_directories(dir.path() / "folder.zip");
    // The two callbacks are named for whether they ask to stop: this one returns 0 and lets the
    // walk go on, the other counts its calls through user and returns 1.
    const auto never = [](const zelvohash_member *, void *) { return 0; };
    const auto stop = [](const zelvohash_member *, void *user) {
        ++*static_cast<int *>(user);
        return 1;
    };
    struct Case {
        std::string path;
        int rc;
        const char *message;
    };
    const Case cases[] = {
        {(dir.path() / "plain.sfc").string(), ZELVOHASH_EINVAL, "names no archive"},
        {(dir.path() / "gone.zip").string(), ZELVOHASH_EIO, "No such file or directory"},
        {(dir.path() / "folder.zip").string(), ZELVOHASH_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        zelvohash_result r = stale();
        EXPECT_EQ(zelvohash_archive_members(c.path.c_str(), never, nullptr, &r), c.rc);
        EXPECT_EQ(r.count, 0u);
        // The message is looked for anywhere in the text, because the path may stand before it.
        // For the folder, the empty message matches any text, so that row tests the code and the
        // count.
        EXPECT_NE(std::string(r.error).find(c.message), std::string::npos) << r.error;
    }
    zelvohash_result r = stale();
    EXPECT_EQ(zelvohash_archive_members(nullptr, never, nullptr, &r), ZELVOHASH_EINVAL);
    EXPECT_EQ(zelvohash_archive_members(zip.c_str(), nullptr, nullptr, &r), ZELVOHASH_EINVAL);
    EXPECT_EQ(zelvohash_archive_members(zip.c_str(), never, nullptr, nullptr), ZELVOHASH_EINVAL);
    int calls = 0;
    EXPECT_EQ(zelvohash_archive_members(zip.c_str(), stop, &calls, &r), ZELVOHASH_ESTOPPED);
    // The zip holds two members, so one call shows that the second was not handed over after the
    // first asked to stop.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.count, 0u);
}

// What zelvohash_hash_files handed over, in the order it came.
struct Handed {
    // Taken when the struct is made, so a Handed must be made on the same thread that calls
    // zelvohash_hash_files.
    std::thread::id caller = std::this_thread::get_id();
    size_t stop_after = SIZE_MAX;  // the callback returns non-zero for this many files
    std::vector<size_t> index;
    std::vector<const char *> path;
    // The file's lines, or "rc CODE errno ERRNO: message".
    std::vector<std::string> text;
    bool elsewhere = false;  // a call came on another thread than the caller's
};

std::string failure_text(int status, int error_number, const std::string &message) {
    std::string text = "rc ";
    text.append(std::to_string(status)).append(" errno ").append(std::to_string(error_number));
    return text.append(": ").append(message);
}

int take_file(const zelvohash_file *f, void *user) {
    auto &h = *static_cast<Handed *>(user);
    // Once set it stays set, so a single call on another thread is still seen at the end.
    h.elsewhere = h.elsewhere || std::this_thread::get_id() != h.caller;
    h.index.push_back(f->index);
    h.path.push_back(f->path);
    if (f->status == ZELVOHASH_OK) {
        EXPECT_STREQ(f->result.error, "");
        EXPECT_EQ(f->error_number, 0);
        h.text.push_back(text_of(f->result));
    } else {
        EXPECT_EQ(f->result.count, 0u);
        h.text.push_back(failure_text(f->status, f->error_number, f->result.error));
    }
    // index has just grown, so with stop_after 1 the first file already returns 1. SIZE_MAX is
    // never reached and means no stop.
    return h.index.size() == h.stop_after ? 1 : 0;
}

// Images of every kind, with paths that give no line or fail among them, more
// than one window's worth: each file's lines (the model's) or failure, in the
// order given, on the caller's thread, at any number of jobs.
TEST(Library, HashFilesGivesEveryFileInOrder) {
    const TempDir dir;
    std::vector<std::string> owned;
    std::vector<std::string> want;
    std::mt19937 rng(40);
    for (uint32_t i = 0; i < 320; i++) {
        const std::string stem = std::to_string(i);
        const auto size = std::uniform_int_distribution<size_t>(1, 32 * 1024)(rng);
        // Padded to 8 MiB, to 6 MiB, an iNES header, several reads, Lynx, empty.
        static const char *const extensions[] = {".sfc", ".md", ".nes", "", ".lnx", ".smc"};
        // Kinds 0 to 5 write a file with the matching extension, 6 is a missing file, 7 a folder
        // or a device, and 8 and 9 repeat an earlier path. name stays empty from 6 on, and that
        // picks the branch below.
        const uint32_t kind = i % 10;
        const std::string name = kind < std::size(extensions) ? stem + extensions[kind] : "";
        const Bytes image = kind == 2   ? ines(40000, 3, 0, 0, i)
                            : kind == 3 ? random_bytes(static_cast<size_t>(MiB) + 3, i)
                            : kind == 5 ? Bytes{}
                                        : random_bytes(size, i);
        if (!name.empty()) {
            owned.push_back(dir.write(name, image).string());
            want.push_back(model::report(owned.back(), image));
        } else if (kind == 6) {
            owned.push_back((dir.path() / (stem + ".sfc")).string());
            want.push_back(
                failure_text(ZELVOHASH_EIO, ENOENT, owned.back() + ": No such file or directory"));
        } else if (kind == 7) {
            // Files 7, 27, 47 and so on give the folder; 17, 37 and so on give the device.
            owned.push_back(i % 20 == 7 ? dir.path().string() : "/dev/null");
            want.emplace_back();  // never opened, no line
        } else {
            // Seven back from kinds 8 and 9 lie kinds 1 and 2: file 18 repeats 11.md and file 19
            // repeats 12.nes. This works because every turn adds exactly one entry to both owned
            // and want.
            owned.push_back(owned[i - 7]);  // the same file again
            want.push_back(want[i - 7]);
        }
    }
    // The pointers are taken only once owned is complete, since a growing vector moves its strings
    // and could leave them dangling.
    std::vector<const char *> paths;
    for (const std::string &p : owned) {
        paths.push_back(p.c_str());
    }
    // Replaces a repeated path in the middle of the list. Its error number is 0 because no system
    // call failed, and the files after it must still come with their own results.
    paths[9] = nullptr;
    want[9] = failure_text(ZELVOHASH_EINVAL, 0, "no path given (NULL)");
    for (const unsigned jobs : {1u, 3u, 0u, 40u}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        Handed h;
        zelvohash_result r = stale();
        ASSERT_EQ(zelvohash_hash_files(paths.data(), paths.size(), jobs, take_file, &h, &r),
                  ZELVOHASH_OK);
        EXPECT_EQ(r.count, 0u);
        EXPECT_STREQ(r.error, "");
        EXPECT_FALSE(h.elsewhere);
        // Asserted before the loop, which indexes all three vectors by the number of paths.
        ASSERT_EQ(h.index.size(), paths.size());
        for (size_t i = 0; i < paths.size(); i++) {
            EXPECT_EQ(h.index[i], i);
            // This compares addresses, not text: the callback must get back the caller's own
            // pointer, and null for the path that was null.
            EXPECT_EQ(h.path[i], paths[i]);
            EXPECT_EQ(h.text[i], want[i]) << i;
        }
    }
}

// Small files, done faster than they are handed over, several windows of
// them; a callback that stops at the first, in the middle and at the last;
// null arguments; no path.
TEST(Library, HashFilesCodes) {
    const TempDir dir;
    std::vector<std::string> owned;
    std::vector<std::string> want;
    for (uint32_t i = 0; i < 2000; i++) {
        const Bytes image = random_bytes(100, i);
        owned.push_back(dir.write(std::to_string(i), image).string());
        want.push_back(model::report(owned.back(), image));
    }
    std::vector<const char *> paths;
    for (const std::string &p : owned) {
        paths.push_back(p.c_str());
    }
    for (const unsigned jobs : {1u, 0u}) {
        // Stopping at paths.size() asks at the last file, when there is nothing left to skip; the
        // call must still return ZELVOHASH_ESTOPPED and not success.
        for (const size_t stop : {size_t{1}, size_t{37}, paths.size(), SIZE_MAX}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", stop after " + std::to_string(stop));
            Handed h;
            h.stop_after = stop;
            zelvohash_result r = stale();
            const int rc =
                zelvohash_hash_files(paths.data(), paths.size(), jobs, take_file, &h, &r);
            if (stop == SIZE_MAX) {
                EXPECT_EQ(rc, ZELVOHASH_OK);
            } else {
                expect_failure(rc, r, ZELVOHASH_ESTOPPED, "the callback asked to stop");
            }
            // Exactly as many files as asked for: nothing may be handed over after the callback
            // has asked to stop, even if it was already hashed.
            ASSERT_EQ(h.index.size(), std::min(stop, paths.size()));
            for (size_t i = 0; i < h.index.size(); i++) {
                ASSERT_EQ(h.index[i], i);
                ASSERT_EQ(h.text[i], want[i]) << i;
            }
        }
    }
    Handed h;
    zelvohash_result r = stale();
    // No array is needed when the count is 0; the same null pointer with a count of 2 is refused
    // below.
    EXPECT_EQ(zelvohash_hash_files(nullptr, 0, 0, take_file, &h, &r), ZELVOHASH_OK);
    EXPECT_TRUE(h.index.empty());
    EXPECT_EQ(r.count, 0u);
    r = stale();
    expect_failure(zelvohash_hash_files(nullptr, 2, 0, take_file, &h, &r), r, ZELVOHASH_EINVAL,
                   "no paths given (NULL)");
    r = stale();
    expect_failure(zelvohash_hash_files(paths.data(), 2, 0, nullptr, &h, &r), r, ZELVOHASH_EINVAL,
                   "no callback given (NULL)");
    EXPECT_EQ(zelvohash_hash_files(paths.data(), 2, 0, take_file, &h, nullptr), ZELVOHASH_EINVAL);
    // The same Handed went through all four calls, so none of them, the refused ones included,
    // reached the callback.
    EXPECT_TRUE(h.index.empty());
}

// The string comes from the built library and the macro from the header, so this fails if the two
// are out of step.
TEST(Library, Version) { EXPECT_STREQ(zelvohash_version(), ZELVOHASH_VERSION); }

// The example prints what zelvohash prints, one file after another.
TEST(Library, ExamplePrintsWhatZelvohashPrints) {
    const fs::path examples = fs::path(ZELVOHASH_SOURCE_DIR) / "examples";
    std::vector<std::string> all;
    std::string want;
    // The missing file comes last, so that all.back() below names it.
    for (const char *name : {"demo.sfc", "demo.nes", "demo.lnx", "missing.nes"}) {
        const std::string path = (examples / name).string();
        all.push_back(path);
        RunOptions example;
        example.program = ZELVOHASH_EXAMPLE_BIN;
        const RunResult one = run_program({path}, example);
        const RunResult program = run_program({path});
        EXPECT_EQ(one.status, program.status) << name;
        EXPECT_EQ(one.out, program.out) << name;
        EXPECT_EQ(one.err, program.err) << name;
        // Gathers the program's output for each file, which the single run of the example over all
        // the files must match in the same order.
        want += program.out;
    }
    RunOptions example;
    example.program = ZELVOHASH_EXAMPLE_BIN;
    const RunResult r = run_program(all, example);
    // One missing file makes the status 1, but the lines of the three others must still be printed
    // in full.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, all.back() + ": No such file or directory\n");
}

}  // namespace
