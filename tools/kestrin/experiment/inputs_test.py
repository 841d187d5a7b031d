"""The inputs an experiment generates per run: the same files as
make-example for the same seed, written where the run's settings name
them, the keys recorded, and what a description may and may not give."""

import os
import shutil
import tempfile
import unittest

from . import description, inputs
from .. import ini, launch
from ..make_example import main as make_example

ROOT = os.path.dirname(launch.PACKAGE_PARENT)  # the checkout
REFERENCE = os.path.join(ROOT, "examples", "reference")
GENERATED = ("Market/Dstar.txt", "Data.txt", "DimA.txt", "DimB.txt", "DimC.txt")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class GenerateTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.run = os.path.join(self.tmp.name, "run")
        shutil.copytree(REFERENCE, self.run)

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_seed_gives_make_examples_inputs_for_that_seed(self):
        keys = inputs.generate(self.run, {"dividend_seed": "seed"}, 7, 300)
        self.assertEqual(keys, {"dividend_seed": "7", "dividend_mean": "10", "dividend_variance": "4",
                                "initial_price": "80.0"})
        made = os.path.join(self.tmp.name, "made")
        make_example([made, "--seed", "7"])
        for name in GENERATED[1:]:
            self.assertEqual(read(os.path.join(self.run, name)), read(os.path.join(made, name)), name)
        # 300 generations and the margin: the first 400 of make-example's.
        ours = read(os.path.join(self.run, GENERATED[0])).split(b"\r\n")
        theirs = read(os.path.join(made, GENERATED[0])).split(b"\r\n")
        self.assertEqual(ours[:-1], theirs[:400])
        settings = os.path.join(self.run, "Kestrin.ini")
        self.assertEqual({k: ini.read(settings, "Inputs", k) for k in keys}, keys)

    def test_mean_variance_and_price_and_the_settings_paths(self):
        settings = os.path.join(self.run, "Kestrin.ini")
        ini.write(settings, "Common", "Data_File", "Inputs/Lags.txt")
        ini.write(settings, "Common", "X_Var", "X00\\X01\\X02\\")
        keys = inputs.generate(self.run, {"dividend_seed": "3", "dividend_mean": "12",
                                          "dividend_variance": "2"}, 3, 50)
        # The default price is the equilibrium of the run's settings:
        # (12 - 0.5 * 2 * 1) / 0.1.
        self.assertAlmostEqual(float(keys["initial_price"]), 110.0)
        lags = read(os.path.join(self.run, "Inputs", "Lags.txt")).decode().split("\r\n")
        self.assertEqual(lags[0].split(), ["110.000"] * 3)
        self.assertEqual(len(lags[1].split()), 10)
        dividends = [float(d) for d in read(os.path.join(self.run, GENERATED[0])).split()]
        self.assertEqual(len(dividends), 150)
        self.assertAlmostEqual(sum(dividends) / len(dividends), 12, delta=0.5)

    def test_what_is_refused(self):
        settings = os.path.join(self.run, "Kestrin.ini")
        ini.write(settings, "Common", "DimA_File", "../outside.txt")
        with self.assertRaisesRegex(inputs.InputsError, "DimA_File = ../outside.txt lies outside the run"):
            inputs.generate(self.run, {"dividend_seed": "1"}, 1, 10)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "outside.txt")))
        ini.write(settings, "Common", "DimA_File", "DimA.txt")
        with self.assertRaisesRegex(inputs.InputsError, r"is not above 0; set initial_price"):
            inputs.generate(self.run, {"dividend_seed": "1", "dividend_variance": "100"}, 1, 10)
        cases = [("dividend_seed", "seed", None), ("dividend_seed", "-3", None),
                 ("dividend_seed", "1.5", "'1.5' is not an integer (or 'seed', the run's own seed)"),
                 ("dividend_mean", "x", "'x' is not a number"),
                 ("dividend_mean", "nan", "'nan' is not a finite number"),
                 ("dividend_variance", "-1", "-1 is below 0"), ("initial_price", "0", "0 is not above 0")]
        for name, text, why in cases:
            with self.subTest(f"{name} = {text}"):
                self.assertEqual(inputs.check_value(inputs.find(name), text), why)


class DescriptionTest(unittest.TestCase):
    def read(self, body):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "study.txt")
            with open(path, "w") as f:
                f.write(f"base = {REFERENCE}\ngenerations = 100\nseeds = 1 2\n" + body)
            return description.read(path)

    def test_input_keys_set_and_varied(self):
        exp = self.read("set dividend_seed = seed\nvary dividend_variance = 2 4\n")
        self.assertEqual([(r.seed, r.values) for r in exp.runs],
                         [(1, {"dividend_variance": "2"}), (2, {"dividend_variance": "2"}),
                          (1, {"dividend_variance": "4"}), (2, {"dividend_variance": "4"})])
        self.assertEqual(exp.plan()["fixed"], {"dividend_seed": "seed"})

    def test_the_school_study_is_one_description(self):
        exp = description.read(os.path.join(ROOT, "examples", "school-study.txt"))
        self.assertEqual((exp.generations, exp.varied_keys, exp.plan()["fixed"]),
                         (14000, ["LibraryProb"], {"dividend_seed": "seed"}))
        self.assertEqual([(r.seed, r.values["LibraryProb"]) for r in exp.runs],
                         [(s, lib) for lib in ("0", "50") for s in range(1, 7)])

    def test_input_keys_refused_with_the_line(self):
        cases = [("set dividend_mean = ten\n", "study.txt:4: dividend_mean: 'ten' is not a number"),
                 ("set Traders.dividend_seed = 1\n", "study.txt:4: dividend_seed generates the inputs; "
                                                     "it has no section"),
                 ("vary dividend_variance = 10 100\n",
                  "study.txt:4: run-003: " + os.path.join(REFERENCE, "Kestrin.ini")
                  + ": the equilibrium price (mean − Lambda·variance·H0)/Irate = -400 is not above 0; "
                  "set initial_price")]
        for body, message in cases:
            with self.subTest(body):
                with self.assertRaises(description.DescriptionError) as e:
                    self.read(body)
                self.assertIn(message, str(e.exception))


if __name__ == "__main__":
    unittest.main()
