"""The labels of facts.json: docs/outputs.md shows the table they are
declared in, every key the facts hold has a label (cli_test checks the
same on a real run), and the parts in braces read as words."""

import os
import unittest

import numpy as np

from . import labels
from .facts import clean, compute_facts, flatten
from .facts_test import SETTINGS
from .options import AnalysisOptions
from .testing import garch_like, series_from_returns

DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "outputs.md")


def unlabelled(facts):
    """The keys of facts that no pattern of labels.FACTS describes, or that
    more than one does."""
    return [k for k in flatten(clean(facts))
            if sum(1 for regex, *_ in labels._COMPILED if regex.match(k)) != 1]


class LabelsTest(unittest.TestCase):
    def test_the_docs_show_the_declared_table(self):
        with open(DOCS, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, labels.with_table(text),
                         "docs/outputs.md is stale: run python3 -m kestrin.analysis.labels "
                         "docs/outputs.md (from tools/)")

    def test_every_key_of_the_facts_has_a_label(self):
        f = compute_facts(series_from_returns(garch_like(700, np.random.default_rng(5))), SETTINGS,
                          options=AnalysisOptions(burn_in=100, block=200))
        self.assertEqual(len(f.data["blocks"]["each"]), 3)
        self.assertEqual(unlabelled(f.data), [])

    def test_labels_read_as_words_with_units(self):
        cases = [
            ("autocorrelation.abs_r.ljung_box.10.p_value", "Ljung–Box p of |r|, 10 lags",
             "probability"),
            ("learning.by_kind.after_300.breed.rate",
             "share of mutations and crossovers accepted (after generation 300)", "fraction"),
            ("price.after_burn_in.mean_above_equilibrium_pct",
             "mean price above the equilibrium (after the burn-in)", "%"),
            ("blocks.each.3.bds.grid.7.p_value", "block 3: BDS cell 7: p", "probability"),
            ("trees.ave_node.mean_sample", "mean tree size over the sample", "nodes"),
            ("trees.ave_depth.last", "mean tree depth in the last generation", "levels"),
            ("settings.ljung_box_lags", "Ljung–Box lags", "lags"),
        ]
        for key, label, unit in cases:
            with self.subTest(key):
                self.assertEqual((labels.label(key), labels.unit(key)), (label, unit))
        self.assertEqual(labels.label("no.such.key"), "no.such.key")


if __name__ == "__main__":
    unittest.main()
