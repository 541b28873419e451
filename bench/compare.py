#!/usr/bin/env python3
"""Times whole zelvohash runs beside md5sum and openssl on generated files.

Usage: bench/compare.py [--runs N] [--zelvohash PATH]

Commands of one case run alternately, N rounds, so a change in machine load
hits all of them alike. Prints the median wall time of each command, its ratio
to the case's reference, and its peak resident memory as /usr/bin/time -f %M
reports it.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

root = pathlib.Path(__file__).resolve().parent.parent


def make_files(d):
    def write(name, size, head=b""):
        p = d / name
        with open(p, "wb") as f:
            f.write(head)
            left = size - len(head)
            while left:
                n = min(left, 1 << 24)
                f.write(os.urandom(n))
                left -= n
        return str(p)

    nes = b"NES\x1a\x40\x00\x00\x00" + bytes(8)  # 64 banks: a 1 MiB PRG window
    return {
        "plain": write("plain-512MiB", 512 << 20),
        "tiny": write("tiny", 1),
        "snes1": write("one-byte.sfc", 1),
        "nes": write("ines-2MiB.sfc", 2 << 20, nes),
        "disc": write("disc-700MiB.bin", 700 << 20),
    }


def timed(cmd):
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, _ = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}")
    return elapsed


def peak_kib(cmd):
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd,
                       stdout=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--zelvohash", default=str(root / "build/release/zelvohash"))
    args = ap.parse_args()
    z = args.zelvohash

    with tempfile.TemporaryDirectory(prefix="zelvohash-bench-") as tmp:
        f = make_files(pathlib.Path(tmp))
        md5sum_twice = ["sh", "-c", 'md5sum "$0" && md5sum "$0"', f["disc"]]
        cases = [
            ("512 MiB, plain MD5 only", [
                ("md5sum", ["md5sum", f["plain"]]),
                ("openssl md5", ["openssl", "md5", f["plain"]]),
                ("zelvohash", [z, f["plain"]]),
            ]),
            ("1-byte file, plain MD5 only", [
                ("md5sum", ["md5sum", f["tiny"]]),
                ("zelvohash", [z, f["tiny"]]),
            ]),
            ("1-byte .sfc (8 MiB SNES stream)", [
                ("md5sum", ["md5sum", f["snes1"]]),
                ("zelvohash", [z, f["snes1"]]),
            ]),
            ("2 MiB .sfc with iNES header (3 methods)", [
                ("md5sum", ["md5sum", f["nes"]]),
                ("zelvohash", [z, f["nes"]]),
            ]),
            ("700 MiB .bin (Genesis + plain MD5)", [
                ("md5sum twice", md5sum_twice),
                ("zelvohash", [z, f["disc"]]),
            ]),
        ]
        print(f"{'case / command':<44} {'median s':>10} {'ratio':>7} {'peak KiB':>9}")
        for title, commands in cases:
            for _, cmd in commands:  # warm the page cache
                timed(cmd)
            times = {name: [] for name, _ in commands}
            for _ in range(args.runs):
                for name, cmd in commands:
                    times[name].append(timed(cmd))
            ref = statistics.median(times[commands[0][0]])
            print(title)
            for name, cmd in commands:
                m = statistics.median(times[name])
                print(f"  {name:<42} {m:>10.4f} {m / ref:>7.3f} {peak_kib(cmd):>9}")


if __name__ == "__main__":
    main()
