"""plan.json: the runs of an experiment as prepared (base, generations,
page, the fixed keys, the varied keys, and each run's id, seed and values).

The first `run` (or `slurm`) writes it; every later command compares the
description with it, so that the runs already made keep meaning what their
ids say. `check` and `status` only read it. A changed description is
refused with what changed.
"""

import json
import os

from . import claims


class PlanError(Exception):
    """plan.json is unreadable, or differs from the description."""


def path(out):
    return os.path.join(out, "plan.json")


def load(out):
    """The plan of the experiment in out. Raises PlanError naming the file."""
    where = path(out)
    try:
        with open(where, encoding="utf-8") as f:
            plan = json.load(f)
    except OSError as e:
        raise PlanError(f"{where}: cannot read: {e.strerror}") from None
    except ValueError as e:
        raise PlanError(f"{where}: not a plan written by this tool: {e}") from None
    if not isinstance(plan, dict) or not isinstance(plan.get("runs"), list) or \
            not all(isinstance(r, dict) and {"run_id", "seed", "values"} <= set(r) for r in plan["runs"]):
        raise PlanError(f"{where}: not a plan written by this tool: no list of runs with ids, seeds and values")
    return plan


def _run_text(run):
    return " ".join([f"seed={run.get('seed')}"] + [f"{k}={v}" for k, v in sorted(run.get("values", {}).items())])


def _listed(ids, most=5):
    shown = ", ".join(ids[:most])
    return shown + (f" and {len(ids) - most} more" if len(ids) > most else "")


def changes(old, new):
    """What differs from plan old to plan new, one line each ([] when equal)."""
    lines = []
    for field in ("base", "generations", "page"):
        if old.get(field) != new.get(field):
            lines.append(f"{field}: {old.get(field)} -> {new.get(field)}")
    old_fixed, new_fixed = old.get("fixed", {}), new.get("fixed", {})
    for key in sorted(set(old_fixed) | set(new_fixed)):
        if old_fixed.get(key) != new_fixed.get(key):
            lines.append(f"set {key}: {old_fixed.get(key, '(not set)')} -> {new_fixed.get(key, '(not set)')}")
    if old.get("varied") != new.get("varied"):
        lines.append(f"varied keys: {', '.join(old.get('varied', [])) or 'none'} -> "
                     f"{', '.join(new.get('varied', [])) or 'none'}")
    old_runs = {r["run_id"]: r for r in old.get("runs", [])}
    new_runs = {r["run_id"]: r for r in new.get("runs", [])}
    changed = [i for i in new_runs if i in old_runs and old_runs[i] != new_runs[i]]
    for run_id in changed[:5]:
        lines.append(f"{run_id}: {_run_text(old_runs[run_id])} -> {_run_text(new_runs[run_id])}")
    if len(changed) > 5:
        lines.append(f"and {len(changed) - 5} more runs changed")
    added = [i for i in new_runs if i not in old_runs]
    removed = [i for i in old_runs if i not in new_runs]
    if added:
        lines.append(f"runs added: {_listed(added)}")
    if removed:
        lines.append(f"runs removed: {_listed(removed)}")
    if not lines and old != new:
        lines.append("the plan differs")
    return lines


def _refusal(exp, lines):
    return PlanError(f"{path(exp.out)}: the description {exp.path} has changed since this experiment was "
                     "prepared:\n" + "".join(f"  {line}\n" for line in lines)
                     + "give it another 'out' directory, or remove this one")


def compare(exp):
    """Compares the description with the experiment directory, writing
    nothing: None when the experiment is not prepared yet, else the list of
    changes ([] when the description is the one it was prepared from)."""
    if not os.path.exists(path(exp.out)):
        return None
    return changes(load(exp.out), exp.plan())


def refuse_changes(exp):
    """Raises PlanError with what changed when the experiment was prepared
    from another description; writes nothing."""
    lines = compare(exp)
    if lines:
        raise _refusal(exp, lines)


def save(exp):
    """Writes plan.json, or checks that the existing one is the same plan
    (PlanError with what changed otherwise). Runners that start together
    agree on one plan: the check and the write happen under the experiment's
    claim."""
    with claims.claim_experiment(exp.out):
        os.makedirs(os.path.join(exp.out, "runs"), exist_ok=True)
        lines = compare(exp)
        if lines:
            raise _refusal(exp, lines)
        if lines is None:
            temp = f"{path(exp.out)}.tmp{os.getpid()}"
            with open(temp, "w", encoding="utf-8") as f:
                json.dump(exp.plan(), f, indent=1)
                f.write("\n")
            os.replace(temp, path(exp.out))
