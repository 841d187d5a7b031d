"""The tools around the Kestrin programs: experiments (many runs from one
description, run here or through Slurm, collected into one SQLite database),
the analysis of a run or an experiment, and the example's input files.

    python3 -m kestrin experiment run sweep.txt
    python3 -m kestrin analyze run RUN_DIR
    python3 -m kestrin make-example RUN_DIR

Shared by both: ini (the settings files, read and written as the programs
do) and runlock (whether a program runs in a run directory).

From a checkout, with tools/ on PYTHONPATH (or through the scripts
tools/experiment.py, tools/analyze.py, tools/make_example.py); or installed
with pip into a virtual environment made with --system-site-packages.
"""
