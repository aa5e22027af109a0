"""Lumarc: small neural networks on the CPU. The compute core is the extension module
lumarc_core; this package adds scikit-learn estimators on top of it (scikit-learn is imported
only when they are used: ``pip install 'lumarc-core[sklearn]'``)."""

import lumarc_core

__version__ = lumarc_core.__version__
__all__ = ["MLPClassifier", "MLPRegressor"]


def __getattr__(name):
    if name in __all__:
        from lumarc import _mlp  # imports scikit-learn, with a clear error when it is missing

        return getattr(_mlp, name)
    raise AttributeError(f"module 'lumarc' has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + __all__)
