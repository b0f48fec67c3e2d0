#!/usr/bin/env python3
"""Makes the pinned files seed-N.in0 in this directory again.

Run it from anywhere with python3: python3 tests/data/make_pinned.py
It rewrites every file below from the arithmetic alone, sharing no code
with the tool, and prints each seed's first six draws, which
tests/random_source_test.cpp holds for some of them. After a run,
`git status tests/data` must show nothing changed.

The random source: a 32-bit state, set to the seed; each draw steps it to
state * 214013 + 2531011 mod 2^32 and yields bits 16 to 30 of the new state.
The file: a draw d gives the candidate d % 100 + 1; the candidates are kept
at their first appearance until all of 1..100 have come; the file is "50",
then the kept numbers two at a time in the order kept, each line ended by
CR LF.
"""

import pathlib

# Spread over the seed's 32 bits, and the seeds that the clock tests reach
# which differ from these below bit 31.
SEEDS = [
    0,
    1,
    5,
    1 << 16,
    (1 << 24) + 1,
    (1 << 30) + 12345,
    (1 << 31) - 1,
    (1 << 32) - 2,
]


def draws(seed):
    state = seed
    while True:
        state = (state * 214013 + 2531011) % (1 << 32)
        yield (state >> 16) & 0x7FFF


def file_bytes(seed):
    kept = []
    for draw in draws(seed):
        candidate = draw % 100 + 1
        if candidate not in kept:
            kept.append(candidate)
            if len(kept) == 100:
                break
    lines = ["50"] + [f"{kept[i]} {kept[i + 1]}" for i in range(0, 100, 2)]
    return "".join(line + "\r\n" for line in lines).encode("ascii")


def main():
    here = pathlib.Path(__file__).resolve().parent
    for seed in SEEDS:
        (here / f"seed-{seed}.in0").write_bytes(file_bytes(seed))
        source = draws(seed)
        first = [next(source) for _ in range(6)]
        print(f"seed {seed}: first draws {first}")


if __name__ == "__main__":
    main()
