"""What every key of facts.json means: its readable label, its unit and,
where the label does not say it all, more. The report labels its facts from
here, the experiment report its columns, and docs/outputs.md's table of the
keys is written from here (`python3 -m kestrin.analysis.labels
docs/outputs.md`; a test checks the two agree, and that every key a run's
facts.json holds is here).

Keys are the dotted paths of facts.csv (lists by index, from 1). A part in
braces stands for any one part of a path; its readable form goes into the
label ({part}: "whole" reads "whole run")."""

import re

# The readable forms of the variable parts of the keys.
WORDS = {
    "part": {"whole": "whole run", "after_burn_in": "after the burn-in"},
    "span": {"whole": "whole run", "after_burn_in": "after the burn-in",
             "after_300": "after generation 300"},
    "series": {"r": "r", "abs_r": "|r|", "r2": "r²"},
    "kind": {"log": "log", "total": "total"},
    "try": {"breed": "mutations and crossovers", "reproduction": "reproductions",
            "school": "school tries"},
    "regressor": {"last_dividend": "the last dividend", "last_return": "the last return"},
    "tree": {"ave_node": "tree size", "ave_depth": "tree depth"},
    "counter": {"SucceedNo": "SucceedNo", "MartingaleNo": "MartingaleNo",
                "VisitGenNo": "VisitGenNo", "VisitLibNo": "VisitLibNo"},
    "quintile": {str(q): f"{100 * q - 99}–{100 * q}" for q in range(1, 6)},
}
UNIT_OF_TREE = {"ave_node": "nodes", "ave_depth": "levels"}

MONEY = "money per share"
P = "probability"


def _moments(prefix, what):
    """The keys of measures.moments."""
    return [
        (f"{prefix}.n", f"{what}: number", "returns", ""),
        (f"{prefix}.mean", f"{what}: mean", "per generation", ""),
        (f"{prefix}.sd", f"{what}: sd", "per generation", "sample standard deviation (n − 1)"),
        (f"{prefix}.skewness", f"{what}: skewness", "", ""),
        (f"{prefix}.excess_kurtosis", f"{what}: excess kurtosis", "", "0 for the normal"),
        (f"{prefix}.jarque_bera.statistic", f"{what}: Jarque–Bera statistic", "", ""),
        (f"{prefix}.jarque_bera.p_value", f"{what}: Jarque–Bera p", P, "normality"),
    ]


def _acf(prefix, what):
    """The keys of measures.autocorrelations."""
    return [
        (f"{prefix}.lags", f"lags of the ACF of {what}", "lags", "1 .. settings.acf_lags"),
        (f"{prefix}.acf.{{lag}}", f"ACF of {what} at lag {{lag}}", "correlation", ""),
        (f"{prefix}.band_95", f"95% band of the ACF of {what} for iid returns", "correlation",
         "1.96 / √n"),
        (f"{prefix}.ljung_box.{{lag}}.statistic", f"Ljung–Box Q of {what}, {{lag}} lags", "", ""),
        (f"{prefix}.ljung_box.{{lag}}.p_value", f"Ljung–Box p of {what}, {{lag}} lags", P,
         "no autocorrelation up to that lag"),
    ]


def _sample(prefix, what):
    return [
        (f"{prefix}.first_generation", f"{what}: first return, into generation", "generation",
         "the return ln(P(g) / P(g − 1)) into generation g"),
        (f"{prefix}.last_generation", f"{what}: last return, into generation", "generation", ""),
        (f"{prefix}.n", f"{what}: returns", "returns", ""),
    ]


def _arch(prefix):
    return [
        (f"{prefix}.lags", "ARCH-LM: lags", "lags", "settings.arch_lm_lags"),
        (f"{prefix}.lm", "ARCH-LM statistic", "", "Engle's Lagrange multiplier test"),
        (f"{prefix}.p_value", "ARCH-LM p", P, "no ARCH effect (constant conditional variance)"),
    ]


def _bds(prefix):
    return [
        (f"{prefix}.definition", "BDS: definition", "", ""),
        (f"{prefix}.sample.returns", "BDS: the series", "", ""),
        *_sample(f"{prefix}.sample", "BDS sample"),
        (f"{prefix}.dimensions.{{i}}", "BDS: dimension {i} of the grid", "", ""),
        (f"{prefix}.epsilon_sd.{{i}}", "BDS: ε {i} of the grid", "sd of the sample", ""),
        (f"{prefix}.sd", "BDS: sd of the sample", "per generation", ""),
        (f"{prefix}.epsilon.{{i}}", "BDS: ε {i} of the grid", "log return", ""),
        (f"{prefix}.grid.{{i}}.epsilon_sd", "BDS cell {i}: ε", "sd of the sample", ""),
        (f"{prefix}.grid.{{i}}.dimension", "BDS cell {i}: dimension", "", ""),
        (f"{prefix}.grid.{{i}}.statistic", "BDS cell {i}: statistic", "", "standard normal under iid"),
        (f"{prefix}.grid.{{i}}.p_value", "BDS cell {i}: p", P, "independence (two-sided)"),
    ]


def _block(prefix):
    b = "block {block}"
    return [
        (f"{prefix}.number", f"{b}: its number", "", "1, 2, ... in the order of the run"),
        (f"{prefix}.first_generation", f"{b}: first generation", "generation", ""),
        (f"{prefix}.last_generation", f"{b}: last generation", "generation", ""),
        *_sample(f"{prefix}.sample", b),
        (f"{prefix}.sample.text", f"{b}: its returns", "", ""),
        (f"{prefix}.price.mean", f"{b}: mean price", MONEY, ""),
        (f"{prefix}.price.sd", f"{b}: sd of the price", MONEY, ""),
        (f"{prefix}.price.mean_above_equilibrium_pct", f"{b}: mean price above the equilibrium",
         "%", "against equilibrium.price"),
        *_moments(f"{prefix}.returns", f"{b}: log returns"),
        *_acf(f"{prefix}.autocorrelation", f"r in {b}"),
        *[(k, f"{b}: {text}", u, m) for k, text, u, m in _arch(f"{prefix}.arch_lm")],
        *[(k, f"{b}: {text}", u, m) for k, text, u, m in _bds(f"{prefix}.bds")],
    ]


FACTS = [
    ("run.run_dir", "run directory", "", "absolute"),
    ("run.status", "status", "", "finished, running, stopped or incomplete"),
    ("run.status_text", "status", "", "in words, with the last generation analysed"),
    ("run.notes.{i}", "note {i}", "", "what could not be read (a missing file, an incomplete line)"),
    ("run.not_computed.{i}.fact", "not computed {i}: what", "", ""),
    ("run.not_computed.{i}.why", "not computed {i}: why", "", ""),
    ("run.pictures.{i}", "picture {i}", "", "a PNG file beside facts.json"),
    ("run.cpu_seconds", "CPU time of the analysis", "s", "reading, facts, pictures, report"),
    ("settings.burn_in", "burn-in", "generations", "left out of the sample"),
    ("settings.block", "block length", "generations", "0: no blocks"),
    ("settings.acf_lags", "autocorrelations up to lag", "lags", ""),
    ("settings.ljung_box_lags", "Ljung–Box lags", "lags", ""),
    ("settings.arch_lm_lags", "ARCH-LM lags", "lags", ""),
    ("settings.variance_ratio_horizons", "variance-ratio horizons", "generations", ""),
    ("settings.level", "level of the tests", P, "a p-value below it rejects"),
    ("settings.bds_dimensions", "BDS dimensions", "", ""),
    ("settings.bds_epsilon_sd", "BDS ε", "sd of the sample", ""),
    ("generations", "generations read", "generations", "rows of Data1.txt"),
    ("burn_in", "burn-in", "generations", "settings.burn_in"),
    ("equilibrium.formula", "equilibrium price: formula", "", ""),
    ("equilibrium.dividends", "equilibrium price: dividends", "", "the dividends its mean and variance are of"),
    ("equilibrium.mean_dividend", "mean dividend", MONEY, ""),
    ("equilibrium.var_dividend", "variance of the dividend", "(money per share)²", "n − 1"),
    ("equilibrium.Irate", "Irate", "per generation", "Kestrin.ini"),
    ("equilibrium.Lambda", "Lambda", "", "Kestrin.ini"),
    ("equilibrium.H0", "H0", "shares", "Kestrin.ini"),
    ("equilibrium.price", "equilibrium price p*", MONEY,
     "the price at which every trader, expecting the price to stay, wants the H0 shares it holds"),
    ("price.{part}.n", "price ({part}): generations", "generations", ""),
    ("price.{part}.mean", "mean price ({part})", MONEY, ""),
    ("price.{part}.median", "median price ({part})", MONEY, ""),
    ("price.{part}.sd", "sd of the price ({part})", MONEY, ""),
    ("price.{part}.min", "lowest price ({part})", MONEY, ""),
    ("price.{part}.max", "highest price ({part})", MONEY, ""),
    ("price.{part}.mean_above_equilibrium_pct", "mean price above the equilibrium ({part})", "%", ""),
    *_sample("sample", "sample"),
    ("sample.text", "sample", "", "the returns of the tests, in words"),
    ("returns_definition.{kind}", "{kind} return: definition", "", ""),
    *_moments("returns.{kind}", "{kind} returns"),
    *_acf("autocorrelation.{series}", "{series}"),
    ("autocorrelation.r_at_g_gap.lag", "G_Gap", "generations", "the learning interval"),
    ("autocorrelation.r_at_g_gap.acf", "ACF of r at lag G_Gap", "correlation", ""),
    *_arch("tests.arch_lm"),
    *_bds("tests.bds"),
    ("tests.adf_price.series", "ADF: series", "", ""),
    ("tests.adf_price.lag_rule", "ADF: lag rule", "", ""),
    ("tests.adf_price.statistic", "ADF statistic of the price", "", "augmented Dickey–Fuller, with a constant"),
    ("tests.adf_price.p_value", "ADF p of the price", P, "a unit root"),
    ("tests.adf_price.lags", "ADF: lags", "lags", ""),
    ("tests.adf_price.critical_5pct", "ADF: 5% critical value", "", ""),
    ("tests.variance_ratio.{q}.ratio", "variance ratio, horizon {q}", "", "Lo and MacKinlay; 1 for iid"),
    ("tests.variance_ratio.{q}.z", "variance ratio, horizon {q}: z", "", "homoskedastic"),
    ("tests.variance_ratio.{q}.p_value", "variance ratio, horizon {q}: p", P, "a ratio of 1"),
    ("tests.predictability.{regressor}.r_squared", "R² of the next return on {regressor}", "", "OLS"),
    ("tests.predictability.{regressor}.slope", "slope of the next return on {regressor}", "", ""),
    ("tests.predictability.{regressor}.p_value", "p of that slope ({regressor})", P, "a slope of 0"),
    ("blocks.length", "block length", "generations", ""),
    ("blocks.count", "blocks", "blocks", ""),
    ("blocks.left_out", "generations left out of the blocks", "", "none"),
    ("blocks.left_out.first_generation", "left out of the blocks: from generation", "generation",
     "the end of the sample, shorter than a block"),
    ("blocks.left_out.last_generation", "left out of the blocks: to generation", "generation", ""),
    ("blocks.left_out.why", "left out of the blocks: why", "", ""),
    *_block("blocks.each.{block}"),
    ("floor.min_log_return", "lowest log return", "log return", ""),
    ("floor.tolerance", "tolerance of the floor", "log return", ""),
    ("floor.share_at_floor", "share of returns within the tolerance of the lowest", "fraction", ""),
    ("volume.definition", "volume: definition", "", ""),
    ("volume.mean", "mean volume", "shares", ""),
    ("volume.sd", "sd of the volume", "shares", ""),
    ("volume.corr_abs_r", "correlation of the volume with |r|", "correlation", "Pearson"),
    ("volume.spearman_abs_r", "rank correlation of the volume with |r|", "correlation", "Spearman"),
    ("learning.learning_generations", "learning generations", "generations", "n mod G_Gap = 1"),
    ("learning.mean_{counter}", "mean {counter} per learning generation", "traders", ""),
    ("learning.mean_MartingaleNo_all", "mean MartingaleNo per generation", "traders", ""),
    ("learning.by_kind.{span}.{try}.tries", "{try} tried ({span})", "tries", "Learning.txt"),
    ("learning.by_kind.{span}.{try}.accepted", "{try} accepted ({span})", "tries", ""),
    ("learning.by_kind.{span}.{try}.rate", "share of {try} accepted ({span})", "fraction", ""),
    ("learning.by_kind.{span}.learners", "learners ({span})", "traders × generations", ""),
    ("learning.by_kind.{span}.replay_ratio_median", "median replayed income / IncomeSum ({span})",
     "", "the median of the rows' medians"),
    ("learning.by_kind.{span}.rows_all_ratios_1_1", "rows whose every replay ratio is 1.1 ({span})",
     "rows", ""),
    ("learning.by_kind.{span}.rows", "rows of Learning.txt ({span})", "rows", ""),
    ("trees.{tree}.first", "mean {tree} in generation 1", "nodes or levels", ""),
    ("trees.{tree}.last", "mean {tree} in the last generation", "nodes or levels", ""),
    ("trees.{tree}.mean_sample", "mean {tree} over the sample", "nodes or levels", ""),
    ("trees.collapsed_generations", "generations with every tree a single terminal", "generations", ""),
    ("trees.first_collapse", "first of them", "generation", ""),
    ("wealth.shares_last.Twealth{quintile}", "share of the wealth of ranks {quintile} at the end",
     "fraction",
     "Twealth1: ranks 1–100, ..., Twealth5: ranks 401–500"),
    ("wealth.shares_frozen_from", "quintile shares frozen from generation", "generation",
     "from it on they only take values they take in the last quarter"),
    ("wealth.shares_distinct_in_last_quarter", "distinct quintile shares in the last quarter",
     "sets", "to 0.001"),
    ("wealth.best_trader.log10_wealth_last", "best trader's wealth at the end", "log10 money", ""),
    ("wealth.best_trader.growth_per_generation", "growth of the best trader's wealth", "per generation",
     "fitted over the sample"),
    ("wealth.best_trader.interest_rate", "Irate", "per generation", ""),
    ("wealth.best_trader.overflow_generation_estimate", "generation of the overflow (estimate)",
     "generation", "where the wealth would pass the largest 80-bit number"),
]


def _compile(pattern):
    """A regular expression of a key pattern: a part in braces matches the
    words of WORDS it names, or else a number."""
    parts = []
    for piece in re.split(r"(\{\w+\})", pattern):
        if piece.startswith("{") and piece.endswith("}"):
            name = piece[1:-1]
            values = "|".join(map(re.escape, WORDS[name])) if name in WORDS else r"\d+"
            parts.append(f"(?P<{name}>{values})")
        else:
            parts.append(re.escape(piece))
    return re.compile("".join(parts) + r"\Z")


_COMPILED = [(_compile(p), p, label, unit, meaning) for p, label, unit, meaning in FACTS]


def entry(key):
    """(pattern, label, unit, meaning) of a flattened key, readable: the
    parts in braces filled in. None for a key not described here."""
    for regex, pattern, label, unit, meaning in _COMPILED:
        m = regex.match(key)
        if not m:
            continue
        words = {name: WORDS.get(name, {}).get(value, value) for name, value in m.groupdict().items()}
        if "tree" in m.groupdict():
            unit = UNIT_OF_TREE.get(m.group("tree"), unit)
        return pattern, label.format(**words), unit.format(**words), meaning
    return None


def label(key):
    """The readable label of a key (the key itself when not described)."""
    found = entry(key)
    return found[1] if found else key


def unit(key):
    found = entry(key)
    return found[2] if found else ""


def markdown():
    """The table of docs/outputs.md: every key of facts.json."""
    lines = ["| Key | Label | Unit | Meaning |", "|---|---|---|---|"]
    for pattern, text, u, meaning in FACTS:
        cells = [f"`{pattern}`", text, u, meaning]
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join(lines)


BEGIN = "<!-- facts-keys: begin (printed by python3 -m kestrin.analysis.labels) -->"
END = "<!-- facts-keys: end -->"


def with_table(text):
    """text (docs/outputs.md) with the table between its markers rewritten."""
    start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
    return text[:start] + "\n" + markdown() + "\n" + text[end:]


def main(argv):
    """Prints the table, or rewrites it in the files named."""
    if not argv:
        print(markdown())
    for path in argv:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(with_table(text))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
