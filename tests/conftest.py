import os

from hypothesis import HealthCheck, settings

# The object servers of the object-storage tests, as fixtures.
from objservers import moto_endpoint, object_server, s3_bucket  # noqa: F401

# Timing varies on shared machines; examples are judged on results only.
settings.register_profile("default", deadline=None, max_examples=200)
settings.register_profile("ci", deadline=None, max_examples=200, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("ci" if os.environ.get("CI") else "default")
