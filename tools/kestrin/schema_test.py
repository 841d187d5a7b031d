"""The agreement test: every copy of the schema equals the table of
protocol/schema.h, as `Primerp --schema` prints it; and the tools read it
as the programs write their files."""

import os
import unittest

from . import schema
from .experiment import collect, keys


def bin_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("KESTRIN_BIN_DIR") or os.path.join(here, "..", "..", "build", "release", "bin")


class AgreementTest(unittest.TestCase):
    def test_every_copy_agrees_with_the_programs_table(self):
        self.assertEqual(schema.differences(bin_dir()), [])

    def test_the_header_lines_are_the_labels_after_their_indents(self):
        for file in ("Data1.txt", "Learning.txt"):
            header = "".join(" " * c["header_indent"] + c["name"] for c in schema.COLUMNS[file])
            self.assertEqual(header.split(), schema.column_names(file))
        self.assertEqual(len("".join(" " * c["header_indent"] + c["name"]
                                     for c in schema.COLUMNS["Data1.txt"])), 298)


class DatabaseNamesTest(unittest.TestCase):
    CASES = [("GEN", "gen"), ("P(t+1)", "price"), ("D(t+1)", "dividend"), ("BeSNo", "be_s_no"),
             ("Twealth3", "twealth3"), ("BreedTry", "breed_try"), ("RatioMedian", "ratio_median")]

    def test_each_column_has_its_one_name(self):
        for header, name in self.CASES:
            with self.subTest(header=header):
                self.assertEqual(collect.column_name(header), name)
        for file, columns in schema.COLUMNS.items():
            names = [c["database"] for c in columns]
            self.assertEqual(len(names), len(set(names)), file)


class KeysTest(unittest.TestCase):
    def test_a_key_both_files_hold_alike_is_one_entry(self):
        full = keys.find("Full")
        self.assertEqual([k.files for k in full], [keys.BOTH])
        self.assertEqual([k.files for k in keys.find("DepthLimit")], [keys.M, keys.S])
        entries = sum(len(k.files) for k in keys.KEYS)
        self.assertEqual(entries, len(schema.KEYS))


if __name__ == "__main__":
    unittest.main()
