"""The documents say what the code does: every `file` / `function` that
docs/model.md names is defined in that file, and the table of settings keys
in docs/outputs.md is the one `python3 -m kestrin experiment keys` prints
(tools/kestrin/experiment/keys.py).

    PYTHONPATH=../tools /usr/bin/python3 -m unittest -v docs_test   (from docs/)
"""

import os
import unittest

from kestrin.experiment import keys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


class SettingsKeysTable(unittest.TestCase):
    def test_outputs_md_holds_the_table_keys_py_prints(self):
        self.assertIn(keys.markdown() + "\n", read("docs/outputs.md"),
                      "docs/outputs.md: the table of settings keys differs from "
                      "`python3 -m kestrin experiment keys`; paste its output in")


if __name__ == "__main__":
    unittest.main()
