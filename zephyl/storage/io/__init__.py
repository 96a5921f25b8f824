"""Bytes in: the thread pools reads run on (`executor`), range readers and the
locations they open (`files`), and the object stores behind remote locations
(`stores`). Nothing here knows a file format or a sampler's order.
"""
