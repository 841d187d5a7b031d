"""The documents say what the code does: every `file:function` that
docs/model.md names is defined in that file (and every file it names
exists), and the table of settings keys
in docs/outputs.md is the one `python3 -m kestrin experiment keys` prints
(tools/kestrin/experiment/keys.py).

    PYTHONPATH=../tools /usr/bin/python3 -m unittest -v docs_test   (from docs/)
"""

import os
import re
import unittest

from kestrin.experiment import keys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


# `dir/file.cpp:Function` or `dir/file.cpp:Class::Function`, in backticks.
REFERENCE = re.compile(r"`([\w./-]+\.(?:cpp|h)):((?:\w+::)*\w+)`")
# A plain path of the repository in backticks: `dir/file.ext`.
PATH = re.compile(r"`((?:[\w-]+/)+[\w.-]+\.(?:cpp|h|py|md))`")


def strip_comments(text):
    """The code without its comments and string literals (so that a name in
    a comment or a message does not count as a definition)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == "'" and 0 < i < n - 1 and text[i - 1].isalnum() and text[i + 1].isalnum():
            out.append(c)  # a digit separator: 1'000'000
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def defines(code, name):
    """Whether code defines a function `name` (a body follows the parameter
    list, after qualifiers, a trailing return type or an initialiser list),
    as distinct from declaring or calling it."""
    for match in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\s*\(", code):
        depth, i = 0, match.end() - 1
        while i < len(code):
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
            if depth == 0:
                break
        rest = code[i:i + 200]
        if re.match(r"\s*(?:const|noexcept|override|final|\s)*(?:->[^;{]*)?(?::[^;{]*)?\{", rest):
            return True
    return False


class ModelReferences(unittest.TestCase):
    """docs/model.md names, for each equation, the file and the function
    that computes it."""

    def setUp(self):
        self.text = read("docs/model.md")

    def test_every_named_function_is_defined_in_its_file(self):
        references = set(REFERENCE.findall(self.text))
        self.assertGreater(len(references), 40)
        for path, function in sorted(references):
            with self.subTest(reference=f"{path}:{function}"):
                self.assertTrue(os.path.isfile(os.path.join(ROOT, path)), f"{path}: no such file")
                code = strip_comments(read(path))
                *owners, name = function.split("::")
                self.assertTrue(defines(code, name), f"{path} defines no function {name}")
                for owner in owners:
                    self.assertRegex(code, r"\b(?:class|struct)\s+" + owner + r"\b|\b" + owner + "::" + name,
                                     f"{path}: {name} is not a member of {owner}")

    def test_every_named_file_exists(self):
        for path in sorted(set(PATH.findall(self.text))):
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(ROOT, path))
                                or os.path.exists(os.path.join(HERE, path)), f"{path}: no such file")

    def test_the_checker_tells_definitions_from_calls_and_declarations(self):
        code = strip_comments("""
            // Run() { in a comment }
            int Answer();
            void Caller() { if (Answer()) { Run(x); } }
            long double Evaluator::Squash(long double v) const {
            Tree Grow(Random& random,
                      int depth) {
            const char* text = "Hidden() {";
            constexpr long kBig = 1'000'000;
            void After() {
        """)
        self.assertTrue(defines(code, "Caller"))
        self.assertTrue(defines(code, "Squash"))
        self.assertTrue(defines(code, "Grow"))
        self.assertTrue(defines(code, "After"))
        self.assertFalse(defines(code, "Answer"))
        self.assertFalse(defines(code, "Run"))
        self.assertFalse(defines(code, "Hidden"))


class SettingsKeysTable(unittest.TestCase):
    def test_outputs_md_holds_the_table_keys_py_prints(self):
        self.assertIn(keys.markdown() + "\n", read("docs/outputs.md"),
                      "docs/outputs.md: the table of settings keys differs from "
                      "`python3 -m kestrin experiment keys`; paste its output in")


if __name__ == "__main__":
    unittest.main()
