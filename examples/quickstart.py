"""Quickstart: open a training result with zephlin and predict.

Builds a small real training result from scikit-learn's wine dataset (a FLAML model
trained in a few seconds, label encoders, generated features), opens it with
`zephlin`, predicts the held-out rows, prints a few predictions with the accuracy and
saves the confusion matrix as an image.

    python examples/quickstart.py [output folder]
"""

import os
import sys
import time

os.environ.setdefault("MPLBACKEND", "Agg")

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "tests"))

import pandas as pd  # noqa: E402
from sklearn.datasets import load_wine  # noqa: E402

from fixtures.build import result_config, write_result  # noqa: E402

CONFIG = result_config("cultivar", "classification", id_index="bottle", SplitType="stratified", RandomSeed=7)

FEATURES = [
    "divide###flavanoids|||total_phenols$$$",
    "multiply###alcohol|||color_intensity$$$",
    "log###proline$$$",
    "aggregate###mean|||proline|||region$$$",
    "count###region$$$",
]


def main(out):
    start = time.time()
    wine = load_wine(as_frame=True)
    table = wine.frame.rename(columns={"target": "cultivar"})
    table["cultivar"] = table["cultivar"].map(dict(enumerate(wine.target_names)))
    # A text feature and an identifier, as uploaded tables have them.
    table["region"] = pd.cut(table["hue"], 3, labels=["north", "centre", "south"]).astype(str)
    table.insert(0, "bottle", range(len(table)))
    table = table.sample(frac=1.0, random_state=0).reset_index(drop=True)
    train, held_out = table.iloc[:140], table.iloc[140:].reset_index(drop=True)

    folder = os.path.join(out, "wine_result")
    features = write_result(folder, train, CONFIG, FEATURES)
    print(f"training result written to {folder} ({len(features)} generated features)")

    from orbilux.orbilux import zephlin

    client = zephlin(folder)
    data_path = os.path.join(out, "held_out.csv")
    held_out.drop(columns=["cultivar"]).to_csv(data_path, index=False)
    codes = client.predict(data_path)
    predicted = client.labeldecode(pd.Series(codes, name="cultivar"))

    shown = pd.DataFrame({"bottle": held_out["bottle"], "predicted": predicted, "actual": held_out["cultivar"]})
    print(shown.head(8).to_string(index=False))
    accuracy = (predicted == held_out["cultivar"]).mean()
    print(f"accuracy on {len(held_out)} held-out bottles: {accuracy:.3f}")

    chart = os.path.join(out, "confusion_matrix.png")
    client.plot_confusion_matrix(held_out["cultivar"].to_numpy(), predicted.to_numpy(), path=chart)
    print(f"confusion matrix saved to {chart}")
    print(f"done in {time.time() - start:.1f}s")
    return accuracy


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "quickstart_out")
    os.makedirs(target, exist_ok=True)
    main(target)
