"""Every settings key of the two files, as the experiment checks use it:
where it lives, its type, the range the programs accept (or, for a few, the
experiment tools alone), whether it has an effect, and what it means. Taken
from the schema (protocol/schema.h, by way of kestrin/schema.json);
`kestrin experiment keys` prints it."""

from collections import namedtuple

from .. import schema

Key = namedtuple("Key", "name files section type range effect meaning")

M = ("Kestrin.ini",)
S = ("KestrinA.ini",)
BOTH = ("Kestrin.ini", "KestrinA.ini")

INT32 = (-2**31, 2**31 - 1)

# The sections of a key in the two files that an experiment sets together.
_PAIRED_SECTIONS = {("Traders", "Business_School"): "Traders / Business_School",
                    ("Common", "Common"): "Common"}


def _range(rng):
    """The range of a schema entry: None (any value of the type), "not 0"
    or (lo, hi)."""
    if rng is None:
        return None
    return "not 0" if rng["kind"] == "not 0" else (rng["min"], rng["max"])


def _from_schema():
    """The schema's entries (protocol/schema.h), one per file and section;
    a key that both files hold alike (type, range, effect, meaning) is one
    Key of both files."""
    entries = [Key(k["key"], (k["file"],), k["section"], k["type"], _range(k["range"]), k["effect"],
                   k["meaning"]) for k in schema.KEYS]
    out = []
    for e in entries:
        if e.files == S:
            for i, m in enumerate(out):
                section = _PAIRED_SECTIONS.get((m.section, e.section))
                if (m.files == M and m.name == e.name and section
                        and m[3:] == e[3:]):
                    out[i] = m._replace(files=BOTH, section=section)
                    break
            else:
                out.append(e)
        else:
            out.append(e)
    return out


# type: int (32-bit decimal), byte (an int held in one byte: the programs
# refuse what one byte cannot hold rather than keep its low 8 bits), real
# (decimal number), text, flag ("0"/"1", written by the programs).
# A range of None is "any value of the type": the keys compared with a draw
# (Reproduct, Mutation, MutProb, LeaveProb, LibraryProb) mean "always" or
# "never" beyond the draw's range.
KEYS = _from_schema()

def settable(key):
    """Whether an experiment may set key: not the programs' control flags,
    nor the watchdog's copy of Gen_No."""
    return (key.effect != "flag" and key.type != "flag"
            and not (key.name == "Gen_No" and key.section == "Common"))


# Keys an experiment may set or vary (the control flags are the programs').
SETTABLE = {k.name for k in KEYS if settable(k)}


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
    """The table of every key (the one docs/outputs.md holds)."""
    return schema.keys_markdown()
