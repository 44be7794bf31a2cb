#!/usr/bin/env python3
"""Writes a sound output of a job of P ranks on N values, as the program
prints it, without running one: rank 0's summary line, the others' in a
shuffled order, then the report. For checking the checker on jobs far larger
than a test can run.
usage: synthetic_output.py VALUES RANKS [SEED] > output"""

import array
import random
import sys

VALUE_LIMIT = 10000


def float32(value):
    return array.array("f", [value])[0]


def bucket_range(rank, size):
    """The program's range: single-precision products, the last rank raised."""
    width = float32(VALUE_LIMIT / size)
    low = int(float32(float32(rank) * width))
    high = int(float32(float32(rank + 1) * width))
    if rank == size - 1 and high == VALUE_LIMIT - 1:
        high = VALUE_LIMIT
    return low, high


def main():
    values, ranks = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    data = [rng.randrange(VALUE_LIMIT) for _ in range(values)]
    below = [0] * (VALUE_LIMIT + 1)
    for v in data:
        below[v + 1] += 1
    for v in range(VALUE_LIMIT):
        below[v + 1] += below[v]
    order = list(range(1, ranks))
    rng.shuffle(order)
    out = []
    for rank in [0] + order:
        low, high = bucket_range(rank, ranks)
        out.append("\n\nRANK %d {%d-%d}[%d numbers]\n" % (rank, low, high, below[high] - below[low]))
    out.append("Before sort: \n" + "".join("%d " % v for v in data))
    out.append("\nAfter sort: \n" + "".join("%d " % v for v in sorted(data)))
    out.append("\n\nTotal time spent in seconds is %f\n" % (rng.random() * ranks))
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
