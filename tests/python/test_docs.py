"""The documentation site: every public name has an API page, the notebook runs, and the site
`make docs` built renders in headless Chromium, with a search that finds `fast_fit` (it runs in
JavaScript, so only a browser shows it) and internal links that all resolve."""

import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest
from models import child_env

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
SITE = DOCS / "_build" / "html"


def public_names():
    """Every public name of the module and of the package, as module.name."""
    import lumarc

    import lumarc_core

    names = {f"lumarc_core.{n}" for n in dir(lumarc_core) if not n.startswith("_")}
    return names | {f"lumarc.{n}" for n in lumarc.__all__}


def api_index_entries():
    """The names the API index lists in its autosummary tables, under their module."""
    entries, module = set(), None
    in_table = False
    for line in (DOCS / "api" / "index.rst").read_text().splitlines():
        if m := re.match(r"\.\. (?:current)?module:: (\S+)", line):
            module = m[1]
        elif line.startswith(".. autosummary::"):
            in_table = True
        elif in_table and re.match(r"   \w+$", line):
            entries.add(f"{module}.{line.strip()}")
        elif in_table and line and not line.startswith("   "):
            in_table = False
    return entries


def test_every_public_name_has_an_api_page():
    """A class added to the module (or a name dropped from it) must change the API index."""
    entries = api_index_entries()
    assert sorted(public_names() - entries) == [], "public names without an API page"
    assert sorted(entries - public_names()) == [], "API pages of names the module does not have"


def test_the_notebook_runs(tmp_path):
    """The notebook (a model class in a cell, a progress bar, the loss plot, the ONNX export)
    runs from top to bottom on a kernel that imports this build."""
    pytest.importorskip("nbclient", reason="the documentation's packages (make docs)")
    pytest.importorskip("ipykernel", reason="the documentation's packages (make docs)")
    notebook = DOCS / "notebooks" / "training_in_a_notebook.ipynb"
    run = (
        "import sys, nbformat\n"
        "from nbclient import NotebookClient\n"
        "nb = nbformat.read(sys.argv[1], as_version=4)\n"
        "NotebookClient(nb, timeout=300, kernel_name='python3',\n"
        "               resources={'metadata': {'path': sys.argv[2]}}).execute()\n"
        "print(sum(1 for c in nb.cells for o in c.get('outputs', [])\n"
        "          if 'image/png' in o.get('data', {})), 'plots')\n"
    )
    env = child_env(tests=False)
    env.pop("MPLBACKEND", None)  # the kernel's inline backend shows the plot
    proc = subprocess.run(
        [sys.executable, "-c", run, str(notebook), str(tmp_path)],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 plots" in proc.stdout
    assert (tmp_path / "digits.onnx").stat().st_size > 0


# The built site, opened in Chromium.

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
needs_site = pytest.mark.skipif(
    not (SITE / "index.html").exists(),
    reason="the site is not built (make docs; make test builds it)",
)
needs_browser = pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed")


def chromium(*args):
    # As root Chromium runs only without its sandbox; the site is local files. The browser is not
    # ours to instrument: a sanitizer runtime preloaded for the module's tests would hang it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    proc = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", *args],
        capture_output=True,
        text=True,
        timeout=180,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout


@needs_site
@needs_browser
def test_the_index_renders_and_is_screenshotted():
    dom = chromium("--dump-dom", (SITE / "index.html").as_uri())
    for text in ("User guide", "API reference", "Examples", "Quick start", "Search"):
        assert text in dom
    screenshot = DOCS / "_build" / "index.png"
    screenshot.unlink(missing_ok=True)
    chromium("--window-size=1280,900", f"--screenshot={screenshot}", (SITE / "index.html").as_uri())
    assert screenshot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert screenshot.stat().st_size > 10_000  # a page, not a blank window


@needs_site
@needs_browser
def test_the_search_page_finds_fast_fit():
    # The results appear only once the page's JavaScript has loaded the index and searched.
    dom = chromium(
        "--virtual-time-budget=20000", "--dump-dom", (SITE / "search.html").as_uri() + "?q=fast_fit"
    )
    assert "api/generated/lumarc_core.JITGraph.html#lumarc_core.JITGraph.fast_fit" in dom
    assert re.search(r"Search finished, found [1-9]\d* pages? matching", dom)


@needs_site
def test_every_public_name_has_a_built_page():
    missing = [
        n for n in sorted(public_names()) if not (SITE / "api" / "generated" / f"{n}.html").exists()
    ]
    assert not missing


class _Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        for key in ("href", "src"):
            if attrs.get(key) and not (tag == "link" and attrs.get("rel") == "preload"):
                self.links.append(attrs[key])


def parse(page, cache={}):  # noqa: B006 (a cache of parsed pages)
    if page not in cache:
        parser = _Links()
        parser.feed(page.read_text(errors="replace"))
        cache[page] = parser
    return cache[page]


@needs_site
def test_internal_links_resolve():
    """Every relative link of every page names a file of the site, and an anchor in it."""
    broken = []
    pages = [p for p in SITE.rglob("*.html") if "_static" not in p.parts]
    for page in pages:
        for link in parse(page).links:
            url = urlsplit(link)
            if url.scheme or url.netloc or link.startswith("javascript:"):
                continue
            target = (page.parent / unquote(url.path)).resolve() if url.path else page
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{page.relative_to(SITE)}: {link}")
            elif (
                url.fragment
                and target.suffix == ".html"
                and unquote(url.fragment) not in parse(target).ids
            ):
                broken.append(f"{page.relative_to(SITE)}: {link} (no such anchor)")
    assert len(pages) > 40
    assert not broken, "\n".join(broken[:50])
