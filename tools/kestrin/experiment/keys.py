"""Every settings key of the two files: where it lives, its type, the range
the programs accept or that makes sense, whether it has an effect, and what
it means. The experiment checks use it, and `kestrin experiment keys` prints it
for the README."""

from collections import namedtuple

Key = namedtuple("Key", "name files section type range effect meaning")

M = ("Kestrin.ini",)
S = ("KestrinA.ini",)
BOTH = ("Kestrin.ini", "KestrinA.ini")

INT32 = (-2**31, 2**31 - 1)

# type: int (32-bit decimal), byte (an int held in one byte: the programs
# refuse what one byte cannot hold rather than keep its low 8 bits), real
# (decimal number), text, flag ("0"/"1", written by the programs).
# A range of None is "any value of the type": the keys compared with a draw
# (Reproduct, Mutation, MutProb, LeaveProb, LibraryProb) mean "always" or
# "never" beyond the draw's range.
KEYS = [
    Key("H0", M, "Stock_Market", "real", None, "yes", "shares of every trader at the fresh start"),
    Key("M0", M, "Stock_Market", "real", None, "yes", "money of every trader at the fresh start"),
    Key("Irate", M, "Stock_Market", "real", "not 0", "yes",
        "riskless interest rate per generation; also the discount in the demand"),
    Key("Beta", M, "Stock_Market", "real", None, "no",
        "read and converted only: the price adjustment speed is fixed at 2e-5"),
    Key("Full", BOTH, "Traders / Business_School", "int", None, "yes",
        "trees made by the full method for each depth 2..6 of the initial population (at least one)"),
    Key("Grow", BOTH, "Traders / Business_School", "int", None, "yes",
        "trees made by the grow method for each depth 2..6; Full + Grow must be 100 (0 or less counts as 1), which fills all 500 places"),
    Key("Reproduct", BOTH, "Traders / Business_School", "int", None, "yes",
        "weight, out of 500, of reproduction among the genetic operators (500 or more: every try)"),
    Key("Mutation", BOTH, "Traders / Business_School", "int", None, "yes",
        "weight, out of 500, of mutation (the rest goes to crossover)"),
    Key("MutProb", BOTH, "Traders / Business_School", "real", None, "yes",
        "mutation probability in thousandths (1000 or more: every cell or tree; below 1: none)"),
    Key("DepthLimit", M, "Traders", "byte", (0, 255), "yes",
        "greatest depth of a tree made by subtree mutation or crossover"),
    Key("DepthLimit", S, "Business_School", "int", (0, 1000), "yes",
        "greatest depth of a tree made by subtree mutation or crossover (at most the deepest tree a file holds)"),
    Key("LeaveProb", BOTH, "Traders / Business_School", "int", None, "yes",
        "crossover-point choice in tenths (leaf or inner node; 10 or more: always a leaf)"),
    Key("MaxExp", BOTH, "Traders / Business_School", "real", None, "yes",
        "raw tree values beyond +-MaxExp squash to +-1; also bounds the exponential primitive"),
    Key("MutMode", BOTH, "Traders / Business_School", "byte", (0, 255), "yes",
        "0: point mutation; any other value: subtree mutation"),
    Key("G_Gap", M, "Traders", "int", (1, 101), "yes",
        "generations per learning interval; at most 109 - the larger of the X_Var and Y_Var counts"),
    Key("G_Gap", S, "Business_School", "byte", (1, 101), "yes",
        "the school evolves every G_Gap generations; at most 109 - the larger of the X_Var and Y_Var counts "
        "(read whole, so no value wraps to its low byte)"),
    Key("LibraryProb", M, "Traders", "int", None, "yes",
        "percent chance that a learning try goes to the school (100 or more: every try from generation 3 on); "
        "0 turns the school off"),
    Key("Lambda", M, "Traders", "real", "not 0", "yes", "risk aversion in the demand"),
    Key("Theta1", BOTH, "Traders / Business_School", "real", None, "yes",
        "amplitude of the forecast: base x (1 + Theta1 x squashed tree value)"),
    Key("Theta2", BOTH, "Traders / Business_School", "real", None, "yes",
        "gain inside the tanh of the forecast"),
    Key("Theta3", M, "Traders", "real", (0, 1), "yes",
        "weight of the newest squared forecast error in a trader's variance estimate"),
    Key("TryNo", BOTH, "Traders / Business_School", "byte", (0, 255), "yes",
        "most tries per learning trader or school position (one try is always made)"),
    Key("Gen_No", BOTH, "Traders / Business_School", "int", None, "yes",
        "the generation at which the run ends (both files must agree; 1 or less: the first generation only)"),
    Key("BinarySet", BOTH, "Common", "text", None, "yes", "binary operators of the trees, each ending with \\"),
    Key("UnarySet", BOTH, "Common", "text", None, "yes", "unary operators of the trees"),
    Key("X_Var", BOTH, "Common", "text", None, "yes", "price lag terminals (at most 15)"),
    Key("Y_Var", BOTH, "Common", "text", None, "yes", "price-plus-dividend lag terminals (at most 15)"),
    Key("Extra_Var", BOTH, "Common", "text", None, "yes", "extra variable terminals, read from ExData_File"),
    Key("Const_Item", BOTH, "Common", "text", None, "yes", "the constant terminal"),
    Key("Data_File", BOTH, "Common", "text", None, "yes", "the latest price lags (read at a fresh start, rewritten every generation)"),
    Key("ExData_File", BOTH, "Common", "text", None, "yes", "the extra variables, one line per generation"),
    Key("Tree_Path1", M, "Common", "text", None, "yes", "the market's directory: trees, reports, Data1.txt, Data2.txt, Dstar.txt"),
    Key("Tree_Path2", M, "Common", "text", None, "yes", "the school's tree directory as the market reads it"),
    Key("Tree_Path", S, "Common", "text", None, "yes", "the school's tree directory (equal to Tree_Path2)"),
    Key("Data_Path", S, "Common", "text", None, "yes", "Tree_Path1 followed by /: where the signal files and Mape.txt lie"),
    Key("DimA_File", BOTH, "Common", "text", None, "yes", "111-point history of price plus dividend"),
    Key("DimB_File", BOTH, "Common", "text", None, "yes", "111-point history of the price"),
    Key("DimC_File", BOTH, "Common", "text", None, "yes", "111-point history of price plus dividend (replay)"),
    Key("Do_Dim", BOTH, "Common", "byte", (0, 255), "yes",
        "0: the three histories are read from their files at a fresh start; otherwise they start at 0"),
    Key("Seed", BOTH, "Common", "int", INT32, "yes",
        "seeds the pair for byte-identical runs; empty: seeded from the clock (kept in Manifest.json)"),
    Key("Gen_No", M, "Common", "int", None, "no", "read by the watchdog only; [Traders] Gen_No ends the run"),
    Key("Stop_No", BOTH, "Common", "int", None, "flag", "control: generation counter of the last checkpoint (0: fresh start)"),
    Key("Running", BOTH, "Common", "flag", None, "flag", "control: 1 while the program runs"),
    Key("Exit", M, "Common", "flag", None, "flag", "control: 1 asks both programs to stop"),
    Key("No_Memory", M, "Common", "flag", None, "flag", "control: 1 after an orderly stop (the watchdog restarts)"),
    Key("Port", M, "Window", "int", (0, 65535), "yes (page only)",
        "port of the live page; 0 or empty leaves it off; never changes a result"),
]

# Keys an experiment may set or vary (the control flags are the programs').
SETTABLE = {k.name for k in KEYS if k.effect != "flag"}


def find(name):
    """The entries of a key name (case-insensitive), [] when unknown."""
    return [k for k in KEYS if k.name.lower() == name.lower()]


def sections_of(key, file):
    """The settings-file sections that hold key in file."""
    if file not in key.files:
        return []
    if key.section == "Traders / Business_School":
        return ["Traders" if file == "Kestrin.ini" else "Business_School"]
    return [key.section]


def is_integer_text(text):
    """Whether text is a decimal integer as the programs read one: an
    optional sign and ASCII digits, nothing else."""
    t = text[1:] if text[:1] in "+-" else text
    return t.isdigit() and t.isascii()


def _is_real(text):
    import re
    return re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", text) is not None


def check_value(key, text):
    """None when the programs accept text for key, else why not."""
    if key.type in ("int", "byte", "flag"):
        if not is_integer_text(text) or not INT32[0] <= int(text) <= INT32[1]:
            return f"'{text}' is not a valid integer value"
        value = int(text)
    elif key.type == "real":
        if not _is_real(text):
            return f"'{text}' is not a valid floating point value"
        value = float(text)
    else:
        return None
    if key.range == "not 0":
        return "must not be 0" if value == 0 else None
    if key.range is not None:
        lo, hi = key.range
        if not lo <= value <= hi:
            return f"{text} is outside {lo} .. {hi}"
    return None


def markdown():
    """The table of every key, for the README."""
    lines = ["| Key | File | Section | Type | Range | Effect | Meaning |", "|---|---|---|---|---|---|---|"]
    for k in KEYS:
        if k.range is None:
            rng = "any"
        elif isinstance(k.range, str):
            rng = k.range
        else:
            rng = f"{k.range[0]} .. {k.range[1]}"
        lines.append(f"| `{k.name}` | {', '.join(k.files)} | {k.section} | {k.type} | {rng} | {k.effect} | "
                     f"{k.meaning.replace('|', '/')} |")
    return "\n".join(lines)
