"""The experiment description: the runs a good one gives, and the file and
line a bad one is refused with, as tables of cases."""

import os
import tempfile
import unittest

from . import description

# Ten price lags: G_Gap may be at most 109 - 10.
BASE_INI = ("[Traders]\r\nG_Gap=20\r\n[Common]\r\n"
            "X_Var=" + "".join(f"X{i:02d}\\" for i in range(10)) + "\r\nY_Var=Y00\\Y01\\\r\n")


class DescriptionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        os.makedirs(os.path.join(self.dir, "base"))
        with open(os.path.join(self.dir, "base", "Kestrin.ini"), "w", newline="") as f:
            f.write(BASE_INI)

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def read(self, body, head="base = base\ngenerations = 10\n"):
        return description.read(self.write("sweep.txt", head + body))

    def runs(self, exp):
        return [(r.run_id, r.seed, r.values) for r in exp.runs]

    def test_good_descriptions_give_their_runs(self):
        self.write("design.csv", "Traders.G_Gap, Theta3 ,Seed\n10,0.5,7\n\n20,0.25,8\n")
        self.write("noseed.csv", "G_Gap\n10\n20\n")
        cases = [
            ("seeds = 3 1", [("run-001", 3, {}), ("run-002", 1, {})]),
            ("replications = 2  # comment\n# a line of comment\n", [("run-001", 1, {}), ("run-002", 2, {})]),
            ("seeds = 1 2\nvary G_Gap = 10 20", [("run-001", 1, {"G_Gap": "10"}), ("run-002", 2, {"G_Gap": "10"}),
                                                 ("run-003", 1, {"G_Gap": "20"}), ("run-004", 2, {"G_Gap": "20"})]),
            ("seeds = 5\nVARY g_gap = 10 20\nvary Theta3 = 0.5 1",  # the grid: the first key outermost
             [("run-001", 5, {"g_gap": "10", "Theta3": "0.5"}), ("run-002", 5, {"g_gap": "10", "Theta3": "1"}),
              ("run-003", 5, {"g_gap": "20", "Theta3": "0.5"}), ("run-004", 5, {"g_gap": "20", "Theta3": "1"})]),
            ("design = design.csv", [("run-001", 7, {"G_Gap": "10", "Theta3": "0.5"}),
                                     ("run-002", 8, {"G_Gap": "20", "Theta3": "0.25"})]),
            ("seeds = 1 2\ndesign = noseed.csv", [("run-001", 1, {"G_Gap": "10"}), ("run-002", 2, {"G_Gap": "10"}),
                                                  ("run-003", 1, {"G_Gap": "20"}), ("run-004", 2, {"G_Gap": "20"})]),
        ]
        for body, runs in cases:
            with self.subTest(body=body):
                self.assertEqual(self.runs(self.read(body)), runs)

    def test_settings_and_directories(self):
        exp = self.read("seeds = 1\nset LibraryProb = 0\nset Traders.Theta1 = 0.5\npage = auto\n"
                        "vary G_Gap = 10\n")
        self.assertEqual(exp.fixed, {"LibraryProb": ("0", "sweep.txt:4"), "Traders.Theta1": ("0.5", "sweep.txt:5")})
        self.assertEqual((exp.page, exp.generations, exp.varied_keys), ("auto", 10, ["G_Gap"]))
        self.assertEqual(exp.base, os.path.join(self.dir, "base"))
        self.assertEqual(exp.out, os.path.join(self.dir, "sweep"))  # the description's name
        self.assertEqual(self.read("seeds = 1\nout = ../elsewhere/x\n").out,
                         os.path.normpath(os.path.join(self.dir, "..", "elsewhere", "x")))
        self.assertEqual(description.targets_of("G_Gap"),
                         [("Kestrin.ini", "Traders"), ("KestrinA.ini", "Business_School")])
        self.assertEqual(description.targets_of("traders.G_Gap"), [("Kestrin.ini", "Traders")])
        plan = self.read("seeds = 1 2\nvary G_Gap = 10\n").plan()
        self.assertEqual(plan["runs"][1], {"run_id": "run-002", "seed": 2, "values": {"G_Gap": "10"}})

    def test_bad_descriptions_are_refused_with_file_and_line(self):
        self.write("dup.csv", "G_Gap,Seed\n10,7\n20,7\n10,7\n")
        self.write("short.csv", "G_Gap,Theta3\n10\n")
        self.write("badkey.csv", "G_Gapp\n10\n")
        self.write("empty.csv", "G_Gap\n\n")
        head = "base = base\ngenerations = 10\nseeds = 1\n"
        cases = [
            (head + "vary G_Gapp = 10 20", "sweep.txt:4: unknown settings key 'G_Gapp'"),
            (head + "vary LibraryProb = 50 0.5", "sweep.txt:4: LibraryProb: '0.5' is not a valid integer value"),
            (head + "vary G_Gap = 10 20 10", "sweep.txt:4: G_Gap = 10 appears twice"),
            (head + "set Irate = 0", "sweep.txt:4: Irate: must not be 0"),
            (head + "set Theta3 = 2", "sweep.txt:4: Theta3: 2 is outside 0 .. 1"),
            (head + "set Lambda = 1,5", "sweep.txt:4: Lambda: '1,5' is not a valid floating point value"),
            (head + "set G_Gap = 10 20", "sweep.txt:4: set G_Gap takes one value"),
            (head + "set G_Gap = 10\nvary Traders.G_Gap = 20", "sweep.txt:5: G_Gap is already set on line 4"),
            (head + "vary G_Gap = 106", "sweep.txt:4: G_Gap: 106 is outside 1 .. 101"),
            (head + "vary G_Gap = 99 100", "sweep.txt:4: G_Gap = 100: with 10 lags G_Gap must be 1 to 99"),
            (head + "set Stop_No = 3", "sweep.txt:4: Stop_No is a control flag"),
            (head + "set Gen_No = 3", "sweep.txt:4: Gen_No is set by 'generations'"),
            (head + "set School.G_Gap = 3", "sweep.txt:4: no settings file has key G_Gap in section [School]"),
            (head + "set G_Gap =", "sweep.txt:4: G_Gap: no value"),
            (head + "tempo = 3", "sweep.txt:4: unknown directive 'tempo'"),
            (head + "just words", "sweep.txt:4: expected 'name = value', found 'just words'"),
            (head + "page = on", "sweep.txt:4: page must be off or auto, found 'on'"),
            (head + "vary G_Gap = 10\ndesign = dup.csv", "sweep.txt:4: vary and design exclude each other"),
            ("base = base\ngenerations = 10\nseeds = 4 4", "sweep.txt:3: seed 4 appears twice"),
            ("base = base\ngenerations = 0\nseeds = 1", "sweep.txt:2: generations must be at least 1"),
            ("base = base\ngenerations = ten\nseeds = 1", "sweep.txt:2: generations: 'ten' is not an integer"),
            ("base = base\ngenerations = 10\nseeds = 2147483648", "sweep.txt:3: Seed: '2147483648' is not a valid"),
            ("base = base\ngenerations = 10\nreplications = 0", "sweep.txt:3: replications must be at least 1"),
            ("base = nowhere\ngenerations = 10\nseeds = 1", "sweep.txt:1: base nowhere: no Kestrin.ini there"),
            ("generations = 10\nseeds = 1", "sweep.txt: no 'base = DIRECTORY' line"),
            ("base = base\nseeds = 1", "sweep.txt: no 'generations = N' line"),
            ("base = base\ngenerations = 10\nvary G_Gap = 10", "sweep.txt:3: no seeds"),
            (head + "design = dup.csv", "dup.csv:4: repeats dup.csv:2: two runs with seed 7"),
            (head + "design = short.csv", "short.csv:2: 1 values for 2 columns"),
            (head + "design = badkey.csv", "badkey.csv:1: unknown settings key 'G_Gapp'"),
            (head + "design = empty.csv", "empty.csv: the design has no runs"),
            (head + "design = none.csv", "sweep.txt:4: design "),
        ]
        for text, message in cases:
            with self.subTest(text=text.splitlines()[-1]):
                with self.assertRaises(description.DescriptionError) as caught:
                    description.read(self.write("sweep.txt", text + "\n"))
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "sweep")))  # nothing made


if __name__ == "__main__":
    unittest.main()
