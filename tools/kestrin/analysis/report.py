"""One self-contained HTML report: the pictures embedded, the facts in
tables."""

import base64
import html
import os

from .facts import flatten

STYLE = """
body { font-family: sans-serif; max-width: 1000px; margin: 1em auto; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 90%; }
td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td.num { text-align: right; font-family: monospace; }
figure { margin: 1em 0; }
figure img { max-width: 100%; }
.note { color: #844; }
"""


def fmt(value):
    if value is None:
        return "—"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        if value != 0 and (abs(value) >= 1e6 or abs(value) < 1e-3):
            return f"{value:.4g}"
        return f"{value:.4f}".rstrip("0").rstrip(".") if abs(value) < 1e6 else f"{value:.6g}"
    return html.escape(str(value))


def table(rows, header=None):
    out = ["<table>"]
    if header:
        out.append("<tr>" + "".join(f"<th>{html.escape(h)}</th>" for h in header) + "</tr>")
    for row in rows:
        cells = []
        for i, v in enumerate(row):
            cls = ' class="num"' if i > 0 and isinstance(v, (int, float)) else ""
            cells.append(f"<td{cls}>{fmt(v) if not isinstance(v, str) or i > 0 else html.escape(v)}</td>")
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


def image(out_dir, fig):
    with open(os.path.join(out_dir, fig["file"]), "rb") as f:
        data = base64.b64encode(f.read()).decode("ascii")
    title = html.escape(fig["title"])
    return (f'<figure><img alt="{title}" src="data:image/png;base64,{data}">'
            f"<figcaption>{title}</figcaption></figure>")


def bds_table(bds):
    """The BDS grid: one row per ε, the statistic and its p-value per
    dimension, under a line with the test's settings and sample."""
    sample = bds["sample"]
    dims = bds["dimensions"]
    cells = {(c["epsilon_sd"], c["dimension"]): c for c in bds["grid"]}
    rows = []
    for multiple, epsilon in zip(bds["epsilon_sd"], bds["epsilon"]):
        row = [f"{fmt(multiple)} sd = {fmt(epsilon)}"]
        for m in dims:
            cell = cells.get((multiple, m), {})
            row += [cell.get("statistic"), cell.get("p_value")]
        rows.append(row)
    header = ["ε"] + [h for m in dims for h in (f"m = {m}: statistic", f"m = {m}: p")]
    settings = (f"Returns of generations {sample['first_generation']} to "
                f"{sample['last_generation']} (n = {sample['n']:,}), the whole sample after the "
                f"burn-in; dimensions {', '.join(map(str, dims))}; ε = "
                f"{', '.join(fmt(e) for e in bds['epsilon_sd'])} × the sample's sd "
                f"({fmt(bds['sd'])}). {bds['definition']}.")
    return (f"<h3>BDS test of independence</h3><p>{html.escape(settings)}</p>"
            + table(rows, header))


def facts_tables(facts):
    """A table per group of facts; the autocorrelations as one lag table,
    the BDS test as its grid."""
    parts = []
    ac = facts.get("autocorrelation") or {}
    for key, value in facts.items():
        if key == "autocorrelation":
            continue
        if key == "tests" and isinstance(value, dict) and value.get("bds"):
            value = {k: v for k, v in value.items() if k != "bds"}
            parts.append(bds_table(facts["tests"]["bds"]))
        if isinstance(value, dict):
            rows = [(k, v) for k, v in flatten(value).items()]
            parts.append(f"<h3>{html.escape(key)}</h3>" + table(rows, ["fact", "value"]))
        else:
            parts.append(table([(key, value)]))
    if ac.get("r"):
        lags = ac["r"]["lags"]
        rows = [(str(lag),) + tuple((ac.get(k) or {}).get("acf", [None] * len(lags))[i]
                                    for k in ("r", "abs_r", "r2"))
                for i, lag in enumerate(lags)]
        parts.append("<h3>autocorrelation</h3>" + table(rows, ["lag", "r", "|r|", "r²"]))
        lb = [(f"{name} lag {lag}", v["statistic"], v["p_value"])
              for name in ("r", "abs_r", "r2") if ac.get(name)
              for lag, v in ac[name]["ljung_box"].items()]
        parts.append("<h3>Ljung–Box</h3>" + table(lb, ["series", "Q", "p"]))
        if ac.get("r_at_g_gap"):
            parts.append(table([("ACF of r at lag G_Gap = " + str(ac["r_at_g_gap"]["lag"]),
                                 ac["r_at_g_gap"]["acf"])]))
    return "\n".join(parts)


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
