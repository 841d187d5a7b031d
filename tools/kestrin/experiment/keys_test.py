"""The key checks: which texts the programs accept for a key, as a table of
cases, and the lookups the description relies on."""

import unittest

from . import keys


def key(name, section=None):
    """The one entry of a key; "Section.Key" picks the entry of one program
    where the two hold a key differently (DepthLimit, G_Gap)."""
    if "." in name:
        section, name = name.split(".", 1)
    found = [k for k in keys.find(name) if section is None or k.section == section]
    assert len(found) == 1, (name, found)
    return found[0]


class CheckValueTest(unittest.TestCase):
    CASES = [  # key, text, None when accepted or the start of why not
        # 32-bit integers, in plain decimal.
        ("Full", "50", None),
        ("Full", "+50", None),
        ("Full", "-3", None),
        ("Full", "2147483647", None),
        ("Full", "2147483648", "'2147483648' is not a valid integer value"),
        ("Full", "-2147483648", None),
        ("Full", "-2147483649", "'-2147483649' is not a valid integer value"),
        ("Full", "5.0", "'5.0' is not a valid integer value"),
        ("Full", "", "'' is not a valid integer value"),
        ("Full", "0x10", "'0x10' is not a valid integer value"),
        ("Full", "\u0661\u0662", "'\u0661\u0662' is not a valid integer value"),  # digits, but not ASCII ones
        # Ranges, at both ends.
        ("Traders.G_Gap", "1", None),
        ("Traders.G_Gap", "101", None),
        ("Traders.G_Gap", "0", "0 is outside 1 .. 101"),
        ("Traders.G_Gap", "102", "102 is outside 1 .. 101"),
        ("Business_School.G_Gap", "102", "102 is outside 1 .. 101"),
        # Each program's own range: the market holds DepthLimit in a byte.
        ("Traders.DepthLimit", "0", None),
        ("Traders.DepthLimit", "256", "256 is outside 0 .. 255"),
        ("Business_School.DepthLimit", "1000", None),
        ("Business_School.DepthLimit", "1001", "1001 is outside 0 .. 1000"),
        # Compared with a draw: any value of the type keeps its meaning.
        ("LibraryProb", "100", None),
        ("LibraryProb", "150", None),
        ("LibraryProb", "-5", None),
        ("LibraryProb", "0.5", "'0.5' is not a valid integer value"),
        ("MutProb", "1500.5", None),
        ("Reproduct", "600", None),
        ("LeaveProb", "11", None),
        ("Port", "65535", None),
        ("Port", "65536", "65536 is outside 0 .. 65535"),
        # Reals in decimal, with an optional exponent.
        ("Theta3", "0.5", None),
        ("Theta3", ".5", None),
        ("Theta3", "1.", None),
        ("Theta3", "1e0", None),
        ("Theta3", "1.5", "1.5 is outside 0 .. 1"),
        ("Theta3", "-0.1", "-0.1 is outside 0 .. 1"),
        ("Theta3", "nan", "'nan' is not a valid floating point value"),
        ("Theta3", "inf", "'inf' is not a valid floating point value"),
        ("Theta3", "0,5", "'0,5' is not a valid floating point value"),
        ("Theta1", "-1e300", None),
        ("Irate", "0.1", None),
        ("Irate", "0", "must not be 0"),
        ("Irate", "0.0e5", "must not be 0"),
        ("Lambda", "-0", "must not be 0"),
        # Texts are the programs' to check.
        ("BinarySet", "+\\-\\", None),
        ("Data_File", "", None),
    ]

    def test_accepts_what_the_programs_accept(self):
        for name, text, why in self.CASES:
            with self.subTest(key=name, text=text):
                got = keys.check_value(key(name), text)
                if why is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertTrue(got.startswith(why), got)

    def test_seed_takes_any_32_bit_integer(self):
        seed = key("Seed")
        self.assertIsNone(keys.check_value(seed, "-2147483648"))
        self.assertIsNotNone(keys.check_value(seed, "4294967296"))


class LookupTest(unittest.TestCase):
    def test_names_match_without_regard_to_case(self):
        self.assertEqual(keys.find("g_gap"), keys.find("G_Gap"))
        self.assertEqual(keys.find("NoSuchKey"), [])
        self.assertEqual([(k.section, k.effect) for k in keys.find("Gen_No")],
                         [("Traders / Business_School", "yes"), ("Common", "no")])

    def test_sections_of_each_file(self):
        market, school = key("Traders.G_Gap"), key("Business_School.G_Gap")
        self.assertEqual(keys.sections_of(market, "Kestrin.ini"), ["Traders"])
        self.assertEqual(keys.sections_of(market, "KestrinA.ini"), [])
        self.assertEqual(keys.sections_of(school, "KestrinA.ini"), ["Business_School"])
        self.assertEqual(keys.sections_of(key("MutProb"), "KestrinA.ini"), ["Business_School"])
        self.assertEqual(keys.sections_of(key("LibraryProb"), "KestrinA.ini"), [])
        self.assertEqual(keys.sections_of(key("Port"), "Kestrin.ini"), ["Window"])

    def test_control_flags_are_not_settable(self):
        for flag in ("Stop_No", "Running", "Exit", "No_Memory", "Agreed"):
            self.assertNotIn(flag, keys.SETTABLE)
        self.assertIn("G_Gap", keys.SETTABLE)

    def test_markdown_has_a_row_per_key_of_each_file(self):
        rows = keys.markdown().splitlines()[2:]
        self.assertEqual(len(rows), sum(len(k.files) for k in keys.KEYS))
        self.assertIn("| Kestrin.ini | Traders | `Theta3` | real | 0 .. 1 (experiments only) |  | yes |",
                      keys.markdown())


if __name__ == "__main__":
    unittest.main()
