"""Regenerate tests/data/rng.json, the expected outputs of the seeded draws.

Computes, with Python's unbounded integers reduced modulo 2^64 / 2^128:
  pcg64[seed]  first five outputs of PCG XSL RR 128/64 seeded from one uint64
               (seed bytes from a PCG32 stream that advances before each output);
  mix[z]       the SplitMix64 output function of z (no golden-gamma add first);
  unit[z]      ((z >> 11) + 1) * 2^-53, written with repr() so it round-trips.
Nothing here imports the library, so the C++ tests compare against an
independent derivation.

    .venv/bin/python tests/data/make_rng.py          # rewrite rng.json
    .venv/bin/python tests/data/make_rng.py --check  # exit 1 if rng.json differs
"""

import argparse
import json
import sys
from pathlib import Path

ABOUT = (
    "Independently computed values for the seeded draws. pcg64[seed] = the first five 64-bit outputs "
    "of the PCG XSL RR 128/64 generator seeded from that uint64; mix[z] = the SplitMix64 output "
    "function of z; unit[z] = ((z >> 11) + 1) * 2^-53. Produced by tests/data/make_rng.py (plain "
    "Python, independent of the library)."
)
OUT = Path(__file__).resolve().with_name("rng.json")
M64 = (1 << 64) - 1
M128 = (1 << 128) - 1
PCG32_MULT = 6364136223846793005
PCG32_INC = 11634580027462260723
PCG64_MULT = 0x2360ED051FC65DA44385DF649FCCF645

PCG_SEEDS = [0, 1, 42, M64]
# 0x9E3779B97F4A7C15, the golden gamma, probes a value with every byte populated.
MIX_INPUTS = [0, 1, 0x9E3779B97F4A7C15, 123456789]


def rotr32(x, r):
    r &= 31
    return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


def rotr64(x, r):
    r &= 63
    return ((x >> r) | (x << ((64 - r) & 63))) & M64


def mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def unit(z):
    # Exact: a 53-bit integer times a power of two needs no rounding in float64.
    return ((z >> 11) + 1) * 2.0**-53


def pcg64_outputs(seed, count=5):
    state, seed_bytes = seed, b""
    for _ in range(8):
        state = (state * PCG32_MULT + PCG32_INC) & M64
        word = rotr32((((state >> 18) ^ state) >> 27) & 0xFFFFFFFF, state >> 59)
        seed_bytes += word.to_bytes(4, "little")
    s = int.from_bytes(seed_bytes[:16], "little")
    inc = int.from_bytes(seed_bytes[16:], "little") | 1
    s = ((s + inc) * PCG64_MULT + inc) & M128
    out = []
    for _ in range(count):
        s = (s * PCG64_MULT + inc) & M128
        out.append(rotr64((s >> 64) ^ (s & M64), s >> 122))
    return out


def document():
    # Decimal strings: JSON numbers cannot carry every uint64 (or every double) losslessly everywhere.
    return {
        "about": ABOUT,
        "pcg64": {str(s): [str(x) for x in pcg64_outputs(s)] for s in PCG_SEEDS},
        "mix": {str(z): str(mix(z)) for z in MIX_INPUTS},
        "unit": {str(z): repr(unit(z)) for z in MIX_INPUTS},
    }


def first_difference(old, new, path="$"):
    if type(old) is not type(new):
        return f"{path}: {old!r} != {new!r}"
    if isinstance(old, dict):
        for k in list(old) + [k for k in new if k not in old]:
            if k not in old or k not in new:
                return f"{path}.{k}: present in only one of the files"
            diff = first_difference(old[k], new[k], f"{path}.{k}")
            if diff:
                return diff
        return None
    if isinstance(old, list):
        for i, (a, b) in enumerate(zip(old, new)):
            diff = first_difference(a, b, f"{path}[{i}]")
            if diff:
                return diff
        if len(old) != len(new):
            return f"{path}: length {len(old)} != {len(new)}"
        return None
    return None if old == new else f"{path}: {old!r} != {new!r}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="verify the existing file instead of writing it")
    args = parser.parse_args()
    text = json.dumps(document(), indent=2)
    if args.check:
        old = json.loads(OUT.read_text())
        diff = first_difference(old, json.loads(text))
        if diff:
            print(f"{OUT.name} is stale; first difference (file vs computed) at {diff}", file=sys.stderr)
            return 1
        print(f"{OUT.name} is up to date")
        return 0
    OUT.write_text(text)
    print(f"wrote {OUT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
