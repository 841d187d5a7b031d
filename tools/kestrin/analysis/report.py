"""One self-contained HTML report: the pictures embedded, the facts in
tables under readable labels with their units (labels.py). Every table
fits a window 1,400 pixels wide: wide tables are split by the callers, and
a table that is still too wide scrolls inside its own box instead of being
cut off."""

import base64
import html
import math
import os

from . import labels
from .facts import flatten

STYLE = """
body { font-family: sans-serif; max-width: 1300px; margin: 1em auto; padding: 0 1em; color: #222; }
.wide { max-width: 100%; overflow-x: auto; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 90%; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; vertical-align: top; }
th { background: #f4f4f4; }
td.num { text-align: right; font-family: monospace; white-space: nowrap; }
td.reject { background: #fde2e2; }
figure { margin: 1em 0; }
figure img { max-width: 100%; }
.note { color: #844; }
p.settings { color: #444; font-size: 90%; }
"""

MISSING = "—"


def fmt(value):
    """A value as the report shows it: None and NaN as "—", whole numbers
    without a decimal point, small and large ones in scientific form."""
    if value is None:
        return MISSING
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return f"{value:,}"
    if isinstance(value, float):
        if not math.isfinite(value):
            return MISSING
        if value.is_integer() and abs(value) < 1e15:
            return f"{int(value):,}"
        if abs(value) >= 1e6 or abs(value) < 1e-3:
            return f"{value:.4g}"
        return f"{value:.4f}".rstrip("0").rstrip(".")
    return html.escape(str(value))


def value_text(value):
    """A settings value as a description wrote it: 50, not 50.0; "—" for
    none."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return MISSING
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def table(rows, header=None, marks=None):
    """An HTML table; the first column is text, numbers right-aligned.
    marks: {(row, column)} of cells shown as rejecting."""
    out = ['<div class="wide"><table>']
    if header:
        out.append("<tr>" + "".join(f"<th>{html.escape(str(h))}</th>" for h in header) + "</tr>")
    for r, row in enumerate(rows):
        cells = []
        for c, v in enumerate(row):
            classes = []
            if c > 0 and (is_number(v) or v is None):
                classes.append("num")
            if marks and (r, c) in marks:
                classes.append("reject")
            cls = f' class="{" ".join(classes)}"' if classes else ""
            text = html.escape(v) if isinstance(v, str) else fmt(v)
            cells.append(f"<td{cls}>{text}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table></div>")
    return "\n".join(out)


def labelled(group, prefix, skip=()):
    """A fact | value | unit table of a group of facts, labelled by
    labels.py; keys under the prefixes of skip are left out."""
    rows = []
    for key, value in flatten(group, prefix + "." if prefix else "").items():
        if any(key == s or key.startswith(s + ".") for s in skip):
            continue
        rows.append((labels.label(key), value, labels.unit(key)))
    return table(rows, ["fact", "value", "unit"]) if rows else ""


def image(out_dir, fig):
    with open(os.path.join(out_dir, fig["file"]), "rb") as f:
        data = base64.b64encode(f.read()).decode("ascii")
    title = html.escape(fig["title"])
    return (f'<figure><img alt="{title}" src="data:image/png;base64,{data}">'
            f"<figcaption>{title}</figcaption></figure>")


def paragraph(text, cls="settings"):
    return f'<p class="{cls}">{html.escape(text)}</p>'


def bds_table(bds, level):
    """The BDS grid: one row per ε, the statistic and its p-value per
    dimension, under a line with the test's settings and sample; cells
    that reject at level marked."""
    sample = bds["sample"]
    dims = bds["dimensions"]
    cells = {(c["epsilon_sd"], c["dimension"]): c for c in bds["grid"]}
    rows, marks = [], set()
    for r, (multiple, epsilon) in enumerate(zip(bds["epsilon_sd"], bds["epsilon"])):
        row = [f"{fmt(multiple)} sd = {fmt(epsilon)}"]
        for m in dims:
            cell = cells.get((multiple, m), {})
            p = cell.get("p_value")
            if p is not None and p < level:
                marks.add((r, len(row) + 1))
            row += [cell.get("statistic"), p]
        rows.append(row)
    header = ["ε"] + [h for m in dims for h in (f"m = {m}: statistic", f"m = {m}: p")]
    settings = (f"Returns into generations {sample['first_generation']} to "
                f"{sample['last_generation']} (n = {sample['n']:,}), the whole sample after the "
                f"burn-in; dimensions {', '.join(map(str, dims))}; ε = "
                f"{', '.join(fmt(e) for e in bds['epsilon_sd'])} × the sample's sd "
                f"({fmt(bds['sd'])}); shaded: p below {fmt(level)}. {bds['definition']}.")
    return paragraph(settings) + table(rows, header, marks)


def write_report(path, title, intro_rows, notes, not_computed, sections, figures, out_dir):
    """sections: [(heading, html)]; figures: [{file, title}] in out_dir."""
    body = [f"<h1>{html.escape(title)}</h1>", table(intro_rows)]
    if notes or not_computed:
        body.append("<h2>What could not be read or computed</h2><ul>")
        body += [f'<li class="note">{html.escape(n)}</li>' for n in notes]
        body += [f'<li class="note">{html.escape(n["fact"])}: {html.escape(n["why"])}</li>'
                 for n in not_computed]
        body.append("</ul>")
    if figures:
        body.append("<h2>Pictures</h2>")
        body += [image(out_dir, f) for f in figures]
    for heading, content in sections:
        body.append(f"<h2>{html.escape(heading)}</h2>\n{content}")
    text = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>\n"
            + "\n".join(body) + "\n</body></html>\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
