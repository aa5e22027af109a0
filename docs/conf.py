"""Sphinx configuration of lumarc's documentation site.

`make docs` builds it from the module `make` built: build/ and python/ come first on the path, so
the API pages show the docstrings and signatures of that build.
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = Path(os.environ.get("LUMARC_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(BUILD_DIR), str(ROOT / "python"), str(Path(__file__).parent / "_ext")]

from lumarc_docs import ResetArgv, WrittenPNGScraper  # noqa: E402

import lumarc_core  # noqa: E402

project = "lumarc"
author = "the lumarc developers"
copyright = "the lumarc developers"
release = version = lumarc_core.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx.ext.napoleon",  # the docstrings' Args:/Returns: (and NumPy-style) sections
    "lumarc_docs",
    "myst_nb",
    "sphinx_gallery.gen_gallery",
]

# The gallery also writes each example as a notebook, for download: not a page of its own.
exclude_patterns = ["_build", "sg_execution_times.rst", "auto_examples/*.ipynb"]
templates_path = ["_templates"]
# The docstrings and the examples write code in single backquotes, and options as --epochs.
default_role = "literal"
smartquotes = False
nitpicky = True
# Types from other libraries in the module's signatures: this site has no inventories of theirs
# (it builds offline), so their names are left unlinked.
nitpick_ignore_regex = [
    ("py:.*", r"(numpy|np|collections|typing|os|pathlib|sklearn|scipy|onnx|pandas)(\..*)?"),
    ("py:.*", r"(numpy\.)?typing\..*"),
    # pybind11's array shapes and flags, numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]
    ("py:class", r"(m|n|flags\..*)"),
]
suppress_warnings = ["config.cache"]  # the gallery's callables in the configuration

# The API reference: one page per class and function, from the module's own docstrings, with the
# signatures of its type stub (docs/_ext/lumarc_docs.py).
autosummary_generate = True
autodoc_default_options = {
    "members": True,
    "undoc-members": True,
    "special-members": "__call__, __len__, __iter__, __getitem__",
}
autoclass_content = "both"  # the class's docstring and its constructor's
autodoc_member_order = "bysource"
autodoc_inherit_docstrings = False
add_module_names = False
# Parameters as a plain list: the estimators' NumPy-style types ("array-like of shape
# (n_samples, n_features)") are prose, not names to link.
napoleon_use_param = False
napoleon_use_rtype = False

# Guide pages and the notebook are Markdown (MyST); the notebook runs at every build.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_execution_in_temp = True
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r".*\.py$",
    "reset_argv": ResetArgv(),
    "image_scrapers": ("matplotlib", WrittenPNGScraper()),
    "abort_on_example_error": True,
    "download_all_examples": False,
    "remove_config_comments": True,
    "write_computation_times": False,
    "plot_gallery": "True",
    "run_stale_examples": True,  # the module may have changed since the last build
}

html_theme = "pydata_sphinx_theme"
html_title = f"lumarc {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_static_path = []
