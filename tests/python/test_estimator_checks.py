"""scikit-learn's own estimator checks on lumarc.MLPClassifier and lumarc.MLPRegressor, with the
small settings scikit-learn's test suite gives its own MLPs (max_iter=100)."""

import pytest

pytest.importorskip("sklearn")

from lumarc import MLPClassifier, MLPRegressor  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import lumarc_core as lc  # noqa: E402

# Checks that cannot pass, with the reason; the goal is none.
EXPECTED_FAILED = {}
if not hasattr(lc, "BinaryCrossEntropyLoss"):
    EXPECTED_FAILED["MLPClassifier"] = {
        check: "multi-label targets train with lumarc_core.BinaryCrossEntropyLoss, which this "
               "build does not have"
        for check in ("check_classifiers_multilabel_representation_invariance",
                      "check_classifiers_multilabel_output_format_predict",
                      "check_classifiers_multilabel_output_format_predict_proba",
                      "check_classifiers_multilabel_output_format_decision_function")}


def expected_failed_checks(estimator):
    return EXPECTED_FAILED.get(type(estimator).__name__, {})


# Few iterations: the fits stop before they converge, as in scikit-learn's own runs of these checks.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks(
    [MLPClassifier(max_iter=100), MLPRegressor(max_iter=100)],
    expected_failed_checks=expected_failed_checks)
def test_scikit_learn_checks(estimator, check):
    check(estimator)
