"""Makes the new side of the game-synth pair: the old tar with seeded, scattered edits.

usage: python3 game_synth_edit.py OLD NEW [SEED]   (prints what it did)

The edits are those a game update makes to packed data: small in-place changes, inserted and
dropped assets, blocks moved to another place in the archive and assets re-encoded (fresh
bytes of about the same size). The seed is fixed (SEED picks another one, for a series of builds that each change the one
before), so every run writes the same file.
"""

import random
import sys


def main(source: str, destination: str, seed: int = 20240601) -> None:
    with open(source, "rb") as old:
        data = bytearray(old.read())
    old_size = len(data)
    rng = random.Random(seed)
    fresh = 0
    counts = {"poke": 0, "insert": 0, "delete": 0, "move": 0, "reencode": 0}
    ops = ["poke"] * 200 + ["insert"] * 30 + ["delete"] * 30 + ["move"] * 10 + ["reencode"] * 5
    rng.shuffle(ops)
    for op in ops:
        size = len(data)
        if op == "poke":  # 1..64 changed bytes in place
            length = rng.randint(1, 64)
            at = rng.randrange(size - length)
            data[at:at + length] = rng.randbytes(length)
            fresh += length
        elif op == "insert":  # 4 KiB..256 KiB of new data
            length = rng.randint(4096, 256 * 1024)
            at = rng.randrange(size)
            data[at:at] = rng.randbytes(length)
            fresh += length
        elif op == "delete":  # drop 4 KiB..1 MiB
            length = rng.randint(4096, 1 << 20)
            at = rng.randrange(size - length)
            del data[at:at + length]
        elif op == "move":  # cut 1..8 MiB and paste it elsewhere
            length = rng.randint(1 << 20, 8 << 20)
            at = rng.randrange(size - length)
            block = bytes(data[at:at + length])
            del data[at:at + length]
            to = rng.randrange(len(data))
            data[to:to] = block
        else:  # re-encode 256 KiB..2 MiB of an asset
            length = rng.randint(256 * 1024, 2 << 20)
            at = rng.randrange(size - length)
            data[at:at + length] = rng.randbytes(length)
            fresh += length
        counts[op] += 1
    with open(destination, "wb") as new:
        new.write(data)
    print(f"edits {counts}; fresh bytes {fresh}; old {old_size} bytes; new {len(data)} bytes")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], *(int(a) for a in sys.argv[3:4]))
