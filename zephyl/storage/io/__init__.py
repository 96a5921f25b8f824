"""Bytes in: the thread pools reads run on (`executor`), range readers
(`files`), the locations a source is given, opened as range readers
(`locations`), and the object stores behind remote locations (`stores`).
Nothing here knows a file format or a sampler's order.
"""
