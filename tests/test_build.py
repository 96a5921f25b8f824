"""Building from source without a C++ compiler says what is missing and where the wheel is."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_configuring_without_a_compiler_names_what_is_missing_and_the_wheel(tmp_path: Path) -> None:
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("needs cmake")
    result = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(tmp_path / "build")],
        env={**os.environ, "CXX": str(tmp_path / "no-such-c++")},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode != 0
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert "needs a C++20 compiler, and none was found" in message
    assert f'tried "{tmp_path / "no-such-c++"}", from the environment variable CXX' in message
    assert "apt-get install g++" in message and "pip install zephyl_native-*.whl" in message
