"""The object-store layer under its first name: `zephyl.storage.io.stores` holds it now.

Importing this module imports numpy, and neither obstore nor fsspec.
"""

from __future__ import annotations

from zephyl.storage.io.stores import ObjectChangedError, RemoteObject, UnverifiedObjectWarning, is_remote, open_remote

__all__ = ["ObjectChangedError", "RemoteObject", "UnverifiedObjectWarning", "is_remote", "open_remote"]
