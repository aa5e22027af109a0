"""scikit-learn's own estimator checks on lumarc.MLPClassifier and lumarc.MLPRegressor, with the
small settings scikit-learn's test suite gives its own MLPs (max_iter=100)."""

import pytest

pytest.importorskip("sklearn")

from lumarc import MLPClassifier, MLPRegressor  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402


# Every check passes: none is declared as an expected failure.
# Few iterations: the fits stop before they converge, as in scikit-learn's own runs of these checks.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks([MLPClassifier(max_iter=100), MLPRegressor(max_iter=100)])
def test_scikit_learn_checks(estimator, check):
    check(estimator)
