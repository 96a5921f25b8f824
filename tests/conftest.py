import os

from hypothesis import HealthCheck, settings

# The object servers of the object-storage tests, as fixtures.
from objservers import moto_endpoint, object_server, s3_bucket  # noqa: F401

# Timing varies on shared machines; examples are judged on results only.
settings.register_profile("default", deadline=None, max_examples=200)
settings.register_profile("ci", deadline=None, max_examples=200, suppress_health_check=[HealthCheck.too_slow])
# Under an emulator (the aarch64 wheel's tests) a Python step costs tens of times
# more: fewer examples, the same laws.
settings.register_profile(
    "emulated", deadline=None, max_examples=10, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large]
)
settings.load_profile(os.environ.get("ZEPHYL_HYPOTHESIS_PROFILE") or ("ci" if os.environ.get("CI") else "default"))
