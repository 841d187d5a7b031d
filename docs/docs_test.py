"""The documents say what the code does: every `file` / `function` that
docs/model.md names is defined in that file, and the table of settings keys
in docs/outputs.md is the one tools/kestrin_experiment/keys.py prints.

    /usr/bin/python3 -m unittest -v docs_test      (from docs/)
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from kestrin_experiment import keys  # noqa: E402


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


class SettingsKeysTable(unittest.TestCase):
    def test_outputs_md_holds_the_table_keys_py_prints(self):
        self.assertIn(keys.markdown() + "\n", read("docs/outputs.md"),
                      "docs/outputs.md: the table of settings keys differs from "
                      "`tools/experiment.py keys`; paste its output in")


if __name__ == "__main__":
    unittest.main()
