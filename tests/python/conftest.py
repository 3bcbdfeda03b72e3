import os

import pytest

# Set by `make test-sanitize`: under AddressSanitizer a failed allocation aborts
# the process instead of raising MemoryError, so such cases are skipped there.
SANITIZED = os.environ.get("QUANDREL_SANITIZED") == "1"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "not_under_asan: needs allocation failures to raise MemoryError")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if not SANITIZED:
        return
    skip = pytest.mark.skip(reason="AddressSanitizer aborts on failed allocations")
    for item in items:
        if "not_under_asan" in item.keywords:
            item.add_marker(skip)
