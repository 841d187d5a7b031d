"""Reading and writing keys of a settings file the way the programs do:
section and key names match without regard to case, blanks around a value
are not part of it, a write changes only the value of the first matching
key and keeps every other line, in the file's own line ends."""

import os
import tempfile


def _lines(path):
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    return data.splitlines(keepends=True)


def _split(line):
    body = line.rstrip("\r\n")
    stripped = body.strip()
    if not stripped or stripped[0] in ";#":
        return None, None, None
    if stripped.startswith("["):
        end = stripped.find("]")
        return (stripped[1:end] if end > 0 else None), None, None
    if "=" not in body:
        return None, None, None
    key, value = body.split("=", 1)
    return None, key.strip(), value.strip()


def read(path, section, key):
    """The value, '' when the file, section or key is missing (or 'Not_Found')."""
    if not os.path.exists(path):
        return ""
    current = None
    for line in _lines(path):
        sec, k, v = _split(line)
        if sec is not None:
            current = sec
        elif k is not None and current is not None and current.lower() == section.lower() \
                and k.lower() == key.lower():
            return "" if v == "Not_Found" else v
    return ""


def read_all(path):
    """{section: {key: value}} in file order; the first of a repeated key counts."""
    out = {}
    current = None
    for line in _lines(path):
        sec, k, v = _split(line)
        if sec is not None:
            current = out.setdefault(sec, {})
        elif k is not None and current is not None and k not in current:
            current[k] = "" if v == "Not_Found" else v
    return out


def write(path, section, key, value):
    """Sets one key (adding it, or its section, when missing); replaces the
    file atomically."""
    lines = _lines(path) if os.path.exists(path) else []
    eol = "\r\n"
    if lines and lines[0].endswith("\n") and not lines[0].endswith("\r\n"):
        eol = "\n"
    current = None
    last_of_section = None
    for i, line in enumerate(lines):
        sec, k, _ = _split(line)
        if sec is not None:
            current = sec
            if current.lower() == section.lower() and last_of_section is None:
                last_of_section = i
        elif current is not None and current.lower() == section.lower():
            if k is not None and k.lower() == key.lower():
                before = line.split("=", 1)[0]
                ending = line[len(line.rstrip("\r\n")):]
                lines[i] = f"{before}={value}{ending}"
                return _replace(path, lines)
            if line.strip():
                last_of_section = i
    new = f"{key}={value}{eol}"
    if last_of_section is None:
        if lines and not lines[-1].endswith("\n"):
            lines[-1] += eol
        lines += [f"[{section}]{eol}", new]
    else:
        if not lines[last_of_section].endswith("\n"):
            lines[last_of_section] += eol
        lines.insert(last_of_section + 1, new)
    _replace(path, lines)


def _replace(path, lines):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(fd, "wb") as f:
        f.write("".join(lines).encode("latin-1"))
    os.replace(tmp, path)
