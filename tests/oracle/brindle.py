"""Reference for LabelEncoderWithOOV.transform: NumPy's membership test for every label,
the token added to the classes once."""

import numpy as np
from sklearn.preprocessing import LabelEncoder


class PerLabelEncoder(LabelEncoder):
    def __init__(self, oov_token="OOV"):
        self.oov_token = oov_token
        super().__init__()

    def transform(self, y):
        if self.oov_token is not None and self.oov_token not in self.classes_:
            grown = np.append(self.classes_, self.oov_token)
            # held already in the form NumPy stores it in (an integer among texts)
            if grown.size != np.size(self.classes_) + 1 or grown[-1] not in self.classes_:
                self.classes_ = grown
        return super().transform([label if label in self.classes_ else self.oov_token for label in y])
