"""Records out of bytes: the source contract every format gives (`source`), raw
records and .npy arrays with the base the formats share (`arrays`), Arrow IPC
files (`arrow`) and Parquet files (`parquet`), each read through `io`'s range
readers.
"""
