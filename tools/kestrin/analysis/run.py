"""The analysis of one run directory into an analysis folder."""

import csv
import json
import os

from .bds import tool_path
from .facts import clean, compute_facts, flatten
from .options import AnalysisOptions
from .figures import run_figures
from .report import write_report
from .run_report import run_sections
from .rundata import RunData


def cpu_seconds():
    """CPU time of this process and of its finished children (kestrin-bds)."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def write_facts(out_dir, facts):
    with open(os.path.join(out_dir, "facts.json"), "w", encoding="utf-8") as f:
        json.dump(facts, f, indent=1)
        f.write("\n")
    flat = flatten(facts)
    with open(os.path.join(out_dir, "facts.csv"), "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(flat.keys())
        writer.writerow(flat.values())


def analyze_run(run_dir, out_dir=None, options=AnalysisOptions()):
    """Reads run_dir, writes facts.json, facts.csv, the pictures and
    report.html into out_dir (default run_dir/Analysis). Returns the facts.
    Raises AnalysisError when Data1.txt or Kestrin.ini cannot be read, or
    kestrin-bds is missing or refuses the grid."""
    started = cpu_seconds()
    tool_path(options.bds.programs)
    data = RunData(run_dir)
    out_dir = out_dir or os.path.join(data.run_dir, "Analysis")
    os.makedirs(out_dir, exist_ok=True)
    result = compute_facts(data.series, data.settings, data.learning, data.wealth, options)
    facts = clean(result.data)
    facts = {"run": {"run_dir": data.run_dir, "status": data.status["state"],
                     "status_text": data.status["text"], "notes": data.notes,
                     "not_computed": result.not_computed}, **facts}
    figures = run_figures(data.series, result.data, data.learning, data.wealth,
                          data.settings.g_gap, out_dir)
    facts["run"]["pictures"] = [f["file"] for f in figures]
    facts["run"]["cpu_seconds"] = round(cpu_seconds() - started, 2)
    write_facts(out_dir, facts)
    body = {k: v for k, v in facts.items() if k != "run"}
    write_report(os.path.join(out_dir, "report.html"), f"Kestrin run {data.run_dir}",
                 [("run directory", data.run_dir), ("status", data.status["text"]),
                  ("sample", (facts.get("sample") or {}).get("text", "none")),
                  *options.describe()],
                 data.notes, result.not_computed, run_sections(body), figures,
                 out_dir)
    return facts
