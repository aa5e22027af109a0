"""ONNX for the estimators: export_onnx (the engine's export plus the output activation) and the
skl2onnx converters, registered as soon as both lumarc's estimators and skl2onnx are imported,
whichever comes first, so that skl2onnx.to_onnx converts pipelines that hold them."""

import importlib.abc
import os
import sys
import tempfile


def export_onnx(estimator, path, X_example):
    """Write the fitted estimator's network with its output activation to an ONNX file."""
    try:
        import onnx
        from onnx import helper
    except ImportError as error:
        raise ImportError(
            "export_onnx needs the onnx package: pip install 'lumarc-core[onnx]' (onnx 1.23.2)"
        ) from error
    X = estimator._check_X(X_example, reset=False)
    if X.shape[0] == 0:
        raise ValueError("export_onnx: X_example has no rows; pass one or more samples")
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(suffix=".onnx", dir=folder)
    os.close(fd)
    try:
        softmax = estimator.out_activation_ == "softmax"
        estimator.lumarc_model_.export_onnx(tmp, X[:1], softmax=softmax)
        if estimator.out_activation_ == "logistic":
            model = onnx.load(tmp)
            graph = model.graph
            for node in graph.node:
                node.output[:] = ["logits" if name == "output" else name for name in node.output]
            graph.node.append(helper.make_node("Sigmoid", ["logits"], ["probability"]))
            if estimator.n_outputs_ == 1:
                # Two columns, as predict_proba gives them: [1 - p, p].
                graph.initializer.append(
                    helper.make_tensor("one", onnx.TensorProto.FLOAT, [], [1.0])
                )
                graph.node.extend(
                    [
                        helper.make_node("Sub", ["one", "probability"], ["complement"]),
                        helper.make_node(
                            "Concat", ["complement", "probability"], ["output"], axis=1
                        ),
                    ]
                )
                width = 2
            else:
                graph.node.append(helper.make_node("Identity", ["probability"], ["output"]))
                width = estimator.n_outputs_
            del graph.output[:]
            graph.output.append(
                helper.make_tensor_value_info("output", onnx.TensorProto.FLOAT, ["batch", width])
            )
            onnx.checker.check_model(model, full_check=True)
            onnx.save(model, tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def register_skl2onnx():
    """Registers the converters (idempotent): skl2onnx's own for scikit-learn's MLPs, which
    read the same fitted attributes (coefs_, intercepts_, activation, out_activation_)."""
    from skl2onnx import update_registered_converter
    from skl2onnx.operator_converters.multilayer_perceptron import (
        convert_sklearn_mlp_classifier,
        convert_sklearn_mlp_regressor,
    )
    from skl2onnx.shape_calculators.linear_classifier import (
        calculate_linear_classifier_output_shapes,
    )
    from skl2onnx.shape_calculators.linear_regressor import (
        calculate_linear_regressor_output_shapes,
    )

    from lumarc._mlp import MLPClassifier, MLPRegressor

    update_registered_converter(
        MLPClassifier,
        "LumarcMLPClassifier",
        calculate_linear_classifier_output_shapes,
        convert_sklearn_mlp_classifier,
        options={
            "zipmap": [True, False, "columns"],
            "nocl": [True, False],
            "output_class_labels": [False, True],
        },
    )
    update_registered_converter(
        MLPRegressor,
        "LumarcMLPRegressor",
        calculate_linear_regressor_output_shapes,
        convert_sklearn_mlp_regressor,
    )


class _RegisterAfterImport(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Runs register_skl2onnx once skl2onnx has been imported (importing skl2onnx costs about
    a second, so lumarc never imports it itself)."""

    def find_spec(self, fullname, path, target=None):
        if fullname != "skl2onnx":
            return None
        sys.meta_path.remove(self)
        try:
            import importlib.util

            spec = importlib.util.find_spec(fullname)
        finally:
            sys.meta_path.insert(0, self)
        if spec is None or spec.loader is None:
            return None
        self._loader = spec.loader
        spec.loader = self
        return spec

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        self._loader.exec_module(module)
        if self in sys.meta_path:
            sys.meta_path.remove(self)
        register_skl2onnx()


def install_skl2onnx_hook():
    if "skl2onnx" in sys.modules:
        register_skl2onnx()
    elif not any(isinstance(f, _RegisterAfterImport) for f in sys.meta_path):
        sys.meta_path.insert(0, _RegisterAfterImport())


__all__ = ["export_onnx", "register_skl2onnx", "install_skl2onnx_hook"]
