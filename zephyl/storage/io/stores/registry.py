"""The stores, one entry per URL scheme: scheme -> the module that opens and reads its objects.

A store module (`StoreModule`) has `open_objects(location, options,
filesystem)`: the `RemoteObject`s of one URL or glob, each given the store's
transport (how it is read: common.Transport) as it is opened. Modules are
imported when a URL of theirs is first opened, and the library they need is
looked for first, so that a missing one is named with the command that
installs it. A new store or protocol is one `register()` call (or one entry
below), which returns the store it replaces, if any.
"""

from __future__ import annotations

import importlib
import importlib.util
from dataclasses import dataclass
from typing import Any, Protocol, cast

from zephyl.storage.io.stores.common import SCHEME, RemoteObject, public

__all__ = ["Store", "StoreModule", "opener", "register", "schemes"]


class StoreModule(Protocol):
    """What a store's module gives: the objects of one URL or glob, opened."""

    def open_objects(self, location: str, options: dict[str, str], filesystem: Any) -> list[RemoteObject]: ...


@dataclass(frozen=True)
class Store:
    """A store: its module, the library the module needs, and how to install that library."""

    module: str
    needs: str
    install: str


OBSTORE = Store(
    "zephyl.storage.io.stores.obstore",
    "obstore",
    "pip install 'zephyl-native[remote]' (or pass an fsspec file system as filesystem=)",
)
FSSPEC = Store("zephyl.storage.io.stores.fsspec", "fsspec", "pip install fsspec (and the file system's own package)")

_REGISTRY: dict[str, Store] = {
    scheme: OBSTORE for scheme in ("s3", "s3a", "gs", "az", "adl", "azure", "abfs", "abfss", "http", "https")
}


def register(scheme: str, store: Store) -> Store | None:
    """Read `scheme://` URLs with `store`; the store the scheme had, which this
    replaces (None if it had none)."""
    if not isinstance(store, Store):
        raise TypeError(f"store must be a registry.Store, not {type(store).__name__}")
    scheme = scheme.lower()
    replaced = _REGISTRY.get(scheme)
    _REGISTRY[scheme] = store
    return replaced


def schemes() -> list[str]:
    """The URL schemes read without `filesystem=`."""
    return sorted(_REGISTRY)


def _load(store: Store) -> StoreModule:
    if importlib.util.find_spec(store.needs) is None:
        raise ImportError(f"reading these objects needs {store.needs}: {store.install}")
    return cast(StoreModule, importlib.import_module(store.module))


def opener(location: str, filesystem: object | None) -> StoreModule:
    """The store module that opens `location` (an fsspec file system's when one is given)."""
    if filesystem is not None:
        return _load(FSSPEC)
    match = SCHEME.match(location)
    scheme = match.group(1).lower() if match else ""
    store = _REGISTRY.get(scheme)
    if store is None:
        raise ValueError(
            f"{public(location)}: no store reads {scheme}:// URLs here (those read are "
            f"{', '.join(s + '://' for s in schemes())}); pass an fsspec file system as filesystem= for others"
        )
    return _load(store)
