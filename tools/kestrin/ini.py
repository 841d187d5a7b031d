"""The settings files of a run (Kestrin.ini, KestrinA.ini), read and written
exactly as the four programs do it (common/ini.cpp), so that a tool may
change a key of a live run.

The file is sectioned text: "[Section]" opens a section, "Key=Value" lines
follow. Section and key names match without regard to case, blanks and tabs
around a name or value are not part of it, lines starting with ";" or "#"
are comments, and a line ends with LF or CR LF. A key counts at its first
line in any section of its name; a value that is literally "Not_Found"
reads as empty, as does a missing file, section or key. The bytes are kept
as they are (read as Latin-1, so every byte is one character).

A write changes only the value of the first matching key and keeps every
other byte of the file; a new key goes after the last line of the first
section of its name, a new section at the end, with the file's own line
ends (CR LF in a new file). Writers take the programs' lock, an exclusive
flock of the settings file itself, so that writes of different keys by a
tool and by the programs are all kept, and replace the file atomically with
a hidden temporary file named as the programs name theirs
(".Kestrin.ini.tmp<pid>-<n>"), which a program's next start removes when a
kill left it behind. On a full disk a write that fits in the file's own
storage is made in place, as the programs do for their control flags.

Raises IniError naming the file for a path that is not a regular file, a
file too large to be a settings file, a value that would break the line
structure, and any failed read or write (nothing of the file is then
changed, except by a failed write in place on a full disk).
"""

import errno
import fcntl
import itertools
import os
import stat
from collections import namedtuple

NOT_FOUND = "Not_Found"
# Settings files hold a few kilobytes; anything past this is not one.
MAX_BYTES = 1 << 20
ENCODING = "latin-1"
_BLANKS = " \t"
_DISK_FAILURES = (errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EROFS)
_temporary_count = itertools.count()


class IniError(Exception):
    """A settings file that cannot be read or written; the text names it."""


# ------------------------------------------------------------ the text

# One line without its line end: its text, its offset in the file and the
# offset of its line end (or of the end of the file).
_Line = namedtuple("_Line", "text begin end")


def _split_lines(content):
    lines = []
    pos = 0
    while pos < len(content):
        nl = content.find("\n", pos)
        nxt = len(content) if nl < 0 else nl + 1
        end = len(content) if nl < 0 else nl
        if end > pos and content[end - 1] == "\r":
            end -= 1
        lines.append(_Line(content[pos:end], pos, end))
        pos = nxt
    return lines


def _section_name(text):
    """Name for a "[Name]" line, None for any other line."""
    text = text.strip(_BLANKS)
    if not text.startswith("["):
        return None
    close = text.find("]")
    return None if close < 0 else text[1:close].strip(_BLANKS)


def _is_comment(text):
    return text.strip(_BLANKS)[:1] in (";", "#")


def _find(lines, section, key):
    """(value_begin, value_end) of the key or None, and the index of the
    last line of the first section named section (its header when empty),
    None when there is no such section."""
    section, key = section.lower(), key.lower()
    in_section = first_done = False
    last = None
    for i, line in enumerate(lines):
        name = _section_name(line.text)
        if name is not None:
            if in_section:
                first_done = True
            in_section = name.lower() == section
            if in_section and not first_done:
                last = i
            continue
        if not in_section:
            continue
        if not first_done and line.text.strip(_BLANKS):
            last = i
        if _is_comment(line.text):
            continue
        eq = line.text.find("=")
        if eq < 0 or line.text[:eq].strip(_BLANKS).lower() != key:
            continue
        vb = eq + 1
        while vb < len(line.text) and line.text[vb] in _BLANKS:
            vb += 1
        ve = len(line.text)
        while ve > vb and line.text[ve - 1] in _BLANKS:
            ve -= 1
        return (line.begin + vb, line.begin + ve), last
    return None, last


def value_in(content, section, key):
    """The value of key in section of the settings text content, as a
    program reads it ('' when missing or "Not_Found")."""
    hit, _ = _find(_split_lines(content), section, key)
    if hit is None:
        return ""
    value = content[hit[0]:hit[1]]
    return "" if value == NOT_FOUND else value


def edited(content, section, key, value):
    """content with key of section set to value, as a program writes it."""
    lines = _split_lines(content)
    hit, last = _find(lines, section, key)
    if hit is not None:
        return content[:hit[0]] + value + content[hit[1]:]
    # A bare CR that ends the file ends its last line: the new line end
    # replaces it, so that the CR does not join the last value.
    body = content[:-1] if content.endswith("\r") else content
    eol = "\n" if "\n" in content and "\r\n" not in content else "\r\n"
    # A last line whose value ends in CR (its CR LF cut after a second CR)
    # is closed with CR LF, so that the CR stays a line end, not a value.
    close_last = "\r\n" if lines and lines[-1].text.endswith("\r") else eol
    key_line = f"{key}={value}{eol}"
    if last is not None:
        nl = content.find("\n", lines[last].end)
        if nl >= 0:
            return content[:nl + 1] + key_line + content[nl + 1:]
        return content[:lines[last].end] + close_last + key_line
    out = body
    if out and not out.endswith("\n"):
        out += close_last
    if out:
        out += eol
    return out + f"[{section}]{eol}" + key_line


# ------------------------------------------------------------ the file

def _open_regular(path, flags):
    """A descriptor of path, which must be a regular file (a FIFO or a
    device is refused without blocking on it)."""
    fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC, 0o666)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise IniError(f"{path}: not a regular file; a settings file is expected")
        os.set_blocking(fd, True)
        return fd
    except BaseException:
        os.close(fd)
        raise


def _read_fd(fd, path):
    chunks = []
    size = 0
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return b"".join(chunks).decode(ENCODING)
        size += len(chunk)
        if size > MAX_BYTES:
            raise IniError(f"{path}: more than {MAX_BYTES} bytes; not a settings file")
        chunks.append(chunk)


def read_text(path):
    """The whole text of the settings file at path; '' when it is missing."""
    try:
        fd = _open_regular(path, os.O_RDONLY)
    except FileNotFoundError:
        return ""
    except NotADirectoryError:
        return ""
    except OSError as e:
        raise IniError(f"{path}: cannot open the settings file: {e.strerror}") from None
    try:
        return _read_fd(fd, path)
    except OSError as e:
        raise IniError(f"{path}: cannot read the settings file: {e.strerror}") from None
    finally:
        os.close(fd)


def read(path, section, key):
    """The value of key in section of the settings file at path ('' when the
    file, section or key is missing, or the value is "Not_Found")."""
    return value_in(read_text(path), section, key)


def read_all(path):
    """Every key of the file as the programs read it:
    {section: {key: value}}, names lower-cased (they match without regard
    to case), the first line of a key counting, "Not_Found" read as ''."""
    content = read_text(path)
    out = {}
    current = None
    for line in _split_lines(content):
        name = _section_name(line.text)
        if name is not None:
            current = out.setdefault(name.lower(), {})
            continue
        if current is None or _is_comment(line.text) or "=" not in line.text:
            continue
        key, value = line.text.split("=", 1)
        key = key.strip(_BLANKS).lower()
        if key not in current:
            value = value.strip(_BLANKS)
            current[key] = "" if value == NOT_FOUND else value
    return out


def _check_text(path, what, text, forbidden):
    bad = [c for c in ("\r", "\n") + forbidden if c in text]
    if bad:
        raise IniError(f"{path}: {what} {text!r} holds {bad[0]!r}, which would break the settings file")
    try:
        text.encode(ENCODING)
    except UnicodeEncodeError:
        raise IniError(f"{path}: {what} {text!r} is not Latin-1 text") from None


class _WriteLock:
    """An exclusive flock of the settings file at path that is still the
    file at path (a writer that replaced the file while we waited leaves us
    holding the old one: then we open again). Creates a missing file."""

    def __init__(self, path):
        self.path = path
        self.fd = None

    def __enter__(self):
        while True:
            try:
                fd = _open_regular(self.path, os.O_RDONLY | os.O_CREAT)
            except OSError as e:
                raise IniError(f"{self.path}: cannot open the settings file: {e.strerror}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                held = os.fstat(fd)
                current = os.stat(self.path)
            except OSError as e:
                os.close(fd)
                if e.errno == errno.ENOENT:
                    continue
                raise IniError(f"{self.path}: cannot lock the settings file: {e.strerror}") from None
            if (held.st_ino, held.st_dev) == (current.st_ino, current.st_dev):
                self.fd = fd
                return self
            os.close(fd)

    def __exit__(self, *exc):
        os.close(self.fd)


def _temporary_name(path):
    directory, base = os.path.split(path)
    return os.path.join(directory, f".{base}.tmp{os.getpid()}-{next(_temporary_count)}")


def _replace(path, data, mode):
    temp = _temporary_name(path)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            if mode is not None:
                os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _overwrite_changed_part(path, old, new):
    """The last resort on a full disk: the bytes of new that differ from
    old, written over the file in place. False when new does not fit in the
    storage the file holds, or the write failed."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or (len(new) > len(old) and len(new) > st.st_blocks * 512):
            return False
        start = 0
        while start < len(old) and start < len(new) and old[start] == new[start]:
            start += 1
        while start < len(new):
            start += os.pwrite(fd, new[start:], start)
        if len(new) < len(old):
            os.ftruncate(fd, len(new))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def write_many(path, section, values):
    """Sets every (key, value) of values in section, in one replace of the
    file under the programs' lock: a reader, and a kill at any instant, see
    all of the new values or none of them."""
    values = list(values)
    _check_text(path, "section", section, ("]",))
    for key, value in values:
        _check_text(path, "key", key, ("=", "["))
        _check_text(path, "value", value, ())
    with _WriteLock(path) as lock:
        try:
            old = _read_fd(lock.fd, path)
            mode = stat.S_IMODE(os.fstat(lock.fd).st_mode)
        except OSError as e:
            raise IniError(f"{path}: cannot read the settings file: {e.strerror}") from None
        new = old
        for key, value in values:
            new = edited(new, section, key, value)
        old_bytes, new_bytes = old.encode(ENCODING), new.encode(ENCODING)
        try:
            _replace(path, new_bytes, mode)
        except OSError as e:
            if e.errno in _DISK_FAILURES and _overwrite_changed_part(path, old_bytes, new_bytes):
                return
            raise IniError(f"{path}: cannot write the settings file: {e.strerror}") from None


def write(path, section, key, value):
    """Sets one key (adding it, or its section, or the file, when missing)."""
    write_many(path, section, [(key, value)])
