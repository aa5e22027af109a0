"""Makes the freshly built extension importable and offers small shared fixtures."""

import os
import sys

build_dir = os.environ.get("LUMARC_BUILD_DIR")
if build_dir:
    sys.path.insert(0, build_dir)
