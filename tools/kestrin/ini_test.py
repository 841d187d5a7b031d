"""The settings files as the programs read and write them: the reading rule,
every byte kept by a write, the lock shared with the real programs, and
the files refused."""

import os
import subprocess
import tempfile
import threading
import unittest

from . import ini, launch

BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(os.path.dirname(launch.PACKAGE_PARENT), "build", "release",
                                                     "bin"))


def write_bytes(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class ReadTest(unittest.TestCase):
    TEXT = ("; run settings\r\n[Common]\r\n; Running=5\r\nRunning=1\r\n  tree_path1 =   ./Run/T  \r\n"
            "Exit=Not_Found\r\nEmpty=\r\nSpaced = a b \n\n[Traders]\nGen_No=300\nRunning=9\n"
            "\tTabbed\t=\tx y\t\n[COMMON]\nLate=yes\nRunning=7\n[Broken\nHidden=1\n"
            "Odd=\xe9\x01\r\r\n")

    CASES = [  # section, key, value
        ("Common", "Running", "1"),
        ("common", "RUNNING", "1"),  # names match without regard to case
        ("Common", "Tree_Path1", "./Run/T"),
        ("Common", "Exit", ""),  # the value "Not_Found" reads as empty
        ("Common", "Empty", ""),
        ("Common", "Spaced", "a b"),
        ("Common", "Missing", ""),
        ("Traders", "Gen_No", "300"),
        ("Traders", "Running", "9"),
        ("Traders", "Tabbed", "x y"),
        ("Nowhere", "Running", ""),
        ("Common", "Late", "yes"),  # a later section of the same name counts
        ("COMMON", "Hidden", "1"),  # "[Broken" opens no section
        ("Common", "Odd", "\xe9\x01\r"),  # bytes kept; one CR of CR CR LF is the line end
    ]

    def test_reads_each_key_as_the_programs_do(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Kestrin.ini")
            write_bytes(path, self.TEXT)
            for section, key, value in self.CASES:
                with self.subTest(section=section, key=key):
                    self.assertEqual(ini.read(path, section, key), value)
            every = ini.read_all(path)
            for section, key, value in self.CASES:
                if value or section == "Common" and key == "Exit":
                    self.assertEqual(every.get(section.lower(), {}).get(key.lower()), value, key)
            self.assertEqual(every["common"]["running"], "1")  # the first line of a key counts
            self.assertEqual(ini.read(os.path.join(d, "missing.ini"), "Common", "Running"), "")

    def test_refuses_what_is_not_a_settings_file(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "fifo.ini")
            os.mkfifo(fifo)
            big = os.path.join(d, "big.ini")
            write_bytes(big, "[Common]\n" + "x" * ini.MAX_BYTES)
            cases = [(fifo, "not a regular file"), (d, "not a regular file"), (big, "more than")]
            for path, message in cases:
                with self.subTest(path=os.path.basename(path)):
                    with self.assertRaisesRegex(ini.IniError, f"^{path}: {message}"):
                        ini.read(path, "Common", "Running")
            with self.assertRaisesRegex(ini.IniError, "not a regular file"):
                ini.write(fifo, "Common", "Exit", "1")


class WriteTest(unittest.TestCase):
    CASES = [  # before, section, key, value, after
        # Only the value changes; blanks around it, comments and line ends stay.
        ("[Stock_Market]\r\nH0=0.5\r\n\r\n; flags\r\n[common]\r\nrunning = 1   \r\nStop_No=57\r\n",
         "Common", "Running", "0",
         "[Stock_Market]\r\nH0=0.5\r\n\r\n; flags\r\n[common]\r\nrunning = 0   \r\nStop_No=57\r\n"),
        # A new key after the last line of its section, in the file's line ends.
        ("[Common]\nRunning=1\n\n[Traders]\nGen_No=10", "Common", "Exit", "1",
         "[Common]\nRunning=1\nExit=1\n\n[Traders]\nGen_No=10"),
        ("[Common]\nRunning=1\n\n[Traders]\nGen_No=10", "Traders", "Full", "50",
         "[Common]\nRunning=1\n\n[Traders]\nGen_No=10\nFull=50\n"),
        ("[Common]\nRunning=1\n", "School", "Seed", "7", "[Common]\nRunning=1\n\n[School]\nSeed=7\n"),
        ("", "Common", "Running", "0", "[Common]\r\nRunning=0\r\n"),
        ("[Common]\r\n", "Common", "Exit", "1", "[Common]\r\nExit=1\r\n"),
        # Only the first section of a name takes a new key.
        ("[Common]\r\nA=1\r\n[Traders]\r\nB=2\r\n[Common]\r\nC=3\r\n", "Common", "Exit", "1",
         "[Common]\r\nA=1\r\nExit=1\r\n[Traders]\r\nB=2\r\n[Common]\r\nC=3\r\n"),
        # A last line ended by a bare CR, or by CR CR (its LF cut off).
        ("[Common]\r\nStop_No=0\r", "Common", "Exit", "1", "[Common]\r\nStop_No=0\r\nExit=1\r\n"),
        ("[Common]\r\nStop_No=0\r", "Traders", "Exit", "1", "[Common]\r\nStop_No=0\r\n\r\n[Traders]\r\nExit=1\r\n"),
        ("[Common]\nStop_No=0\r\r", "Common", "Exit", "1", "[Common]\nStop_No=0\r\r\nExit=1\n"),
        ("[Common]\nStop_No=0\r\r", "Traders", "Exit", "1", "[Common]\nStop_No=0\r\r\n\n[Traders]\nExit=1\n"),
        ("[Traders]\nX=1\n[Common]\nStop_No=0\r\r", "Traders", "Exit", "1",
         "[Traders]\nX=1\nExit=1\n[Common]\nStop_No=0\r\r"),
    ]

    def test_changes_only_what_it_writes(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Kestrin.ini")
            for before, section, key, value, after in self.CASES:
                with self.subTest(before=before, key=key):
                    write_bytes(path, before)
                    ini.write(path, section, key, value)
                    self.assertEqual(read_bytes(path), after)
                    self.assertEqual(ini.read(path, section, key), value)
                    self.assertEqual(sorted(os.listdir(d)), ["Kestrin.ini"])  # no temporary file left
            os.remove(path)
            ini.write(path, "Common", "Running", "0")  # a missing file is created
            self.assertEqual(read_bytes(path), "[Common]\r\nRunning=0\r\n")

    def test_several_keys_in_one_replace_equal_one_by_one(self):
        text = "[common]\r\nrunning = 1   \r\nStop_No=57\r\n[Traders]\r\nGen_No=9\r\n"
        pairs = [("Stop_No", "0"), ("Running", "0"), ("Exit", "0")]
        self.assertEqual(ini.edited(ini.edited(ini.edited(text, "Common", *pairs[0]), "Common", *pairs[1]),
                                    "Common", *pairs[2]),
                         "[common]\r\nrunning = 0   \r\nStop_No=0\r\nExit=0\r\n[Traders]\r\nGen_No=9\r\n")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Kestrin.ini")
            write_bytes(path, text)
            os.chmod(path, 0o640)
            ini.write_many(path, "Common", pairs)
            self.assertEqual(read_bytes(path), "[common]\r\nrunning = 0   \r\nStop_No=0\r\nExit=0\r\n"
                                               "[Traders]\r\nGen_No=9\r\n")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)  # the file keeps its permissions

    def test_refuses_text_that_would_break_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Kestrin.ini")
            write_bytes(path, "[Common]\r\nExit=0\r\n")
            for section, key, value in (("Common", "Exit", "1\r\nRunning=0"), ("Common", "Ex=it", "1"),
                                        ("Com]mon", "Exit", "1"), ("Common", "Exit", "\u20ac")):
                with self.subTest(section=section, key=key, value=value):
                    with self.assertRaisesRegex(ini.IniError, f"^{path}: "):
                        ini.write(path, section, key, value)
            self.assertEqual(read_bytes(path), "[Common]\r\nExit=0\r\n")


@unittest.skipUnless(os.path.exists(os.path.join(BIN, "Primerp")), f"no Primerp in {BIN}")
class LockTest(unittest.TestCase):
    def test_writes_of_the_tools_and_the_programs_are_all_kept(self):
        """A tool writes one key over and over while Primerp, again and again,
        clears the four flags that the test sets before each start: with the
        programs' lock taken on both sides no write is lost."""
        flags = ("Running", "Exit", "Stop_No", "No_Memory")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Kestrin.ini")
            write_bytes(path, "[Common]\r\nRunning=0\r\nExit=0\r\nStop_No=0\r\nNo_Memory=0\r\nTree_Path1=.\r\n"
                              "Probe=0\r\n")
            os.symlink(os.path.join(os.path.abspath(BIN), "Primerp"), os.path.join(d, "Primerp"))
            done = threading.Event()
            lost = []

            def tool():
                i = 0
                while not done.is_set():
                    i += 1
                    ini.write(path, "Common", "Probe", str(i))
                    if ini.read(path, "Common", "Probe") != str(i):
                        lost.append(i)

            writer = threading.Thread(target=tool)
            writer.start()
            try:
                for start in range(40):
                    ini.write_many(path, "Common", [(f, "1") for f in flags])
                    result = subprocess.run(["./Primerp"], cwd=d, capture_output=True, text=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual([ini.read(path, "Common", f) for f in flags], ["0"] * 4, f"start {start}")
            finally:
                done.set()
                writer.join()
            self.assertEqual(lost, [])
            self.assertEqual([n for n in os.listdir(d) if n.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
