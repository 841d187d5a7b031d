"""Experiments with Kestrin: many runs from one description, run on this
machine or through Slurm, collected into one SQLite database.

The command is `python3 -m kestrin experiment` (cli); this package holds its
parts: keys (every settings key), description (the experiment description
and its checks), plan (plan.json, the runs as prepared), claims (the
runners' locks), runner (preparing and running runs), slurm (the job
array), collect (the database) and cluster (a single-node Slurm cluster for
tests and trials). The settings files are read and written through
kestrin.ini, and whether a program runs is read through kestrin.runlock.
"""
