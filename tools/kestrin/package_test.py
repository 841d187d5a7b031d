"""The package as a user meets it: run from a checkout through `-m kestrin`
and the scripts beside it, and installed with pip into a virtual environment
made with --system-site-packages (Debian's pandas and friends), with no
download and no source file changed."""

import os
import shutil
import subprocess
import tempfile
import unittest

from . import launch

TOOLS = launch.PACKAGE_PARENT
PYTHON = "/usr/bin/python3"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


class PackageTest(unittest.TestCase):
    def assert_works(self, command, cwd, env=None):
        """command + [...] writes the example's inputs and prints the keys."""
        example = os.path.join(cwd, "example")
        made = run(command("make-example") + [example, "--gen-no", "30"], cwd=cwd, env=env)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(os.path.isfile(os.path.join(example, "KestrinA.ini")))
        keys = run(command("experiment") + ["keys"], cwd=cwd, env=env)
        self.assertEqual(keys.returncode, 0, keys.stderr)
        self.assertIn("| `G_Gap` |", keys.stdout)
        usage = run(command("analyze") + ["--help"], cwd=cwd, env=env)
        self.assertEqual(usage.returncode, 0, usage.stderr)

    def test_runs_from_the_checkout(self):
        scripts = {"make-example": "make_example.py", "experiment": "experiment.py", "analyze": "analyze.py"}
        with tempfile.TemporaryDirectory() as d:
            with self.subTest("python3 -m kestrin"):
                self.assert_works(lambda c: launch.command(c, python=PYTHON), d, launch.environment())
            with self.subTest("the scripts"):
                self.assert_works(lambda c: [PYTHON, os.path.join(TOOLS, scripts[c])], d)

    def test_installs_into_a_virtual_environment(self):
        with tempfile.TemporaryDirectory() as d:
            # A copy, so that pip's build files stay out of the checkout.
            source = os.path.join(d, "source")
            os.makedirs(source)
            shutil.copy(os.path.join(TOOLS, "pyproject.toml"), source)
            shutil.copytree(os.path.join(TOOLS, "kestrin"), os.path.join(source, "kestrin"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            env_dir = os.path.join(d, "env")
            made = run([PYTHON, "-m", "venv", "--system-site-packages", env_dir])
            self.assertEqual(made.returncode, 0, made.stderr)
            pip = run([os.path.join(env_dir, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
                       "--disable-pip-version-check", source])
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            where = run([os.path.join(env_dir, "bin", "python"), "-c", "import kestrin; print(kestrin.__file__)"],
                        cwd=d, env=env)
            self.assertTrue(where.stdout.startswith(env_dir), where.stdout + where.stderr)
            self.assert_works(lambda c: [os.path.join(env_dir, "bin", "kestrin"), c], d, env)


if __name__ == "__main__":
    unittest.main()
