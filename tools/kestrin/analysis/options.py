"""The settings of every test the analysis runs, in one place: their
defaults, their command-line options (for `analyze run` and `analyze
experiment`), how facts.json records them and how the report shows them.

The defaults are those of the literature and the whole sample: the burn-in
left out, then every return; blocks of 3,000 generations (four after a
burn-in of 2,000 in a run of 14,000); ρ1..ρ20 with Ljung–Box at 5, 10 and
20 lags; ARCH-LM with 5 lags; BDS at dimensions 2–5 and ε = 0.5, 1, 1.5
and 2 sd; tests judged at the 5% level."""

import argparse
import dataclasses

from .bds import DIMENSIONS, EPSILON_SD, BdsGrid, parse_dimensions, parse_epsilon


@dataclasses.dataclass(frozen=True)
class AnalysisOptions:
    """What the analysis computes: the sample (burn_in), the blocks (block
    generations each; 0 for none) and each test's settings."""
    burn_in: int = 2000
    block: int = 3000
    acf_lags: int = 20
    ljung_box_lags: tuple = (5, 10, 20)
    arch_lags: int = 5
    variance_ratio_horizons: tuple = (2, 5, 10, 20)
    level: float = 0.05
    bds: BdsGrid = BdsGrid()

    def as_dict(self):
        """The settings as facts.json records them (beside the results)."""
        return {"burn_in": self.burn_in, "block": self.block, "acf_lags": self.acf_lags,
                "ljung_box_lags": list(self.ljung_box_lags), "arch_lm_lags": self.arch_lags,
                "variance_ratio_horizons": list(self.variance_ratio_horizons),
                "level": self.level, "bds_dimensions": list(self.bds.dimensions),
                "bds_epsilon_sd": list(self.bds.epsilon_sd)}

    def describe(self):
        """[(setting, text)] for the head of a report."""
        def join(values):
            return ", ".join(f"{v:g}" for v in values)
        return [
            ("burn-in", f"generations 1 to {self.burn_in} left out of the sample"
             if self.burn_in else "none: the sample is the whole run"),
            ("blocks", f"{self.block:,} generations each" if self.block else "none"),
            ("autocorrelations", f"lags 1 to {self.acf_lags}"),
            ("Ljung–Box", f"{join(self.ljung_box_lags)} lags"),
            ("ARCH-LM", f"{self.arch_lags} lags"),
            ("variance ratio", f"horizons {join(self.variance_ratio_horizons)}"),
            ("BDS", f"dimensions {join(self.bds.dimensions)}; ε = {join(self.bds.epsilon_sd)} × "
             "the sample's sd"),
            ("level of the tests", f"{self.level:g} (a p-value below it rejects)"),
        ]


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, found '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected 1 or more, found {value}")
    return value


def _count(text):
    """0 or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, found '{text}'") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, found {value}")
    return value


def _lag_list(text):
    values = tuple(_positive_int(v) for v in text.split(","))
    if list(values) != sorted(set(values)):
        raise argparse.ArgumentTypeError(f"expected ascending lags such as 5,10,20, found '{text}'")
    return values


def _horizon_list(text):
    values = _lag_list(text)
    if values[0] < 2:
        raise argparse.ArgumentTypeError(f"expected horizons of 2 or more, found '{text}'")
    return values


def _level(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number such as 0.05, found '{text}'") from None
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"expected a level between 0 and 1, found {text}")
    return value


def _block(text):
    value = _count(text)
    if 0 < value < MIN_BLOCK:
        raise argparse.ArgumentTypeError(
            f"expected 0 (no blocks) or at least {MIN_BLOCK} generations, found {value}")
    return value


# The fewest generations of a block: the tests need about a hundred returns.
MIN_BLOCK = 100

DEFAULTS = AnalysisOptions()


def _shown(value):
    if isinstance(value, tuple):
        return ",".join(f"{v:g}" for v in value)
    return f"{value:g}"


# (option, field, parser, what): every option of the tests; argparse's
# defaults come from AnalysisOptions.
OPTIONS = [
    ("--burn-in", "burn_in", _count, "generations left out of the sample"),
    ("--blocks", "block", _block, "generations per block of the sample (0: no blocks)"),
    ("--acf-lags", "acf_lags", _positive_int, "autocorrelations at lags 1..N"),
    ("--ljung-box-lags", "ljung_box_lags", _lag_list, "Ljung–Box at these lags"),
    ("--arch-lm-lags", "arch_lags", _positive_int, "lags of the ARCH-LM test"),
    ("--variance-ratio-horizons", "variance_ratio_horizons", _horizon_list,
     "horizons of the variance ratios"),
    ("--level", "level", _level, "level of the tests (the share of blocks and runs that reject)"),
    ("--bds-dimensions", "bds_dimensions", parse_dimensions, "BDS embedding dimensions"),
    ("--bds-epsilon", "bds_epsilon", parse_epsilon, "BDS distances ε as multiples of the sample's sd"),
]
_BDS_DEFAULTS = {"bds_dimensions": DIMENSIONS, "bds_epsilon": EPSILON_SD}


def add_options(parser):
    """Adds the options of OPTIONS to an argparse parser."""
    for flag, field, parse, what in OPTIONS:
        default = _BDS_DEFAULTS.get(field, getattr(DEFAULTS, field, None))
        parser.add_argument(flag, dest=field, type=parse, default=default, metavar="N"
                            if parse in (_count, _positive_int, _block) else "LIST"
                            if parse in (_lag_list, _horizon_list, parse_dimensions, parse_epsilon) else "X",
                            help=f"{what} (default {_shown(default)})")


def from_arguments(args):
    """The AnalysisOptions of parsed arguments (programs: kestrin-bds's
    directory)."""
    return AnalysisOptions(
        burn_in=args.burn_in, block=args.block, acf_lags=args.acf_lags,
        ljung_box_lags=args.ljung_box_lags, arch_lags=args.arch_lags,
        variance_ratio_horizons=args.variance_ratio_horizons, level=args.level,
        bds=BdsGrid(args.bds_dimensions, args.bds_epsilon, args.programs))
