"""Where the tests find the real instrument files: ``../shared/data`` beside the
repository (as CI places it), or the folder named by QUANDREL_SHARED_DATA (a git
worktree lives elsewhere). Tests that need the files skip with the reason when the
folder is absent."""

import os
import pathlib

import pytest

SHARED = pathlib.Path(
    os.environ.get("QUANDREL_SHARED_DATA") or pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "data"
)
needs_shared = pytest.mark.skipif(not SHARED.is_dir(), reason=f"the shared data folder {SHARED} is absent")
