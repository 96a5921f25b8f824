"""The reading engine: which blocks a window reads and how they are joined
(`plan`), the background reads that keep them in flight (`pipeline`, and
`submitted`: a fetch whose reads are under way), one pass handing out
records in the sampler's order (`iteration`), and the loader that follows a
sampler's windows and says where each pass begins (`loader`).
"""
