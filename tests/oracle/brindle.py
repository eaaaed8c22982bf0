"""Reference for LabelEncoderWithOOV.transform: NumPy's membership test for every label,
the token added to the classes once, every code the label's last position in classes_;
without a token, any unseen label refused as the base encoder refuses it."""

import numpy as np
from sklearn.preprocessing import LabelEncoder


def _is_nan(value):
    return isinstance(value, (float, np.floating)) and np.isnan(value)


def _holds_nan(classes):
    return any(_is_nan(c) for c in np.ravel(classes).tolist())


def _unseen_error(classes, unseen):
    # worded as the base words it: the first missing text, or the distinct unseen numbers
    if isinstance(classes, np.ndarray) and classes.dtype.kind not in "OUS":
        try:
            shown = str(np.unique(np.array(unseen, dtype=object)).tolist())
        except Exception:
            shown = str(unseen)
    else:
        shown = repr(unseen[0])
    return ValueError(f"y contains previously unseen labels: {shown}")


class PerLabelEncoder(LabelEncoder):
    def __init__(self, oov_token="OOV"):
        self.oov_token = oov_token
        super().__init__()

    def _held(self, token):
        return token in self.classes_ or (_is_nan(token) and _holds_nan(self.classes_))

    def _position(self, label):
        classes = self.classes_
        if _is_nan(label):
            hits = [i for i, c in enumerate(classes.tolist()) if _is_nan(c)]
        else:
            hits = np.flatnonzero(classes == label).tolist()
        return hits[-1]

    def transform(self, y):
        if self.oov_token is not None and not self._held(self.oov_token):
            grown = np.append(self.classes_, self.oov_token)
            # held already in the form NumPy stores it in (an integer among texts)
            if grown.size != np.size(self.classes_) + 1 or grown[-1] not in self.classes_:
                self.classes_ = grown
        if self.oov_token is None:
            # NaN is never `in` an array, but the base knows it when the classes hold one
            labels = list(y)
            unseen = [label for label in labels if not self._held(label)]
            if unseen:
                raise _unseen_error(self.classes_, unseen)
        else:
            labels = [label if label in self.classes_ else self.oov_token for label in y]
        # The base checks and converts the labels; it finds numeric codes by a binary search
        # that assumes sorted classes, so those are taken by position here.
        codes = super().transform(labels)
        classes = self.classes_
        if not labels or not isinstance(classes, np.ndarray) or classes.dtype.kind in "OUS":
            return codes
        return np.array([self._position(label) for label in labels], dtype=codes.dtype)
