#!/usr/bin/env python3
"""Times the Python module zelvohash beside the zelvohash program, and its threads.

Usage: bench/python_bench.py [--bin DIR] [--runs N] [--threads N] [--images N]

The module must be importable with its library, for example from a build:
    LD_LIBRARY_PATH=build/release PYTHONPATH=python bench/python_bench.py --bin build/release

Cases, each measured in alternating rounds so that a change in machine load
hits all commands alike, medians printed:
- one call of zelvohash.hash_file() in this process against one whole run of
  DIR/zelvohash (spawned and waited for; a run of /bin/true shows what the
  spawning costs), on an 8 MiB .sfc (hashed whole) and a 2 MiB .sfc (padded
  to 8 MiB);
- --images 8 MiB .sfc images hashed by hash_file() on one thread, then on
  --threads threads: the speed-up shows the GIL released while the library
  hashes. The program run on each image, one run at a time and then
  --threads at a time, shows the speed-up the machine gives at that moment.
"""
import argparse
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20

try:
    import zelvohash
except ImportError as e:
    sys.exit(f"{e}\n(set PYTHONPATH to the module's folder, and LD_LIBRARY_PATH if need be)")


def write(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def spawned(argv):
    """(wall seconds, processor seconds) of one run of argv."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    took = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed")
    return took, usage.ru_utime + usage.ru_stime


def timed(call):
    """(wall seconds, processor seconds of this process) of one call."""
    start, cpu = time.perf_counter(), time.process_time()
    call()
    return time.perf_counter() - start, time.process_time() - cpu


def rounds(commands, runs):
    """{name: (median wall, median processor)}, the commands run alternately, runs rounds."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, call in commands.items():
            times[name].append(call())
    return {name: tuple(statistics.median(x) for x in zip(*t)) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default="build/release", help="folder of the zelvohash program")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--images", type=int, default=32)
    args = parser.parse_args()
    program = str(pathlib.Path(args.bin, "zelvohash").resolve())
    print(f"zelvohash {zelvohash.__version__}: {zelvohash.__file__}, {zelvohash._lib._name}")
    print(f"program: {program}; {os.cpu_count()} processors; medians of {args.runs} rounds\n")

    with tempfile.TemporaryDirectory() as work:
        d = pathlib.Path(work)
        print("Wall time (processor time) of one call in this process, of one run of the program")
        print("| Image | `hash_file()` in Python | `zelvohash` run | ratio | `/bin/true` run |")
        print("|---|---|---|---|---|")
        for label, size in (("8 MiB .sfc", 8 * MiB), ("2 MiB .sfc", 2 * MiB)):
            path = write(d / f"{size}.sfc", size)
            want = subprocess.run([program, path], capture_output=True, check=True).stdout
            assert str(zelvohash.hash_file(path)).encode() == want
            m = rounds({
                "python": lambda: timed(lambda: zelvohash.hash_file(path)),
                "program": lambda: spawned([program, str(path)]),
                "true": lambda: spawned(["/bin/true"]),
            }, args.runs)
            cells = [f"{w * 1e3:.2f} ms ({c * 1e3:.2f} ms)" for w, c in m.values()]
            (wall, cpu), (program_wall, program_cpu) = m["python"], m["program"]
            ratio = f"{wall / program_wall:.3f} ({cpu / program_cpu:.3f})"
            print(f"| {label} | {cells[0]} | {cells[1]} | {ratio} | {cells[2]} |")

        images = [write(d / f"image-{i}.sfc", 8 * MiB) for i in range(args.images)]
        single = [zelvohash.hash_file(p) for p in images]

        def one_thread():
            return [zelvohash.hash_file(p) for p in images]

        def threads():
            with concurrent.futures.ThreadPoolExecutor(args.threads) as pool:
                return list(pool.map(zelvohash.hash_file, images))

        def processes(at_once):
            """The program on every image, at_once runs at a time: what the machine gives."""
            running, devnull = set(), [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
            for p in images:
                if len(running) == at_once:
                    running.discard(os.wait()[0])
                running.add(os.posix_spawn(program, [program, str(p)], os.environ,
                                           file_actions=devnull))
            for _ in running:
                os.wait()

        assert threads() == single
        m = rounds({
            "one": lambda: timed(one_thread),
            "many": lambda: timed(threads),
            "program": lambda: timed(lambda: processes(1)),
            "programs": lambda: timed(lambda: processes(args.threads)),
        }, max(3, args.runs // 6))
        one, many = m["one"][0], m["many"][0]
        print(f"\n{args.images} images of 8 MiB (.sfc), hash_file() on one thread: "
              f"{one * 1e3:.0f} ms; on {args.threads} threads: {many * 1e3:.0f} ms; "
              f"speed-up {one / many:.2f}x")
        one, many = m["program"][0], m["programs"][0]
        print(f"The program on each, one run at a time: {one * 1e3:.0f} ms; {args.threads} at a "
              f"time: {many * 1e3:.0f} ms; speed-up {one / many:.2f}x "
              f"(load average {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
