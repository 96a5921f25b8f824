"""The reading engine: which blocks a window reads and how they are joined
(`plan`), the background reads that keep them in flight (`pipeline`), and the
loader that follows a sampler's windows and hands out its records (`loader`).
"""
