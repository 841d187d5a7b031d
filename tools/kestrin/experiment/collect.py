"""The experiment database: SQLite (Python's sqlite3, pandas read_sql, R's
RSQLite) and one CSV file per table.

    runs(run_id TEXT PRIMARY KEY, run_dir TEXT, status TEXT, seed INTEGER,
         version TEXT, host TEXT, started TEXT, ended TEXT,
         generations_done INTEGER, message TEXT, dividend_seed,
         dividend_mean, dividend_variance, initial_price (the generated
         inputs; NULL for inputs copied from the base),
         <one column per varied key>)
    varied(key TEXT PRIMARY KEY)
    generations(run_id TEXT, gen INTEGER, <every Data1.txt column>,
                PRIMARY KEY(run_id, gen))
    traders(run_id TEXT, gen INTEGER, trader INTEGER, forecast_error REAL,
            holdings REAL, sigma REAL, forecast REAL, raw_output REAL,
            tree TEXT, PRIMARY KEY(run_id, gen, trader))
    learning(run_id TEXT, gen INTEGER, <every Learning.txt column>,
             PRIMARY KEY(run_id, gen))

Data1.txt, Data2.txt and Learning.txt columns take the database names the
schema gives them (protocol/schema.h: BuyNo -> buy_no, P(t+1) -> price);
Learning.txt's "NaN" (no replay) is NULL. Each collect
replaces the rows of every run it reads, so collecting again never
duplicates a row.
"""

import csv
import os
import sqlite3

from . import claims, inputs, plan as plan_file, runner
from .. import ini, schema

TRADER_COLUMNS = [c["database"] for c in schema.COLUMNS["Data2.txt"]]
RUN_COLUMNS = ["run_id", "run_dir", "status", "seed", "version", "host", "started", "ended",
               "generations_done", "message"]


def column_name(header):
    """The database name of a column of Data1.txt or Learning.txt (the
    schema's); a header name the schema does not know is lower-cased."""
    for file in ("Data1.txt", "Learning.txt"):
        name = schema.database_name(file, header)
        if name is not None:
            return name
    return header.lower()


class CollectError(Exception):
    """A run's output file that cannot be read; the text names the file and
    line, what was expected and what was found."""


def _whole_lines(path):
    """The lines of a text file, without a last line that lacks its line
    end (a program still writing it, or killed while it wrote)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    lines = text.split("\n")
    lines.pop()  # the part after the last line end: '' or an unfinished line
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def _numbers(path, number, texts, what):
    try:
        return [_number(t) for t in texts]
    except ValueError:
        raise CollectError(f"{path}:{number}: expected {what}, found '{' '.join(texts)}'") from None


def read_statistics(path):
    """(columns, rows) of a Data1.txt or Learning.txt, read with blanks as
    separators. A last line without its line end (the market writing it)
    is left out."""
    lines = _whole_lines(path)
    if not lines:
        return [], []
    columns = [column_name(h) for h in lines[0].split()]
    rows = []
    for number, line in enumerate(lines[1:], 2):
        fields = line.split()
        if not fields:
            continue
        if len(fields) != len(columns) or not fields[0].isdigit():
            raise CollectError(f"{path}:{number}: expected a generation and {len(columns) - 1} numbers, "
                               f"found {len(fields)} fields")
        rows.append([int(fields[0])] + _numbers(path, number, fields[1:], f"{len(columns) - 1} numbers"))
    return columns, rows


def _number(text):
    try:
        return int(text)
    except ValueError:
        return float(text)


def read_dumps(path):
    """[(gen, trader, error, holdings, sigma, forecast, raw_output, tree)]."""
    out = []
    gen = None
    trader = 0
    for number, line in enumerate(_whole_lines(path), 1):
        if line.startswith("Generation:"):
            text = line[len("Generation:"):].strip()
            if not text.isdigit():
                raise CollectError(f"{path}:{number}: expected 'Generation: N', found '{line}'")
            gen = int(text)
            trader = 0
            continue
        if gen is None or not line.strip():
            continue
        parts = line.split(None, 5)
        if len(parts) < 5:
            raise CollectError(f"{path}:{number}: expected five numbers and a tree, found '{line}'")
        trader += 1
        values = _numbers(path, number, parts[:5], "five numbers and a tree")
        out.append((gen, trader, *(float(v) for v in values), parts[5] if len(parts) > 5 else ""))
    return out


def collect(out):
    """Builds or extends out/experiment.sqlite and writes the CSV files,
    one runner at a time (under the experiment's claim). Returns the path
    of the database."""
    plan = plan_file.load(out)
    varied = list(plan["varied"])
    path = os.path.join(out, "experiment.sqlite")
    with claims.claim_experiment(out):
        db = sqlite3.connect(path)
        try:
            _collect(db, out, plan, varied)
            db.commit()
            _export(db, out)
        finally:
            db.close()
    return path


def _quote(name):
    return '"' + name.replace('"', '""') + '"'


def _collect(db, out, plan, varied):
    db.execute("CREATE TABLE IF NOT EXISTS varied(key TEXT PRIMARY KEY)")
    db.execute("DELETE FROM varied")
    db.executemany("INSERT INTO varied VALUES (?)", [(k,) for k in varied])
    db.execute("DROP TABLE IF EXISTS runs")
    # The generated inputs of each run, as its Kestrin.ini records them (a
    # varied input key is its own column already).
    input_cols = [k.name for k in inputs.KEYS if k.name.lower() not in {v.lower() for v in varied}]
    db.execute("CREATE TABLE runs(run_id TEXT PRIMARY KEY, run_dir TEXT, status TEXT, seed INTEGER, "
               "version TEXT, host TEXT, started TEXT, ended TEXT, generations_done INTEGER, message TEXT"
               + "".join(f", {_quote(k)}" for k in input_cols + varied) + ")")
    db.execute("CREATE TABLE IF NOT EXISTS traders(run_id TEXT, gen INTEGER, trader INTEGER, "
               + ", ".join(f"{c} {'TEXT' if c == 'tree' else 'REAL'}" for c in TRADER_COLUMNS)
               + ", PRIMARY KEY(run_id, gen, trader))")
    have = {t: db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                          (t,)).fetchone() is not None for t in ("generations", "learning")}
    for run in plan["runs"]:
        directory = os.path.abspath(runner.run_dir(out, run["run_id"]))
        status, message = runner.state(directory)
        manifest = runner.read_manifest(directory) or {}
        done = manifest.get("generations_done", 0) if status != runner.PENDING else 0
        record = _inputs_record(directory) if status != runner.PENDING else {}
        db.execute(f"INSERT INTO runs VALUES ({','.join('?' * (10 + len(input_cols) + len(varied)))})",
                   [run["run_id"], directory, status, run["seed"], manifest.get("version"),
                    manifest.get("host"), manifest.get("started"), manifest.get("ended"), done,
                    message] + [_number_or_text(record.get(k)) for k in input_cols]
                   + [_number_or_text(run["values"].get(k)) for k in varied])
        db.execute("DELETE FROM traders WHERE run_id = ?", (run["run_id"],))
        for table in ("generations", "learning"):
            if have[table]:
                db.execute(f"DELETE FROM {table} WHERE run_id = ?", (run["run_id"],))
        if status == runner.PENDING:
            continue
        market = ini.read(os.path.join(directory, "Kestrin.ini"), "Common", "Tree_Path1")
        for table, name in (("generations", "Data1.txt"), ("learning", "Learning.txt")):
            path = os.path.join(directory, market, name)
            if os.path.exists(path):
                have[table] = _insert_table(db, table, have[table], run["run_id"], path)
        data2 = os.path.join(directory, market, "Data2.txt")
        if os.path.exists(data2):
            db.executemany("INSERT INTO traders VALUES (?,?,?,?,?,?,?,?,?)",
                           ((run["run_id"],) + r for r in read_dumps(data2)))


def _inputs_record(directory):
    """{key: text} of the [Inputs] section of a run's Kestrin.ini: the keys
    its generated inputs were drawn with ({} for inputs copied from the
    base)."""
    settings = os.path.join(directory, "Kestrin.ini")
    return {k.name: ini.read(settings, inputs.SECTION, k.name) or None for k in inputs.KEYS}


def _insert_table(db, table, exists, run_id, path):
    """Inserts the rows of a Data1.txt or Learning.txt as table's rows of
    run_id, creating table from the file's header when it does not exist
    yet. Returns whether the table exists."""
    columns, rows = read_statistics(path)
    if columns and not exists:
        db.execute(f"CREATE TABLE {table}(run_id TEXT, "
                   + ", ".join(f"{_quote(c)} {'INTEGER' if c == 'gen' else 'REAL'}" for c in columns)
                   + ", PRIMARY KEY(run_id, gen))")
        exists = True
    db.executemany(f"INSERT INTO {table} VALUES ({','.join('?' * (1 + len(columns)))})",
                   ([run_id] + r for r in rows))
    return exists


def _number_or_text(text):
    if text is None:
        return None
    try:
        return _number(text)
    except ValueError:
        return text


def _export(db, out):
    for table in ("runs", "varied", "generations", "learning", "traders"):
        if db.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", (table,)).fetchone() is None:
            continue
        cursor = db.execute(f"SELECT * FROM {table} ORDER BY 1" + (", 2" if table != "varied" else "")
                            + (", 3" if table == "traders" else ""))
        tmp = os.path.join(out, f"{table}.csv.tmp")
        with open(tmp, "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow([d[0] for d in cursor.description])
            writer.writerows(cursor)
        os.replace(tmp, os.path.join(out, f"{table}.csv"))
