"""The stores, one entry per URL scheme: scheme -> the module that opens and reads its objects.

A store module has `open_objects(location, options, filesystem)` (the
`RemoteObject`s of one URL or glob) and `transport(obj)` (how one object is
read: common.Transport). Modules are imported when a URL of theirs is first
opened, and the library they need is looked for first, so that a missing one
is named with the command that installs it. A new store or protocol is one
`register()` call (or one entry below).
"""

from __future__ import annotations

import importlib
import importlib.util
from dataclasses import dataclass
from types import ModuleType
from typing import TYPE_CHECKING, Any

from zephyl.storage.io.stores.common import SCHEME, public

if TYPE_CHECKING:
    from zephyl.storage.io.stores.common import RemoteObject, Transport

__all__ = ["Store", "opener", "register", "schemes", "transport"]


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


def register(scheme: str, store: Store) -> None:
    """Read `scheme://` URLs with `store` (replacing the entry the scheme had)."""
    _REGISTRY[scheme.lower()] = store


def schemes() -> list[str]:
    """The URL schemes read without `filesystem=`."""
    return sorted(_REGISTRY)


def _load(store: Store) -> ModuleType:
    if importlib.util.find_spec(store.needs) is None:
        raise ImportError(f"reading these objects needs {store.needs}: {store.install}")
    return importlib.import_module(store.module)


def opener(location: str, filesystem: object | None) -> Any:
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


def transport(obj: RemoteObject) -> Transport:
    """How `obj` is read: through its fsspec file system, or the store of its URL's scheme."""
    module = opener(obj._root + "/", obj._filesystem)
    return module.transport(obj)  # type: ignore[no-any-return]
