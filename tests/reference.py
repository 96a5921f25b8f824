"""A slow, plain-Python model of the module, used as an oracle by the tests.

Written straight from the definitions, with no shortcuts, so that it is easy
to read and check by eye.
"""

MASK = (1 << 64) - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15


def mix64(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def hash64(key, data):
    return mix64(((key ^ data) + GOLDEN_GAMMA) & MASK)


def bits_for(n):
    return 1 if n <= 1 else (n - 1).bit_length()


class Feistel:
    def __init__(self, key, n, rounds=6):
        self.key, self.n, self.rounds = key, n, rounds
        self.half_bits = (bits_for(n) + 1) >> 1
        self.half_mask = (1 << self.half_bits) - 1

    def encrypt(self, x):
        left, right = x >> self.half_bits, x & self.half_mask
        for r in range(self.rounds):
            f = hash64(hash64(self.key, r), right)
            left, right = right, (left ^ f) & self.half_mask
        return (left << self.half_bits) | right

    def decrypt(self, y):
        left, right = y >> self.half_bits, y & self.half_mask
        for r in reversed(range(self.rounds)):
            f = hash64(hash64(self.key, r), left)
            left, right = (right ^ f) & self.half_mask, left
        return (left << self.half_bits) | right

    def _walk(self, x, step):
        if self.n < 2:
            return 0
        x = step(x)
        while x >= self.n:
            x = step(x)
        return x

    def forward(self, x):
        return self._walk(x, self.encrypt)

    def backward(self, y):
        return self._walk(y, self.decrypt)


class BlockShuffle:
    """The block mapping as a bijection of [0, N): the slot that reads the
    partial last block holds only that block's items."""

    def __init__(self, n, b, seed, rounds=6):
        self.n, self.b, self.seed, self.rounds = n, b, seed, rounds
        self.num_blocks = -(-n // b)
        self.blocks = Feistel(hash64(seed, 0), self.num_blocks, rounds)
        self.last_slot = self.blocks.backward(self.num_blocks - 1) if self.num_blocks >= 2 else 0

    def block_size(self, block):
        return max(0, min(self.b, self.n - block * self.b))

    def intra(self, block):
        return Feistel(hash64(block + 1, self.seed), self.block_size(block), self.rounds)

    def slot_sizes(self):
        return [self.block_size(self.blocks.forward(s)) for s in range(self.num_blocks)]

    def permute(self, p):
        assert 0 <= p < self.n
        for slot, size in enumerate(self.slot_sizes()):
            if p < size:
                block = self.blocks.forward(slot)
                return block * self.b + self.intra(block).forward(p)
            p -= size
        raise AssertionError("unreachable")

    def order(self):
        out = []
        for slot in range(self.num_blocks):
            block = self.blocks.forward(slot)
            intra = self.intra(block)
            out += [block * self.b + intra.forward(j) for j in range(self.block_size(block))]
        return out


def clamped_order(n, b, seed, rounds=6):
    """The older mapping that clamps the in-block offset to the size of the
    block read at that slot; it agrees with BlockShuffle whenever it is a
    bijection."""
    shuffle = BlockShuffle(n, b, seed, rounds)
    return [_clamped(shuffle, b, p) for p in range(n)]


def _clamped(shuffle, b, p):
    block = shuffle.blocks.forward(p // b)
    size = shuffle.block_size(block)
    offset = min(p % b, max(size, 1) - 1)
    return block * b + shuffle.intra(block).forward(offset)
