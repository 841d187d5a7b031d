"""The sections of one run's report: its facts grouped by subject under
readable labels, the tests on the whole sample with their settings, and the
blocks."""

from .blocks import p_value_matrix, test_p_values
from .report import bds_table, fmt, labelled, paragraph, table

SPANS = {"whole": "whole run", "after_burn_in": "after the burn-in",
         "after_300": "after generation 300"}
KINDS = {"breed": "mutations and crossovers", "reproduction": "reproductions",
         "school": "school tries"}


def autocorrelation_section(ac, sample_text):
    lags = ac["r"]["lags"]
    rows = [(str(lag),) + tuple((ac.get(k) or {}).get("acf", [None] * len(lags))[i]
                                for k in ("r", "abs_r", "r2"))
            for i, lag in enumerate(lags)]
    out = [paragraph(f"Autocorrelations of the {sample_text}; the 95% band of iid returns is "
                     f"±{fmt(ac['r']['band_95'])}."),
           table(rows, ["lag", "r", "|r|", "r²"])]
    lb = [(name, int(lag), v["statistic"], v["p_value"])
          for key, name in (("r", "r"), ("abs_r", "|r|"), ("r2", "r²")) if ac.get(key)
          for lag, v in ac[key]["ljung_box"].items()]
    out += ["<h3>Ljung–Box</h3>", table(lb, ["series", "lags", "Q", "p"])]
    if ac.get("r_at_g_gap"):
        out.append(table([(f"ACF of r at lag G_Gap = {ac['r_at_g_gap']['lag']}",
                           ac["r_at_g_gap"]["acf"])]))
    return "\n".join(out)


def tests_section(tests, sample_text, level):
    out = [paragraph(f"On the {sample_text}.")]
    if tests.get("bds"):
        out += ["<h3>BDS test of independence</h3>", bds_table(tests["bds"], level)]
    rest = {k: v for k, v in tests.items() if k != "bds" and v}
    out += ["<h3>ARCH-LM, ADF, variance ratios, predictability</h3>", labelled(rest, "tests")]
    return "\n".join(out)


def learning_section(learning):
    out = [labelled({k: v for k, v in learning.items() if k != "by_kind"}, "learning")]
    by_kind = learning.get("by_kind") or {}
    if by_kind:
        spans = [s for s in SPANS if s in by_kind]
        rows = []
        for kind, name in KINDS.items():
            row = [f"{name} accepted"]
            for span in spans:
                k = by_kind[span][kind]
                row.append(f"{k['accepted']:,} of {k['tries']:,}"
                           + (f" ({100 * k['rate']:.1f}%)" if k["rate"] is not None else ""))
            rows.append(row)
        rows.append(["learners"] + [by_kind[s]["learners"] for s in spans])
        rows.append(["median replayed income / IncomeSum"]
                    + [by_kind[s]["replay_ratio_median"] for s in spans])
        rows.append(["learning generations (rows of Learning.txt)"]
                    + [by_kind[s]["rows"] for s in spans])
        out += ["<h3>Tries and acceptance by kind (Learning.txt)</h3>",
                table(rows, ["", *(SPANS[s] for s in spans)])]
    return "\n".join(out)


def blocks_section(blocks, whole, level):
    """The block table, the p-values by block beside the whole sample's,
    and ρ1..ρk by block."""
    each = blocks["each"]
    out = [paragraph(
        f"The sample cut into blocks of {blocks['length']:,} generations; each block's tests are "
        "on the returns into its generations. "
        + (f"Generations {blocks['left_out']['first_generation']} to "
           f"{blocks['left_out']['last_generation']} are left out: "
           f"{blocks['left_out']['why']}." if blocks.get("left_out") else ""))]
    if not each:
        return "\n".join(out)
    rows = []
    for b in each:
        r = b.get("returns") or {}
        ac = b.get("autocorrelation") or {}
        p = test_p_values(b)
        rejected = sum(1 for v in p.values() if v is not None and v < level)
        rows.append([str(b["number"]), f"{b['first_generation']}–{b['last_generation']}",
                     b["sample"]["n"], b["price"]["mean"],
                     b["price"].get("mean_above_equilibrium_pct"), r.get("mean"), r.get("sd"),
                     r.get("skewness"), r.get("excess_kurtosis"),
                     (ac.get("acf") or [None])[0], f"{rejected} of {len(p)}"])
    out.append(table(rows, ["block", "generations", "returns", "mean price",
                            "above equilibrium (%)", "mean r", "sd of r", "skewness",
                            "excess kurtosis", "ρ1", f"tests rejecting at {fmt(level)}"]))
    names, matrix = p_value_matrix(each)
    whole_p = test_p_values(whole)
    marks = set()
    p_rows = []
    for i, name in enumerate(names):
        row = [name] + [None if v != v else float(v) for v in matrix[i]] + [whole_p.get(name)]
        for j, v in enumerate(row[1:], start=1):
            if v is not None and v < level:
                marks.add((i, j))
        p_rows.append(row)
    out += ["<h3>p-values by block</h3>",
            paragraph(f"Shaded: p below {fmt(level)}, the test rejects."),
            table(p_rows, ["test", *(f"block {b['number']}" for b in each), "whole sample"], marks)]
    lags = max((len((b.get("autocorrelation") or {}).get("acf") or []) for b in each), default=0)
    acf_rows = [[str(lag)] + [((b.get("autocorrelation") or {}).get("acf") or [None] * lags)[lag - 1]
                              for b in each] for lag in range(1, lags + 1)]
    out += ["<h3>Autocorrelations of r by block</h3>",
            table(acf_rows, ["lag", *(f"block {b['number']}" for b in each)])]
    return "\n".join(out)


def run_sections(facts):
    """[(heading, html)] of a run's facts (facts.json without "run")."""
    level = facts["settings"]["level"]
    sample_text = (facts.get("sample") or {}).get("text", "sample")
    sections = [("Price and equilibrium", labelled(
        {k: facts[k] for k in ("equilibrium", "price") if facts.get(k)}, ""))]
    returns = {k: facts[k] for k in ("sample", "returns", "floor", "volume") if facts.get(k)}
    if returns:
        sections.append(("Returns", labelled(returns, "")))
    if (facts.get("autocorrelation") or {}).get("r"):
        sections.append(("Autocorrelation", autocorrelation_section(facts["autocorrelation"],
                                                                    sample_text)))
    if facts.get("tests"):
        sections.append(("Tests on the whole sample", tests_section(facts["tests"], sample_text,
                                                                    level)))
    if facts.get("blocks"):
        sections.append(("Blocks", blocks_section(facts["blocks"], facts, level)))
    for key, heading in (("learning", "Learning"), ("trees", "Trees"), ("wealth", "Wealth")):
        if facts.get(key):
            content = learning_section(facts[key]) if key == "learning" else labelled(facts[key], key)
            sections.append((heading, content))
    return sections
