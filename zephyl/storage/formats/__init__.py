"""Records out of bytes: the source contract every format gives (`source`), raw
records and .npy arrays with the base the formats share (`arrays`), Arrow IPC
files (`arrow`), Parquet files (`parquet`, with its footers in
`parquet_footer` and Hive partitions in `partitions`), sources read through
a local cache (`cached`), each read through `io`'s range readers, and sources
read as one (`concatenation`).
"""
