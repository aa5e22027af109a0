"""Sphinx helpers of lumarc's documentation site: the gallery's command lines and image scraper."""

import ast
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The gallery: every script of examples/ runs at build time with a short run's arguments; its
# plots are the PNG files it writes into its --out-dir, picked up by the scraper below.
GALLERY_OUT = ROOT / "docs" / "_build" / "gallery-output"
GALLERY_ARGS = {
    "digits_classifier.py": ["--epochs", "20"],
    "diabetes_regression.py": ["--epochs", "20"],
    "hyperparameter_sweep.py": [
        "--epochs",
        "2",
        "--threads",
        "2",
        "--rows",
        "400",
        "--folds",
        "2",
        "--widths",
        "16",
        "32",
        "--learning-rates",
        "0.01",
        "--l2",
        "0",
        "1e-4",
    ],
}

WRITES_FILES = {"digits_classifier.py", "hyperparameter_sweep.py"}  # those take --out-dir


class ResetArgv:
    """The command line each example runs with."""

    def __call__(self, gallery_conf, script_vars):
        name = Path(script_vars["src_file"]).name
        args = GALLERY_ARGS.get(name, [])
        if name in WRITES_FILES:
            args = args + ["--out-dir", str(GALLERY_OUT / Path(name).stem)]
        return args

    def __repr__(self):
        return "ResetArgv()"


class WrittenPNGScraper:
    """Shows the PNG files an example wrote into its --out-dir since the last block."""

    def __init__(self):
        self.seen = set()

    def __call__(self, block, block_vars, gallery_conf):
        from sphinx_gallery.scrapers import figure_rst

        folder = GALLERY_OUT / Path(block_vars["src_file"]).stem
        written = sorted(p for p in folder.glob("*.png") if p not in self.seen)
        image_names = []
        for png, image_path in zip(written, block_vars["image_path_iterator"], strict=False):
            self.seen.add(png)
            Path(image_path).write_bytes(png.read_bytes())
            image_names.append(image_path)
        return figure_rst(image_names, gallery_conf["src_dir"])

    def __repr__(self):
        return "WrittenPNGScraper()"


# A word that ends in an underscore (numpy.False_) is a reference in reStructuredText; the
# module's docstrings are plain text with Google-style sections, so such words are escaped.
TRAILING_UNDERSCORE = re.compile(r"(?<![`\\])\b(\w+)_(?=\W|$)")


def escape_plain_text(app, what, name, obj, options, lines):
    if name.startswith("lumarc_core"):
        lines[:] = [TRAILING_UNDERSCORE.sub(r"\1\\_", line) for line in lines]


# Napoleon reads a property's first line "text: more" as "type: description"; a property's
# docstring is kept as written.
_property_docstrings = {}


def keep_property_docstring(app, what, name, obj, options, lines):
    if what in ("property", "attribute"):
        _property_docstrings[name] = list(lines)


def restore_property_docstring(app, what, name, obj, options, lines):
    if name in _property_docstrings:
        lines[:] = _property_docstrings.pop(name)


def skip_scikit_learn_member(app, what, name, obj, skip, options):
    """The estimators' methods that scikit-learn defines are documented by scikit-learn."""
    if getattr(obj, "__module__", None) and obj.__module__.split(".")[0] == "sklearn":
        return True
    return None


def stub_signatures(stub=ROOT / "lumarc_core.pyi"):
    """Signatures from the type stub, by qualified name (lumarc_core.Module.predict): the types
    a type checker sees, without pybind11's self argument; a list of the overloads."""
    found = {}

    def visit(body, prefix, in_class):
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, f"{prefix}{node.name}.", True)
            elif isinstance(node, ast.FunctionDef):
                args = node.args
                static = any(ast.unparse(d) == "staticmethod" for d in node.decorator_list)
                if in_class and not static and args.posonlyargs:
                    args.posonlyargs = args.posonlyargs[1:]
                elif in_class and not static and args.args:
                    args.args = args.args[1:]
                line = f"({ast.unparse(args)})"
                if node.returns:
                    line += f" -> {ast.unparse(node.returns)}"
                found.setdefault(prefix + node.name, []).append(line)

    visit(ast.parse(stub.read_text()).body, "lumarc_core.", False)
    return found


_STUB = None


def signature_from_stub(app, what, name, obj, options, signature, return_annotation):
    global _STUB
    if not name.startswith("lumarc_core.") or what not in ("class", "method", "function"):
        return None
    if _STUB is None:
        _STUB = stub_signatures()
    if what == "class":  # the constructor's arguments
        lines = [line.partition(" -> ")[0] for line in _STUB.get(f"{name}.__init__", [])]
    else:
        lines = _STUB.get(name)
    # Of overloads, the last: the stub lists the most general one last.
    return (lines[-1], "") if lines else None


def setup(app):
    app.connect("autodoc-process-signature", signature_from_stub)
    app.connect("autodoc-skip-member", skip_scikit_learn_member)
    app.connect("autodoc-process-docstring", escape_plain_text, priority=100)
    app.connect("autodoc-process-docstring", keep_property_docstring, priority=200)
    app.connect("autodoc-process-docstring", restore_property_docstring, priority=900)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
