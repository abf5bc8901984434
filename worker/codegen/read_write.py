# Reading and writing as the application does: the choices the engine's CSV reader makes for
# a text (found again from an S3 object's own bytes), each column typed from the rows read by
# the engine's rule, and workbooks written cell by cell as the application's writer writes them.

_VM_DATA_ENDINGS = (".csv", ".part", ".parquet", ".json", ".jsonl", ".xlsx", ".tsv", ".txt")
_VM_SEPARATORS = b",;\t|"


def _vm_detect_sep(d, start=0):
    # The engine's detection: each candidate counted outside quotes on up to 20 lines that are
    # not blank; consistency first, then the number of fields. None in the header: one column.
    # The header is taken whole and 64 KiB past it; a line the sample cuts is no sample.
    lines, cur, inq, blank = [], [0, 0, 0, 0], False, True
    view = memoryview(d)[start:]
    end, i = min(len(view), 64 << 20), 0
    while i < end and len(lines) < 20:
        b = view[i]
        if b == 0x22:
            inq, blank = not inq, False
        elif not inq and b in (0x0A, 0x0D):
            if not blank:
                lines.append(cur)
                if len(lines) == 1:
                    end = min(len(view), i + 1 + 65536)
            cur, blank = [0, 0, 0, 0], True
        elif not inq:
            blank = blank and b in (0x20, 0x09)
            k = _VM_SEPARATORS.find(bytes((b,)))
            if k >= 0:
                cur[k] += 1
        else:
            blank = False
        i += 1
    if not blank and len(lines) < 20 and (i >= len(view) or not lines):
        lines.append(cur)
    if not lines:
        return ","
    if lines[0] == [0, 0, 0, 0]:
        return ""
    best, best_score = -1, 0.0
    for k in range(4):
        n0 = lines[0][k]
        if n0 == 0:
            continue
        score = sum(1 for line in lines if line[k] == n0) / len(lines) * 1000.0 + min(n0, 999)
        if score > best_score:
            best, best_score = k, score
    return "," if best < 0 else chr(_VM_SEPARATORS[best])


def _vm_blank_lead(d):
    # The bytes of the lines of blanks before the header.
    pos, n = 0, len(d)
    while pos < n:
        p = pos
        while p < n and d[p] in (0x20, 0x09):
            p += 1
        if p >= n:
            return n
        if d[p] == 0x0A:
            pos = p + 1
        elif d[p] == 0x0D:
            pos = p + 2 if p + 1 < n and d[p + 1] == 0x0A else p + 1
        else:
            return pos
    return pos


def _vm_marked_encoding(head):
    # The encoding a byte-order mark names, as the engine's reader tells them: "utf-16" or
    # "utf-32"; None without one or with UTF-8's.
    if head[:4] in (b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff"):
        return "utf-32"
    if head[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return "utf-16"
    return None


def _vm_text_encoding(data):
    # The encoding of a text without a byte-order mark, as the engine's reader tells it from its
    # first bytes: "utf-16-le" or "utf-16-be" when they decode as UTF-16 text of one byte order
    # and not as UTF-8 text, else None. Each reading decodes the whole sample or is out; UTF-8
    # with no control wins; a UTF-16 reading with no control is kept when half its units are
    # ASCII (the other order's far fewer), or, where UTF-8 fails or holds more than a stray
    # control, when it has line ends or ASCII as whole units or letters of a few alphabets, its NULs
    # being units' high bytes; where the bytes but their NULs are UTF-8 text, only a reading
    # mostly of ASCII units but its line ends is kept. A UTF-8 reading with
    # NULs is no text: a UTF-16 reading with no control nor NUL unit, its every NUL a unit's
    # high byte, that keeps the lines (more line-end bytes its line ends than inside its other
    # characters) and has a line end or a separator as a unit is kept, an odd last byte or not
    # (its decoder tells it): a stray NUL on a line of ASCII pairs with a letter. Of two kept,
    # more line ends, then clearly more ASCII or fewer scripts, win; else it is a guess and refused.
    import codecs
    cut = len(data) > 65536
    head = data[:65536]
    units = len(head) // 2
    if units == 0:
        return None

    def control(cp):
        return (cp < 0x20 and cp not in (0x09, 0x0A, 0x0D)) or 0x7F <= cp < 0xA0

    def utf8(b):
        # (decodes, characters, controls, holds a character past ASCII)
        try:
            text = codecs.getincrementaldecoder("utf-8")("strict").decode(b, final=not cut)
        except UnicodeDecodeError:
            return False, 0, 0, False
        return True, len(text), sum(1 for ch in text if control(ord(ch))), any(ord(ch) > 0x7F for ch in text)

    valid, chars, controls, _ = utf8(head)
    if valid and controls == 0:
        return None
    whole_units = cut or len(head) % 2 == 0

    def reading(big):
        r = {"valid": True, "lone": False, "odd": 0, "ends": 0, "delims": 0, "ascii": 0, "high": 0, "low": 0, "alphabet": 0,
             "units": units}
        seen = set()
        i = 0
        while i < units:
            a, b = head[2 * i], head[2 * i + 1]
            u = a << 8 | b if big else b << 8 | a
            if 0xD800 <= u <= 0xDBFF:
                if i + 1 >= units:
                    r["valid"], r["lone"] = cut, not cut
                    break
                a2, b2 = head[2 * i + 2], head[2 * i + 3]
                lo = a2 << 8 | b2 if big else b2 << 8 | a2
                if not 0xDC00 <= lo <= 0xDFFF:
                    r["valid"], r["lone"] = False, True
                    break
                seen.add(512)
                i += 2
                continue
            if 0xDC00 <= u <= 0xDFFF or u in (0xFFFE, 0xFFFF):
                r["valid"], r["lone"] = False, u <= 0xDFFF
                break
            r["high"] += u >> 8 == 0
            r["low"] += u & 0xFF == 0
            r["ends"] += u in (0x0A, 0x0D)
            r["delims"] += u in (0x2C, 0x3B, 0x09, 0x7C)
            r["ascii"] += 0x20 <= u < 0x7F or u in (0x09, 0x0A, 0x0D)
            r["odd"] += control(u) or 0xE000 <= u <= 0xF8FF
            r["alphabet"] += 0x80 <= u < 0x2000
            seen.add(u >> 7)
            i += 1
        r["scripts"] = len(seen)
        return r

    le, be = reading(False), reading(True)
    other_fails = not valid or (controls >= 2 and controls * 64 >= chars)
    # The bytes but their NULs as UTF-8 text: that reading, with its NUL warning, wins over a
    # UTF-16 reading but one mostly of ASCII units (each holding a NUL) beside its line ends.
    nuls_text = False
    if b"\x00" in head:
        ok, _, c, _ = utf8(head.replace(b"\x00", b""))
        nuls_text = ok and c == 0

    def in_nuls_script(r):
        return r["ascii"] > r["ends"] and (r["ascii"] - r["ends"]) * 2 >= r["units"] - r["ends"]

    has_nul = b"\x00" in head
    line_bytes = head.count(b"\n") + head.count(b"\r") if has_nul else 0

    def clean(r):
        return (has_nul and r["valid"] and r["odd"] == 0 and r["low"] == 0 and r["high"] > 0
                and (r["ends"] > 0 or r["delims"] > 0) and (line_bytes == 0 or r["ends"] > line_bytes - r["ends"]))

    def kept(r, other):
        if nuls_text and not in_nuls_script(r):
            return False
        if clean(r):
            return True
        if (not r["valid"] and not r["lone"]) or r["odd"] or not whole_units:
            return False
        if r["ascii"] * 2 >= r["units"] and other["ascii"] * 8 <= r["ascii"] and (r["ascii"] >= 2 or r["ascii"] == r["units"]):
            return True
        shows = r["ends"] > 0 or r["ascii"] >= 2 or (r["ascii"] and r["units"] >= 4) or (r["valid"] and r["units"] >= 4 and r["scripts"] * 4 <= r["units"]
                                                               and r["alphabet"] * 2 >= r["units"])
        # Lines of 8-bit text with a stray NUL are no UTF-16 that has neither a line end nor a separator.
        lines_kept = line_bytes == 0 or r["ends"] > 0 or r["delims"] > 0
        return other_fails and shows and lines_kept and r["low"] * 8 <= r["high"]

    keep_le, keep_be = kept(le, be), kept(be, le)
    if keep_le != keep_be:
        return "utf-16-le" if keep_le else "utf-16-be"
    if not keep_le:
        return None

    def clearly_more(a, b):
        return a >= b + 2 and a >= 2 * b

    if le["ends"] != be["ends"]:
        return "utf-16-le" if le["ends"] > be["ends"] else "utf-16-be"
    if clearly_more(le["ascii"], be["ascii"]) or clearly_more(be["ascii"], le["ascii"]):
        return "utf-16-le" if le["ascii"] > be["ascii"] else "utf-16-be"
    if clearly_more(le["scripts"], be["scripts"]) or clearly_more(be["scripts"], le["scripts"]):
        return "utf-16-le" if le["scripts"] < be["scripts"] else "utf-16-be"
    raise ValueError(_VM_UNSURE_UTF16)


_VM_UNSURE_UTF16 = ("it has no byte-order mark, and its bytes read as text in UTF-16 of either byte order "
                    "(and are no UTF-8 text), so which it is cannot be told")


def _vm_is_utf16(encoding):
    # "utf-16" is told by its byte-order mark; "utf-16-le" and "utf-16-be" by the bytes of a
    # file without one.
    return encoding in ("utf-16", "utf-16-le", "utf-16-be")


def _vm_utf16_says(encoding):
    return "its byte-order mark says UTF-16" if encoding == "utf-16" else "its bytes show UTF-16"


def _vm_decode_marked(data, encoding, name, partial=False):
    # A UTF-16 text must be well-formed throughout, as the engine reads it; it refuses UTF-32.
    # With partial, the first bytes of a text, cut at a character.
    if encoding == "utf-32":
        raise ValueError("Could not read '%s': its byte-order mark says UTF-32, which this reader does not read. "
                         "Save it as UTF-8 or UTF-16." % name)
    import codecs
    try:
        return codecs.getincrementaldecoder(encoding)("strict").decode(data, final=not partial)
    except UnicodeDecodeError as e:
        raise ValueError("Could not read '%s': %s, but at byte %d it holds %s. "
                         "Nothing was read." % (name, _vm_utf16_says(encoding), e.start, e.reason)) from None


def _vm_utf8_copy(conn):
    # A marked UTF-16 file for a reader of blocks of bytes: its UTF-8 copy, decoded piece by
    # piece in bounded memory, in a folder of its own that goes when the program ends.
    import atexit
    import codecs
    import shutil
    import tempfile
    path, name = conn["path"], os.path.basename(conn["path"])
    if conn["encoding"] == "utf-32":
        _vm_decode_marked(b"", "utf-32", name)
    folder = tempfile.mkdtemp(prefix="vm-utf8-")
    atexit.register(shutil.rmtree, folder, True)
    copy = os.path.join(folder, name)
    decoder, done = codecs.getincrementaldecoder(conn["encoding"])("strict"), 0
    with open(path, "rb") as src, open(copy, "wb") as out:
        while True:
            piece = src.read(1 << 22)
            try:
                out.write(decoder.decode(piece, final=not piece).encode("utf-8"))
            except UnicodeDecodeError as e:
                raise ValueError("Could not read '%s': %s, but at byte %d it holds %s. "
                                 "Nothing was read." % (name, _vm_utf16_says(conn["encoding"]),
                                                        max(done + e.start - len(e.object) + len(piece), 0),
                                                        e.reason)) from None
            if not piece:
                break
            done += len(piece)
    return dict(conn, path=copy, encoding="utf-8")


def _vm_text_choices(data, name):
    # The choices the engine's reader makes for a text's bytes: the separator (a tab for
    # ".tsv"; "" for none), Windows-1252 for a text with bytes past ASCII but no UTF-8
    # sequence, the lines of blanks before the header.
    import re
    marked = _vm_marked_encoding(data) or (None if data[:3] == b"\xef\xbb\xbf" else _vm_text_encoding(data))
    if marked:
        d = _vm_decode_marked(data[:1 << 20], marked, name, partial=True).encode("utf-8")
    else:
        d = data[3:] if data[:3] == b"\xef\xbb\xbf" else data
    lead = _vm_blank_lead(d)
    blank = sum(1 for p in range(lead) if d[p] == 0x0A or (d[p] == 0x0D and (p + 1 >= lead or d[p + 1] != 0x0A)))
    if name.lower().endswith(".tsv"):
        sep = "\t"
    else:
        sep = _vm_detect_sep(d, lead) if lead < len(d) else ","
    encoding = marked or "utf-8"
    if not marked and re.search(rb"[\x80-\xff]", d):
        text = d.decode("utf-8", "surrogateescape")
        if not re.search("[^\x00-\x7f\udc80-\udcff]", text):
            encoding = "cp1252"
    out = {"sep": sep, "quotechar": '"', "encoding": encoding, "decimal": "."}
    if blank:
        out["skiprows"] = str(blank)
    return out


def _vm_csv_options(conn, full=True):
    # Every choice the engine's reader made for the file; engines other than pandas and Dask
    # are given those that differ from their own defaults. No separator is told by a NUL byte,
    # which the pandas and Dask readers swap for a byte the text does not hold.
    sep = conn.get("sep", ",")
    opts = {"sep": sep if sep else "\x00", "quotechar": conn.get("quotechar") or '"', "header": 0}
    encoding, decimal = conn.get("encoding") or "utf-8", conn.get("decimal") or "."
    if full:
        # The engine's reader puts U+FFFD for bytes its encoding does not read, and reads each
        # decimal as the double nearest its digits (read_csv's own parser may miss by a bit).
        opts.update(encoding=encoding, encoding_errors="replace", decimal=decimal, float_precision="round_trip")
        if conn.get("skiprows"):
            opts["skiprows"] = int(conn["skiprows"])
    else:
        if encoding != "utf-8":
            opts["encoding"] = encoding
        if decimal != ".":
            opts["decimal"] = decimal
    return opts


def _vm_is_truths(s):
    present = s.dropna()
    return len(present) > 0 and isinstance(present.iloc[0], (bool, np.bool_)) and \
        all(isinstance(v, (bool, np.bool_)) for v in present)


_VM_WHOLE_TEXT = r"[ \t]*[+-]?[0-9]+[ \t]*"


def _vm_is_big_wholes(s):
    # Whole numbers past int64 but within uint64, none below 0, as texts: what read_csv leaves
    # of such a column with a gap, which the engine's reader reads as decimals.
    present = s.dropna()
    if not len(present) or not isinstance(present.iloc[0], str):
        return False
    if not present.astype(str).str.fullmatch(_VM_WHOLE_TEXT).all():
        return False
    values = [int(v) for v in present]
    return min(values) >= 0 and max(values) < 2 ** 64


# The texts that mark a gap, for the engine's reader and read_csv alike.
_VM_GAP_TEXTS = ["", "NA", "N/A", "NaN", "nan", "n/a", "#NA", "NULL", "null", "-NaN", "-nan", "#N/A", "<NA>", "1.#IND",
                 "-1.#IND", "1.#QNAN", "#N/A N/A", "-1.#QNAN"]
_VM_GAP_SET = frozenset(_VM_GAP_TEXTS)


def _vm_engine_typed(pdf):
    # read_csv over every row types each column as the engine's reader does (whole numbers
    # int64, uint64 past it, decimals with any gap, texts for what mixes), but for two kinds
    # with a gap that it leaves as texts: truth values (nullable truth values for the engine)
    # and whole numbers past int64 (decimals), whose gaps it even leaves as their texts.
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        if s.dtype != object:
            continue
        marked = s.isin(_VM_GAP_TEXTS)
        if marked.any():
            s = s.mask(marked)
            pdf.isetitem(j, s)
        if s.isna().any():
            if _vm_is_truths(s):
                pdf.isetitem(j, s.astype("boolean"))
            elif _vm_is_big_wholes(s):
                pdf.isetitem(j, s.astype("float64"))
    return pdf


# Bytes a text may not hold, one of which is the separator of a text without one: every
# record is then one field, its quotes read as the engine reads them.
_VM_SPARE_BYTES = bytes(range(1, 9)) + b"\x0b\x0c" + bytes(range(14, 32)) + b"\x7f"


def _vm_nul_back(pdf, nul):
    # read_csv ends a text at a NUL byte: a text without separator is read with another byte
    # in its place, and its texts hold the NUL again.
    if nul is None:
        return pdf
    for j in range(pdf.shape[1]):
        if pdf.iloc[:, j].dtype == object:
            pdf.isetitem(j, pdf.iloc[:, j].map(lambda v: v.replace(nul, "\x00") if isinstance(v, str) else v))
    return pdf.rename(columns=lambda c: c.replace(nul, "\x00") if isinstance(c, str) else c)


def _vm_holds_nul(source):
    # Whether a text (a path, bytes or a buffer of them) holds a NUL byte, read piece by piece.
    if not isinstance(source, str):
        data = source.getvalue() if hasattr(source, "getvalue") else source
        return b"\x00" in data
    with open(source, "rb") as f:
        while True:
            piece = f.read(1 << 22)
            if not piece:
                return False
            if b"\x00" in piece:
                return True


def _vm_read_text(source, choices):
    # Every row types its column, as the engine's reader looks at every row (low_memory would
    # type a large file's chunks apart).
    import io
    opts = _vm_csv_options(choices)
    if _vm_is_utf16(opts["encoding"]) or opts["encoding"] == "utf-32":
        # Read as the UTF-8 it decodes to (its NUL bytes are no text's), or refused with why.
        if isinstance(source, str):
            with open(source, "rb") as f:
                name, source = source, f.read()
        else:
            name = "<data>"
        data = source.getvalue() if hasattr(source, "getvalue") else source
        source = io.BytesIO(_vm_decode_marked(data, opts["encoding"], os.path.basename(name)).encode("utf-8"))
        opts["encoding"] = "utf-8"
    nul = None
    if opts["sep"] == "\x00" or _vm_holds_nul(source):
        if isinstance(source, str):
            with open(source, "rb") as f:
                source = f.read()
        data = source.getvalue() if hasattr(source, "getvalue") else source
        free = [chr(b) for b in _VM_SPARE_BYTES if b not in data]
        if len(free) < 2:
            raise ValueError("The text holds every control character: it cannot be read as one column")
        if opts["sep"] == "\x00":
            opts["sep"] = free.pop(0)
        if b"\x00" in data:
            nul = free[0]
            data = data.replace(b"\x00", nul.encode("ascii"))
        source = io.BytesIO(data)
    return _vm_engine_typed(_vm_nul_back(pd.read_csv(source, low_memory=False, **opts), nul))


def _vm_read_pandas_csv(conn):
    return _vm_read_text(conn["path"], conn)


def _vm_cpp_double(v):
    # A double as the engine's workbook reader writes it among texts: the shortest digits that
    # read back as it, in fixed or scientific notation, whichever is shorter (fixed on a tie),
    # with ".0" when the text would read as a whole number.
    import decimal
    if v != v:
        return "nan"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    sign, digits, exp = decimal.Decimal(repr(v)).normalize().as_tuple()
    digits = "".join(map(str, digits)) or "0"
    point = len(digits) + exp  # digits before the decimal point
    if exp >= 0:
        fixed = digits + "0" * exp
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * -point + digits
    e = point - 1
    sci = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e%s%02d" % ("-" if e < 0 else "+", abs(e))
    t = ("-" if sign else "") + (sci if len(sci) < len(fixed) else fixed)
    return t if any(c in t for c in ".en") else t + ".0"


def _vm_excel_cell_text(v):
    # A cell that is not text in a column that mixes kinds: the engine's text of it.
    import datetime
    if isinstance(v, (bool, np.bool_)):
        return "True" if v else "False"
    if isinstance(v, (int, np.integer)):
        v = int(v)
        return str(v) if -2 ** 63 <= v < 2 ** 64 else _vm_cpp_double(float(v))
    if isinstance(v, (float, np.floating)):
        return _vm_cpp_double(float(v))
    if isinstance(v, datetime.time):
        return _vm_duration_text(((v.hour * 60 + v.minute) * 60 + v.second) * 10 ** 9 + v.microsecond * 1000)
    if isinstance(v, (datetime.timedelta, np.timedelta64)):
        return _vm_duration_text(pd.Timedelta(v).value)
    if isinstance(v, (datetime.date, np.datetime64)):
        return _vm_datetime_text(pd.Timestamp(v).value)
    return str(v)


def _vm_excel_typed(pdf):
    # Each column of cells typed by the engine's rule: a column of number cells is int64, uint64
    # with whole numbers past int64 and none below 0, float64 with a decimal, a gap or a whole
    # number past uint64 or below int64; a column that mixes kinds is text, each cell's text as
    # the engine writes it.
    import datetime
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        if s.dtype != object:
            continue
        values = s.tolist()
        kinds, gap = set(), False
        for v in values:
            if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and v != v):
                gap = True
            elif isinstance(v, (bool, np.bool_)):
                kinds.add("bool")
            elif isinstance(v, (int, float, np.integer, np.floating)):
                kinds.add("num")
            elif isinstance(v, (datetime.time, datetime.timedelta, np.timedelta64)):
                kinds.add("time")
            elif isinstance(v, (datetime.date, np.datetime64)):
                kinds.add("date")
            else:
                kinds.add("text")
        if len(kinds) > 1:
            pdf.isetitem(j, pd.Series([v if isinstance(v, str) or pd.isna(v) else _vm_excel_cell_text(v) for v in values],
                                      index=s.index, dtype=object))
        elif kinds == {"num"}:
            wholes = [v for v in values if isinstance(v, (int, np.integer))]
            small = all(-2 ** 63 <= int(v) < 2 ** 63 for v in wholes)
            big = all(-2 ** 63 <= int(v) < 2 ** 64 for v in wholes) and not any(int(v) < 0 for v in wholes)
            if not gap and len(wholes) == len(values) and small:
                pdf.isetitem(j, pd.Series([int(v) for v in values], index=s.index, dtype="int64"))
            elif not gap and len(wholes) == len(values) and big:
                pdf.isetitem(j, pd.Series([int(v) for v in values], index=s.index, dtype="uint64"))
            else:
                pdf.isetitem(j, pd.Series([float("nan") if pd.isna(v) else float(v) for v in values], index=s.index,
                                          dtype="float64"))
    return pdf.infer_objects()


def _vm_read_excel(source, sheet):
    # A cell stored as text stays text however it looks ("007", "1e5", "TRUE"), as the engine's
    # reader reads it: each cell as its own value (a number cell as the whole number or the
    # decimal its text is, which pandas' own conversion would make a whole number whenever it
    # can), then each column typed from those values.
    try:
        from pandas.io.excel._openpyxl import OpenpyxlReader
    except ImportError:
        OpenpyxlReader = None
    convert = getattr(OpenpyxlReader, "_convert_cell", None)

    def as_written(self, cell, *args):
        v = cell.value
        if cell.data_type in ("n", "b") and isinstance(v, (int, float)):
            # Held apart, or the parser makes a truth value among numbers 1.
            return _VmExcelCell(v)
        return convert(self, cell, *args)

    if convert is not None:
        OpenpyxlReader._convert_cell = as_written
    try:
        pdf = pd.read_excel(source, sheet_name=sheet or 0, dtype=object)
    finally:
        if convert is not None:
            OpenpyxlReader._convert_cell = convert
    bare = lambda v: v.v if isinstance(v, _VmExcelCell) else v
    pdf.columns = [bare(c) for c in pdf.columns]
    for j in range(pdf.shape[1]):
        if pdf.iloc[:, j].dtype == object:
            pdf.isetitem(j, pd.Series([bare(v) for v in pdf.iloc[:, j].tolist()], index=pdf.index, dtype=object))
    return _vm_excel_typed(pdf)


class _VmExcelCell:
    # A number or truth cell's value as the workbook holds it, which pandas' parser leaves alone.
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, _VmExcelCell) and type(other.v) is type(self.v) and other.v == self.v

    def __hash__(self):
        return hash((type(self.v), self.v))


class _VmJsonColumn:
    # One column as the engine's JSON reader builds it from its values in turn: whole numbers
    # int64 (uint64 past it while none is below 0; decimals beside a gap or once whole numbers
    # past int64 meet one below 0), decimals float64, truth values bool, and a column of mixed
    # kinds, or of truth values with a gap, texts, each value as the engine writes it.
    __slots__ = ("kind", "values", "gap", "big", "neg")

    def __init__(self):
        self.kind, self.values, self.gap, self.big, self.neg = "na", [], False, False, False

    def pad_to(self, n):
        while len(self.values) < n:
            self.add(None)

    def _text(self):
        if self.kind != "text":
            show = {"int": str, "float": repr, "bool": lambda b: "True" if b else "False"}.get(self.kind, str)
            self.values = [None if v is None else show(v) for v in self.values]
            self.kind = "text"

    def _floats(self):
        self.values = [None if v is None else float(v) for v in self.values]
        self.kind = "float"

    def add(self, v):
        if v is None:
            self.gap = True
        elif isinstance(v, bool):
            if self.kind == "na":
                self.kind = "bool"
            if self.kind != "bool":
                self._text()
                v = "True" if v else "False"
        elif isinstance(v, int):
            if self.kind == "na":
                self.kind = "int"
            if self.kind == "int" and (v < 0 and self.big or v >= 2 ** 63 and self.neg):
                self._floats()
            if self.kind == "int":
                self.big = self.big or v >= 2 ** 63
                self.neg = self.neg or v < 0
            elif self.kind == "float":
                v = float(v)
            else:
                self._text()
                v = str(v)
        elif isinstance(v, float):
            if self.kind in ("na", "int"):
                self._floats()
            if self.kind != "float":
                self._text()
                v = repr(v)
        else:
            self._text()
        self.values.append(v)

    def series(self):
        k, vals = self.kind, self.values
        if k == "bool" and self.gap:
            self._text()
            k, vals = "text", self.values
        if k == "na":
            return pd.Series([float("nan")] * len(vals), dtype="float64")
        if k == "int" and self.gap:
            return pd.Series([float("nan") if v is None else float(v) for v in vals], dtype="float64")
        if k == "int":
            return pd.Series(vals, dtype="uint64" if self.big else "int64")
        if k == "float":
            return pd.Series([float("nan") if v is None else v for v in vals], dtype="float64")
        if k == "bool":
            return pd.Series(vals, dtype="bool")
        return pd.Series(vals, dtype=object)


class _VmJsonText(str):
    # A value kept as the engine keeps it: the digits of a whole number past 64 bits, the
    # text of a nested value.
    pass


def _vm_json_loads(text, raw_depth=0):
    # The text's values, whole numbers past 64 bits as their digits; with raw_depth, objects
    # and lists that deep (1: the outermost) as their own text, as the engine keeps a nested value.
    import json.scanner

    def whole(t):
        v = int(t)
        return v if -2 ** 63 <= v < 2 ** 64 else _VmJsonText(t)

    def decimal(t):
        v = float(t)
        if v in (float("inf"), float("-inf")):
            raise ValueError("Could not read JSON: the number %s is past the largest double" % t)
        return v

    def constant(t):
        return {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}[t]

    def last_value(pairs):
        # A repeated key: its last value in its first place, as pandas keeps it.
        return dict(pairs)

    dec = json.JSONDecoder(parse_int=whole, parse_float=decimal, parse_constant=constant, object_pairs_hook=last_value,
                           strict=False)
    if raw_depth:
        depth = [0]

        def kept(parse):
            def run(s_and_end, *args):
                depth[0] += 1
                try:
                    v, end = parse(s_and_end, *args)
                finally:
                    depth[0] -= 1
                if depth[0] + 1 >= raw_depth:
                    return _VmJsonText(s_and_end[0][s_and_end[1] - 1:end]), end
                return v, end
            return run

        dec.parse_object, dec.parse_array = kept(dec.parse_object), kept(dec.parse_array)
        dec.scan_once = json.scanner.py_make_scanner(dec)
    return dec.decode(text)


class _VmJsonNested(Exception):
    pass


def _vm_json_cell(v):
    if isinstance(v, (dict, list)):
        raise _VmJsonNested()
    return v


def _vm_json_frame(columns, rows):
    pdf = pd.DataFrame({j: c.series() for j, c in enumerate(columns.values())}) if columns else pd.DataFrame(index=range(rows))
    pdf.columns = list(columns)
    return pdf


def _vm_read_json(source, lines):
    # One record a line, a records array or an object of columns, read as the engine's reader
    # reads them: columns in the order of their first key, a missing key a gap, decimals as the
    # double nearest their digits (a subnormal too), each column typed by the engine's rule
    # rather than pandas' (which makes texts of digits numbers and some columns dates).
    if isinstance(source, str):
        with open(source, "rb") as f:
            data = f.read()
    else:
        data = source
    text = data.decode("utf-8-sig")
    import re
    # A \ud800 to \udfff escape without its pair is kept by json as a lone surrogate, which
    # no text can be written with: U+FFFD in its place, as the engine reads it.
    if re.search(r"\\u[dD][89a-fA-F]", text):
        return _vm_json_lone_marked(_vm_read_json_text(text, lines))
    return _vm_read_json_text(text, lines)


def _vm_json_lone_marked(pdf):
    import re
    lone = re.compile("[\ud800-\udfff]")
    pdf.columns = [lone.sub("\ufffd", c) if isinstance(c, str) else c for c in pdf.columns]
    for j in range(pdf.shape[1]):
        if pdf.dtypes.iloc[j] == object:
            pdf.isetitem(j, pdf.iloc[:, j].map(lambda v: lone.sub("\ufffd", v) if isinstance(v, str) else v))
    return pdf


def _vm_read_json_text(text, lines):
    if not lines:
        try:
            whole = _vm_json_loads(text)
        except json.JSONDecodeError as e:
            if not e.msg.startswith("Extra data"):
                raise
            lines = True
    if lines:
        whole = [_vm_json_loads(line) for line in text.splitlines() if line.strip()]
    try:
        return _vm_json_table(whole)
    except _VmJsonNested:
        # A nested value is kept as its text: parsed again, keeping those texts.
        if lines:
            whole = [_vm_json_loads(line, 2) for line in text.splitlines() if line.strip()]
        else:
            whole = _vm_json_loads(text, 3)
        return _vm_json_table(whole)


def _vm_json_table(whole):
    columns = {}
    if isinstance(whole, dict):
        labels = {}
        for name, held in whole.items():
            col = columns[name] = _VmJsonColumn()
            if isinstance(held, list):
                for v in held:
                    col.add(_vm_json_cell(v))
            elif isinstance(held, dict):
                # Values by row label, the rows in the order labels first appear.
                tmp = _VmJsonColumn()
                at = []
                for label, v in held.items():
                    at.append((labels.setdefault(label, len(labels)), len(tmp.values)))
                    tmp.add(_vm_json_cell(v))
                vals = tmp.series().tolist()
                for row, k in sorted(at):
                    col.pad_to(row)
                    v = vals[k]
                    col.add(None if v is None or (isinstance(v, float) and v != v) else v)
            else:
                raise ValueError("Could not read JSON: expected a list or an object of column values")
        rows = max([len(c.values) for c in columns.values()] + [0])
    elif isinstance(whole, list):
        rows = 0
        for record in whole:
            if not isinstance(record, dict):
                raise ValueError("Could not read JSON: expected an object for record %d" % (rows + 1))
            for k, v in record.items():
                col = columns.get(k)
                if col is None:
                    col = columns[k] = _VmJsonColumn()
                col.pad_to(rows)
                col.add(_vm_json_cell(v))
            rows += 1
    else:
        raise ValueError("Could not read JSON: expected records or columns")
    for col in columns.values():
        col.pad_to(rows)
    return _vm_json_frame(columns, rows)


def _vm_read_bytes(data, name, sheet=None):
    import io
    low = name.lower()
    if low.endswith(".parquet"):
        return pd.read_parquet(io.BytesIO(data))
    if low.endswith(".jsonl") or low.endswith(".json"):
        return _vm_read_json(data, low.endswith(".jsonl"))
    if low.endswith(".xlsx") or low.endswith(".xls"):
        return _vm_read_excel(io.BytesIO(data), sheet)
    # A text is read with the choices the engine's reader makes for its bytes.
    return _vm_read_text(io.BytesIO(data), _vm_text_choices(data, name))


# What a workbook cannot hold as it is (control characters, U+FFFE, U+FFFF, lone surrogates)
# and the "_" of a literal _xHHHH_, which a reader decodes: written as _xHHHH_, as the
# application's own workbooks write them.
_VM_XML_ESCAPE = r"_(?=x[0-9A-Fa-f]{4}_)|[\x00-\x08\x0b-\x1f\ufffe\uffff\ud800-\udfff]"


def _vm_number(v):
    # The shortest text that reads back as the double, as the application's writer writes it:
    # repr without its ".0", but for -0.0 (a whole number's text has no sign for 0).
    t = repr(v)
    return t[:-2] if t.endswith(".0") and t != "-0.0" else t


def _vm_serial_us(serial, text):
    # The microseconds the engine's workbook reader gives a serial of this text: a whole second
    # or millisecond within what the text carries, else the microsecond nearest the double (or,
    # for a text cut short of the double's digits, nearest the text).
    import math
    from decimal import Decimal
    mantissa, _, exp = text.lower().partition("e")
    decimals = len(mantissa) - mantissa.find(".") - 1 if "." in mantissa else 0
    digits = len(mantissa.lstrip("+-").replace(".", "").lstrip("0"))
    unit = 0.0 if digits < 15 else 10.0 ** ((int(exp) if exp else 0) - decimals)
    a = abs(serial)
    half_bit = (math.nextafter(a, math.inf) - a) / 2 * 86400e6
    exact = Decimal(text)
    tw = math.floor(exact)
    tf = float((exact - tw) * 86400000000)
    tol = half_bit + unit / 2 * 86400e6
    for step in (1e6, 1e3):
        near = math.floor(tf / step + 0.5) * step
        if abs(tf - near) <= tol:
            return tw * 86400000000 + int(near)
    whole = math.floor(serial)
    frac = (serial - whole) * 86400e6
    us = math.floor(frac + 0.5)
    if abs(frac - us) <= half_bit:
        return whole * 86400000000 + us
    return tw * 86400000000 + math.floor(tf + 0.5)


def _vm_serial_text(serial, ns):
    # As the application's writer writes a date or duration: the shortest text, unless the
    # reader would take it for a writer's cut digits and read another time, then all 17 digits.
    # Only a time within 5 microseconds of a whole millisecond (or past the microsecond) can.
    short = _vm_number(serial)
    m = (ns // 1000) % 1000
    if ns % 1000 == 0 and (m == 0 or 5 < m < 995):
        return short
    full = "%.16e" % serial
    return short if _vm_serial_us(serial, short) == _vm_serial_us(serial, full) else full


def _vm_excel_serial(ns):
    # Days since 1899-12-30, as the application's writer counts them: the whole days exact, the
    # day's fraction rounded once. None for 1899-12-30 to 1900-02-28, which no serial gives
    # back to every reader (openpyxl reads [0, 1) as a time of day, LibreOffice reads 1 to 59 a
    # day before Excel's day): they are ISO date cells.
    days, rest = divmod(ns, 86400 * 10 ** 9)
    if 0 <= days + 25569 < 61:
        return None
    return float(days + 25569) + rest / 86400e9


def _vm_cell_ref(col, row):
    name = ""
    col += 1
    while col:
        col, r = divmod(col - 1, 26)
        name = chr(65 + r) + name
    return "%s%d" % (name, row + 1)


def _vm_xml(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


_VM_XLSX_PARTS = {
    "[Content_Types].xml":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/styles.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '<Override PartName="/xl/sharedStrings.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '</Types>',
    "_rels/.rels":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
    "xl/_rels/workbook.xml.rels":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
        'Target="worksheets/sheet1.xml"/>'
        '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" '
        'Target="styles.xml"/>'
        '<Relationship Id="rId3" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
        'Target="sharedStrings.xml"/></Relationships>',
    # Styles 1 to 5: the bold header, dates, dates with milliseconds, durations, durations with
    # milliseconds.
    "xl/styles.xml":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<numFmts count="4"><numFmt numFmtId="164" formatCode="yyyy-mm-dd hh:mm:ss"/>'
        '<numFmt numFmtId="165" formatCode="yyyy-mm-dd hh:mm:ss.000"/><numFmt numFmtId="166" formatCode="[h]:mm:ss"/>'
        '<numFmt numFmtId="167" formatCode="[h]:mm:ss.000"/></numFmts>'
        '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>'
        '<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>'
        '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>'
        '</fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        '<cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
        '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>'
        '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
        '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
        '<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
        '<xf numFmtId="167" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>',
}


def _vm_write_excel(pdf, path, sheet):
    _vm_write_excel_parts([pdf], pdf.columns, pdf.shape[0], _vm_date_kinds(pdf), path, sheet)


def _vm_date_kinds(pdf):
    # The style of each column: dates or durations with milliseconds where any of its values
    # has a fraction of a second.
    kinds = []
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        dates = pd.api.types.is_datetime64_any_dtype(s.dtype)
        if dates or pd.api.types.is_timedelta64_dtype(s.dtype):
            ns = s.dropna().astype("int64")
            kinds.append((3 if dates else 5) if (ns % 1000000000 != 0).any() else (2 if dates else 4))
        else:
            kinds.append(0)
    return kinds


def _vm_write_excel_parts(parts, columns, rows, kinds, path, sheet):
    # Every cell as the application's writer writes it: texts as texts (never a formula),
    # with what XML cannot hold as _xHHHH_; an empty text and a gap as no cell; truth values as
    # truth values; an infinity as the text "inf" or "-inf"; numbers as the shortest text that
    # reads back as them, whole numbers (past 2^53 too) as their digits; dates and durations as
    # numbers in the writer's formats; the header bold. Texts are shared, but in a book of more
    # than 200,000 cells, where they are written in their cells as the rows stream out. The rows come
    # from the frames of parts in turn, of the given columns and styles; rows is their count.
    import re
    import zipfile
    # A sheet holds so many rows, as the application's writer says before writing any.
    if rows > 1048575:
        raise ValueError("The data has %d rows, more than the 1048575 rows an Excel sheet holds. "
                         "Export a sample, or use CSV or Parquet for all rows." % rows)
    escape = re.compile(_VM_XML_ESCAPE)
    inline = rows * len(columns) > 200000
    check = _VmExcelCheck(inline)
    shared = {}

    def text(ref, v, style=""):
        v = _vm_xml(escape.sub(lambda m: "_x%04X_" % ord(m.group(0)), v))
        if inline:
            return '<c r="%s"%s t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>' % (ref, style, v)
        return '<c r="%s"%s t="s"><v>%d</v></c>' % (ref, style, shared.setdefault(v, len(shared)))

    def cell(ref, v, kind):
        if v is None or v is pd.NA or v is pd.NaT:
            return ""
        if isinstance(v, str):
            return text(ref, v) if v else ""
        if isinstance(v, (bool, np.bool_)):
            return '<c r="%s" t="b"><v>%d</v></c>' % (ref, 1 if v else 0)
        if isinstance(v, (int, np.integer)):
            return '<c r="%s"><v>%d</v></c>' % (ref, int(v))
        if isinstance(v, (float, np.floating)):
            v = float(v)
            if v != v:
                return ""
            if v in (float("inf"), float("-inf")):
                return text(ref, "inf" if v > 0 else "-inf")
            return '<c r="%s"><v>%s</v></c>' % (ref, _vm_number(v))
        if isinstance(v, (pd.Timestamp, np.datetime64)) or (hasattr(v, "isoformat") and hasattr(v, "hour")):
            t = pd.Timestamp(v)
            if t.tzinfo is not None:
                # A cell holds no zone: the wall time shown, as the application writes it.
                t = t.tz_localize(None)
            serial = _vm_excel_serial(t.value)
            if serial is None:
                return '<c r="%s" s="%d" t="d"><v>%s</v></c>' % (ref, kind if kind in (2, 3) else 2, _vm_iso_date_cell(t.value))
            return '<c r="%s" s="%d"><v>%s</v></c>' % (ref, kind if kind in (2, 3) else 2, _vm_serial_text(serial, t.value))
        if isinstance(v, (pd.Timedelta, np.timedelta64)) or hasattr(v, "total_seconds"):
            ns = pd.Timedelta(v).value
            return '<c r="%s" s="%d"><v>%s</v></c>' % (ref, kind if kind in (4, 5) else 4, _vm_serial_text(ns / 86400e9, ns))
        return text(ref, str(v))

    folder = os.path.dirname(os.path.abspath(path))
    temp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    try:
        with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as book:
            # A sheet of many cells may pass 4 GB, which a zip entry of unknown size cannot.
            with book.open("xl/worksheets/sheet1.xml", "w", force_zip64=rows * len(columns) > 20000000) as out:
                out.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                          b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
                head = "".join(text(_vm_cell_ref(j, 0), str(c), ' s="1"') for j, c in enumerate(columns))
                out.write(('<row r="1">%s</row>' % head).encode("utf-8"))
                r = 0
                for pdf in parts:
                    check.add(pdf)
                    for row in pdf.itertuples(index=False, name=None):
                        r += 1
                        cells = "".join(cell(_vm_cell_ref(j, r), v, k) for j, (v, k) in enumerate(zip(row, kinds)))
                        out.write(('<row r="%d">%s</row>' % (r + 1, cells)).encode("utf-8"))
                out.write(b"</sheetData></worksheet>")
            items = "".join('<si><t xml:space="preserve">%s</t></si>' % t for t in shared)
            book.writestr("xl/sharedStrings.xml",
                          '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                          '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" '
                          'uniqueCount="%d">%s</sst>' % (len(shared), len(shared), items))
            book.writestr("xl/workbook.xml",
                          '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                          '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                          'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
                          '<sheets><sheet name="%s" sheetId="1" r:id="rId1"/></sheets></workbook>' % _vm_xml(sheet))
            for name, part in _VM_XLSX_PARTS.items():
                book.writestr(name, part)
        os.replace(temp, path)
    finally:
        if os.path.exists(temp):
            os.remove(temp)
    check.tell()


# A JSON export as the application's writer writes it: an array of records without spaces,
# each double as the shortest text that reads back as it (repr), NaN and infinities as null,
# whole numbers (past 2^53 and int64 too) as their digits, date-times as ISO text with the
# fraction their nanoseconds need, durations as pandas writes them, texts as UTF-8 with only
# what JSON must escape escaped.
_VM_NS_PER_DAY = 86400 * 10 ** 9


def _vm_fraction(ns):
    frac = ns % 10 ** 9
    if not frac:
        return ""
    return ".%06d" % (frac // 1000) if frac % 1000 == 0 else ".%09d" % frac


def _vm_datetime_text(ns, sep=" "):
    import datetime
    days, rest = divmod(ns, _VM_NS_PER_DAY)
    d = datetime.date.fromordinal(719163 + days)
    secs = rest // 10 ** 9
    return "%04d-%02d-%02d%s%02d:%02d:%02d%s" % (d.year, d.month, d.day, sep, secs // 3600, secs // 60 % 60, secs % 60,
                                                 _vm_fraction(rest))


def _vm_iso_date_cell(ns):
    # As the application's writer puts a date cell: the fraction in 3, 6 or 9 digits.
    text = _vm_datetime_text(ns, "T")
    frac = ns % 10 ** 9
    return text[:-3] if frac and frac % 10 ** 6 == 0 else text


def _vm_iso_datetime(ns):
    return '"%s"' % _vm_datetime_text(ns, "T")


def _vm_duration_text(ns):
    # "1 days 02:03:04", a negative one as "-1 days +23:59:59": whole days floor.
    days, rest = divmod(ns, _VM_NS_PER_DAY)
    secs = rest // 10 ** 9
    return "%d days %s%02d:%02d:%02d%s" % (days, "+" if ns < 0 else "", secs // 3600, secs // 60 % 60, secs % 60,
                                           _vm_fraction(rest))


def _vm_json_string(v):
    return json.dumps(v, ensure_ascii=False)


def _vm_json_object_text(v):
    # A value other than a text in a column of texts: the text the engine's column holds.
    if isinstance(v, str):
        return v
    if isinstance(v, (bool, np.bool_)):
        return "True" if v else "False"
    if isinstance(v, (float, np.floating)):
        return repr(float(v))
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, (pd.Timestamp, np.datetime64)):
        return _vm_datetime_text(pd.Timestamp(v).value)
    if isinstance(v, (pd.Timedelta, np.timedelta64)):
        return _vm_duration_text(pd.Timedelta(v).value)
    return str(v)


def _vm_csv_field(v):
    # Quoted when it holds the separator, a quote or a line break, as the application quotes.
    if "," in v or '"' in v or "\n" in v or "\r" in v:
        return '"' + v.replace('"', '""') + '"'
    return v


def _vm_plain_cells(s):
    # The column as its writers read it: categories as their values, zoned date-times as UTC
    # wall time; with its type and its gaps.
    t = s.dtype
    if isinstance(t, pd.CategoricalDtype):
        s = s.astype(object)
        t = s.dtype
    gaps = s.isna().to_numpy()
    if pd.api.types.is_datetime64_any_dtype(t) and getattr(t, "tz", None) is not None:
        s = s.dt.tz_convert("UTC").dt.tz_localize(None)
    return s, t, gaps


def _vm_utc_offset(secs):
    # "+01:00", with ":SS" when the offset has seconds.
    a = abs(secs)
    return "%s%02d:%02d%s" % ("-" if secs < 0 else "+", a // 3600, a // 60 % 60, ":%02d" % (a % 60) if a % 60 else "")


def _vm_csv_values(s):
    # Each cell of a column as the application's CSV writer writes it: a gap as nothing,
    # doubles as repr (inf, -inf), date-times with the fraction each one needs, zoned ones
    # with their wall time and offset, as pandas writes them.
    zoned = pd.api.types.is_datetime64_any_dtype(s.dtype) and getattr(s.dtype, "tz", None) is not None
    wall = s.dt.tz_localize(None).to_numpy(dtype="datetime64[ns]").view("int64").tolist() if zoned else None
    s, t, gaps = _vm_plain_cells(s)
    if pd.api.types.is_datetime64_any_dtype(t):
        ns = s.to_numpy(dtype="datetime64[ns]").view("int64").tolist()
        if zoned:
            return ["" if g else _vm_datetime_text(w) + _vm_utc_offset((w - v) // 10 ** 9)
                    for v, w, g in zip(ns, wall, gaps)]
        return ["" if g else _vm_datetime_text(v) for v, g in zip(ns, gaps)]
    if pd.api.types.is_timedelta64_dtype(t):
        ns = s.to_numpy(dtype="timedelta64[ns]").view("int64").tolist()
        return ["" if g else _vm_duration_text(v) for v, g in zip(ns, gaps)]
    values = s.tolist()
    if pd.api.types.is_bool_dtype(t):
        return ["" if g else "True" if v else "False" for v, g in zip(values, gaps)]
    if pd.api.types.is_integer_dtype(t):
        return ["" if g else str(int(v)) for v, g in zip(values, gaps)]
    if pd.api.types.is_float_dtype(t):
        if t == np.float32:
            # The shortest text of the float itself.
            return ["" if g else (lambda x: x if any(c in x for c in ".en") else x + ".0")(str(np.float32(v)))
                    for v, g in zip(values, gaps)]
        return ["" if g else repr(float(v)) for v, g in zip(values, gaps)]
    return ["" if g else _vm_csv_field(_vm_json_object_text(v)) for v, g in zip(values, gaps)]


def _vm_csv_rows(pdf, out, header):
    # The frame's rows written to out in pieces, after its header when header.
    if not pdf.shape[1]:
        return
    if header:
        names = [_vm_csv_field(str(c)) for c in pdf.columns]
        if names[0].startswith("\ufeff"):
            # A byte-order mark that starts the file is the encoding's to readers.
            names[0] = '"' + names[0] + '"'
        out.write((",".join(names) or '""') + "\n")
    step = 16384
    for at in range(0, len(pdf), step):
        piece = pdf.iloc[at:at + step]
        cols = [_vm_csv_values(piece.iloc[:, j]) for j in range(piece.shape[1])]
        if len(cols) == 1:
            # One column: an empty field quoted, or readers skip the blank line and its row.
            cols = [[v or '""' for v in cols[0]]]
        out.write("".join([",".join(vals) + "\n" for vals in zip(*cols)]))


def _vm_sql_types(engine, pdf, types=None):
    # A new table's column types as the application's writer makes them where the dialect's
    # own lose values: MySQL's DATETIME keeps whole seconds, and its TEXT 64 KB in the
    # database's character set, which may hold no character past U+FFFF.
    types = dict(types or {})
    if engine.dialect.name != "mysql":
        return types
    import sqlalchemy.types as sat
    from sqlalchemy.dialects import mysql
    for c in pdf.columns:
        s, t = pdf[c], types.get(c)
        if t is sat.DateTime or (t is None and pd.api.types.is_datetime64_any_dtype(s.dtype)):
            types[c] = mysql.DATETIME(fsp=6)
        elif t is sat.Text or (t is None and (s.dtype == object or isinstance(s.dtype, pd.CategoricalDtype)) and
                               pd.api.types.infer_dtype(s, skipna=True) in ("string", "empty", "mixed", "categorical")):
            types[c] = mysql.LONGTEXT(charset="utf8mb4")
    return types


def _vm_write_in_place(path, write):
    # What write(out) writes, under a temporary name renamed into place when whole.
    folder = os.path.dirname(os.path.abspath(path))
    temp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    try:
        with open(temp, "w", encoding="utf-8", newline="") as out:
            write(out)
        os.replace(temp, path)
    finally:
        if os.path.exists(temp):
            os.remove(temp)


def _vm_write_csv_parts(parts, path):
    # The rows of the frames of parts in turn under one header; then what the file cannot hold.
    check = _VmCsvCheck()

    def write(out):
        for k, pdf in enumerate(parts):
            check.add(pdf)
            _vm_csv_rows(pdf, out, k == 0)
    _vm_write_in_place(path, write)
    check.tell()


def _vm_json_values(s):
    # Each cell of a column as its JSON text, by the column's type.
    s, t, gaps = _vm_plain_cells(s)
    if pd.api.types.is_datetime64_any_dtype(t):
        ns = s.to_numpy(dtype="datetime64[ns]").view("int64").tolist()
        if getattr(t, "tz", None) is not None:
            # As pandas writes a zoned time: the instant in UTC, marked so.
            return ["null" if g else '"%sZ"' % _vm_datetime_text(v, "T") for v, g in zip(ns, gaps)]
        return ["null" if g else _vm_iso_datetime(v) for v, g in zip(ns, gaps)]
    if pd.api.types.is_timedelta64_dtype(t):
        ns = s.to_numpy(dtype="timedelta64[ns]").view("int64").tolist()
        return ["null" if g else '"%s"' % _vm_duration_text(v) for v, g in zip(ns, gaps)]
    values = s.tolist()
    if pd.api.types.is_bool_dtype(t):
        return ["null" if g else "true" if v else "false" for v, g in zip(values, gaps)]
    if pd.api.types.is_integer_dtype(t):
        return ["null" if g else str(int(v)) for v, g in zip(values, gaps)]
    if pd.api.types.is_float_dtype(t):
        # JSON has no infinity: null, as pandas writes it.
        inf = float("inf")
        return ["null" if g or v in (inf, -inf) else repr(float(v)) for v, g in zip(values, gaps)]
    return ["null" if g else _vm_json_string(_vm_json_object_text(v)) for v, g in zip(values, gaps)]


def _vm_json_rows(pdf, out, first):
    # The frame's records written to out in pieces, after a comma unless first; whether the
    # next record is still the first.
    keys = [_vm_json_string(str(c)) + ":" for c in pdf.columns]
    step = 16384
    for at in range(0, len(pdf), step):
        piece = pdf.iloc[at:at + step]
        if keys:
            cols = [_vm_json_values(piece.iloc[:, j]) for j in range(piece.shape[1])]
            rows = ["{" + ",".join([k + v for k, v in zip(keys, vals)]) + "}" for vals in zip(*cols)]
        else:
            rows = ["{}"] * len(piece)
        out.write(("" if first else ",") + ",".join(rows))
        first = False
    return first


def _vm_write_json_parts(parts, path):
    # The records of the frames of parts in turn, in one array; then what the file cannot hold.
    check = _VmJsonCheck()

    def write(out):
        out.write("[")
        first = True
        for pdf in parts:
            check.add(pdf)
            first = _vm_json_rows(pdf, out, first)
        out.write("]")
    _vm_write_in_place(path, write)
    check.tell()


# What a written file or table gives back otherwise than the frame held, counted over the parts
# written and told after the write as the application's export tells it: one UserWarning per
# column it names, in the application's words.
def _vm_tell(texts):
    import warnings
    for t in texts:
        warnings.warn(t, UserWarning, stacklevel=3)


def _vm_counted(n, one, many):
    return one if n == 1 else many % n


def _vm_valid_ns(s, t, gaps):
    # The nanoseconds of a column of date-times or durations, without its gaps.
    kind = "datetime64[ns]" if pd.api.types.is_datetime64_any_dtype(t) else "timedelta64[ns]"
    return s.to_numpy(dtype=kind).view("int64")[~gaps]


def _vm_is_texts(t):
    return pd.api.types.is_object_dtype(t) or isinstance(t, pd.StringDtype)


def _vm_valid_floats(s, gaps):
    return s.to_numpy(dtype="float64", na_value=np.nan)[~gaps]


class _VmCheck:
    # The columns are the first part's, as the file's header is.
    def __init__(self):
        self.names, self.counts, self.kinds, self.seen = None, [], [], []

    def start(self, pdf):
        if self.names is None:
            self.names = [str(c) for c in pdf.columns]
            self.counts = [0] * len(self.names)
            self.kinds = [None] * len(self.names)  # what each column's count is of
            self.seen = [[] for _ in self.names]  # the first few values counted, as shown

    def cells(self, pdf):
        # Each column's cells as the writers read them, with its index, type and gaps.
        self.start(pdf)
        for j in range(min(pdf.shape[1], len(self.names))):
            s, t, gaps = _vm_plain_cells(pdf.iloc[:, j])
            yield j, s, t, gaps


class _VmCsvCheck(_VmCheck):
    # Texts that a CSV file writes as it writes a gap (empty, "NA", "null", ...): they read back
    # as missing values; texts with a NUL, which pandas' reader ends at it.
    def add(self, pdf):
        if not hasattr(self, "nuls"):
            self.start(pdf)
            self.nuls = [0] * len(self.names)
        for j, s, t, gaps in self.cells(pdf):
            if not _vm_is_texts(t):
                continue
            self.nuls[j] += sum(1 for v, g in zip(s.tolist(), gaps) if not g and isinstance(v, str) and "\x00" in v)
            found = [v for v, g in zip(s.tolist(), gaps) if not g and isinstance(v, str) and v in _VM_GAP_SET]
            self.counts[j] += len(found)
            for v in found:
                shown = '"%s"' % v if v else "an empty text"
                if len(self.seen[j]) < 3 and shown not in self.seen[j]:
                    self.seen[j].append(shown)
                if len(self.seen[j]) == 3:
                    break

    def tell(self):
        out = []
        for j, (name, n) in enumerate(zip(self.names or [], self.counts)):
            if n:
                out.append("Column '%s': %s (%s): a CSV file writes such texts as it writes a gap"
                           % (name, _vm_counted(n, "1 text reads back as a missing value", "%d texts read back as missing values"),
                              ", ".join(self.seen[j])))
            nuls = getattr(self, "nuls", [0] * len(self.names or []))[j]
            if nuls:
                out.append("Column '%s': %s NUL characters, written as they are: pandas reads such a text only up to its "
                           "first NUL (one that starts with it as a missing value), where this application's reader "
                           "keeps them" % (name, _vm_counted(nuls, "1 text holds", "%d texts hold")))
        _vm_tell(out)


class _VmJsonCheck(_VmCheck):
    # JSON holds no infinity (written as null), and an array without records no names.
    def __init__(self):
        _VmCheck.__init__(self)
        self.rows = 0

    def add(self, pdf):
        self.rows += len(pdf)
        for j, s, t, gaps in self.cells(pdf):
            if pd.api.types.is_float_dtype(t):
                self.counts[j] += int(np.isinf(_vm_valid_floats(s, gaps)).sum())

    def tell(self):
        names = self.names or []
        out = []
        if not self.rows and names:
            out.append("The file holds no column names: an array of records without rows has none (%d %s: %s)"
                       % (len(names), "column" if len(names) == 1 else "columns",
                          ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")))
        out += ["Column '%s': %s as null: JSON holds no infinity, and readers give it back as a missing value"
                % (name, _vm_counted(n, "1 infinity written", "%d infinities written"))
                for name, n in zip(names, self.counts) if n]
        # A record holds one value of a key: readers keep one of the columns.
        seen, told = set(), set()
        for name in names:
            if name in seen and name not in told:
                told.add(name)
                out.append("Column '%s': more than one column has this name, and a record keeps the value of one: "
                           "readers give back one column of it" % name)
            seen.add(name)
        _vm_tell(out)


def _vm_zone_name(tz):
    # A zone named as the application names it: a fixed offset as UTC+05:30 and a dateutil
    # zone file by its zone, where str() gives pytz.FixedOffset(330), tzoffset(None, 19800),
    # tzutc() or tzfile('/usr/share/zoneinfo/Europe/Paris').
    name = str(tz)
    if "(" not in name or type(tz).__name__ == "tzlocal":
        return name
    at = name.find("zoneinfo/")
    if name.startswith("tzfile(") and at >= 0:
        return name[at + len("zoneinfo/"):].rstrip("')")
    try:
        offset = tz.utcoffset(None)
    except Exception:
        offset = None
    if offset is None:
        return name
    seconds = int(offset.total_seconds())
    if seconds == 0:
        return "UTC"
    if seconds % 60:
        return name
    a = abs(seconds) // 60
    return "UTC%s%02d:%02d" % ("-" if seconds < 0 else "+", a // 60, a % 60)


_VM_OPENPYXL_KEEPS = __import__("re").compile("[\x00-\x08\x0b-\x1f\ufffe\uffff]")
_VM_ESCAPE_LIKE = __import__("re").compile("_x[0-9A-Fa-f]{4}_")


class _VmExcelCheck(_VmCheck):
    # A cell holds no infinity (written as its text) and times to the microsecond; an empty
    # text is written as no cell; pandas' reader (openpyxl) reads an _xHHHH_ escape as its
    # letters (a literal one's too, among inline texts).
    def __init__(self, inline=False):
        _VmCheck.__init__(self)
        self.inline = inline

    def add(self, pdf):
        for j, s, t, gaps in self.cells(pdf):
            if _vm_is_texts(t):
                self.escaped[j] += int(s[~gaps].map(lambda v: isinstance(v, str) and bool(
                    _VM_OPENPYXL_KEEPS.search(v) or (self.inline and _VM_ESCAPE_LIKE.search(v)))).sum())
            if pd.api.types.is_float_dtype(t):
                n, kind = int(np.isinf(_vm_valid_floats(s, gaps)).sum()), "inf"
            elif pd.api.types.is_datetime64_any_dtype(t) or pd.api.types.is_timedelta64_dtype(t):
                n, kind = int((_vm_valid_ns(s, t, gaps) % 1000 != 0).sum()), "ns"
                if getattr(t, "tz", None) is not None:
                    # Every value goes as its wall time, without its offset.
                    self.present[j] += int((~gaps).sum())
                    self.zones[j] = _vm_zone_name(t.tz)
            elif _vm_is_texts(t):
                n, kind = int(s[~gaps].map(lambda v: isinstance(v, str) and not v).sum()), "empty"
            else:
                continue
            self.counts[j] += n
            self.kinds[j] = self.kinds[j] or kind

    def start(self, pdf):
        _VmCheck.start(self, pdf)
        if not hasattr(self, "zones"):
            self.zones = [None] * len(self.names)
            self.present = [0] * len(self.names)
            self.escaped = [0] * len(self.names)

    def tell(self):
        out = []
        for j, (name, n, kind) in enumerate(zip(self.names or [], self.counts, self.kinds)):
            zone = None
            if self.names and self.zones[j] is not None and self.present[j]:
                zone = "written as wall times in %s without their UTC offsets: an Excel cell holds no time zone" % self.zones[j]
            escaped = ("Column '%s': %s characters a cell cannot hold as they are (NUL and other control characters, a "
                       "carriage return%s), written as _xHHHH_ escapes: Excel and this application read them back as the "
                       "characters, pandas' reader (openpyxl) as the escapes' own letters"
                       % (name, _vm_counted(self.escaped[j], "1 text holds", "%d texts hold"),
                          ", a text written like an escape" if self.inline else "")) if self.escaped[j] else None
            if not n:
                if zone:
                    out.append("Column '%s': %s" % (name, zone))
                if escaped:
                    out.append(escaped)
                continue
            if kind == "inf":
                what = _vm_counted(n, "1 infinity written as its text", "%d infinities written as their texts") + \
                    " (inf, -inf): an Excel cell holds no infinity"
            elif kind == "ns":
                what = _vm_counted(n, "1 value loses its nanoseconds", "%d values lose their nanoseconds") + \
                    ": an Excel cell holds times to the microsecond"
                if zone:
                    what += "; " + zone
            else:
                what = _vm_counted(n, "1 empty text written as an empty cell, which reads back as a missing value",
                                   "%d empty texts written as empty cells, which read back as missing values")
            out.append("Column '%s': %s" % (name, what))
            if escaped:
                out.append(escaped)
        _vm_tell(out)


class _VmTableCheck(_VmCheck):
    # What a table gives back otherwise than written: the servers' timestamps hold microseconds,
    # and to_sql writes SQLite's times as Python's, which hold no more (SQLAlchemy spells them
    # with six digits, which its reader reads); SQLite and MariaDB give -0.0 back as 0;
    # durations go in as their nanoseconds.
    def __init__(self, engine):
        _VmCheck.__init__(self)
        self.dialect = engine.dialect.name

    def add(self, pdf):
        zeros = self.dialect in ("sqlite", "mysql", "mariadb")
        for j, s, t, gaps in self.cells(pdf):
            if pd.api.types.is_timedelta64_dtype(t):
                self.kinds[j] = "durations"
            elif pd.api.types.is_datetime64_any_dtype(t):
                self.counts[j] += int((_vm_valid_ns(s, t, gaps) % 1000 != 0).sum())
                self.kinds[j] = "ns"
            elif pd.api.types.is_float_dtype(t) and zeros:
                v = _vm_valid_floats(s, gaps)
                self.counts[j] += int(((v == 0) & np.signbit(v)).sum())
                self.kinds[j] = "zeros"

    def tell(self):
        out = []
        for name, n, kind in zip(self.names or [], self.counts, self.kinds):
            if kind == "durations":
                out.append("Column '%s': durations written as whole numbers of nanoseconds (a BIGINT column), "
                           "which read back as numbers" % name)
            elif n and kind == "zeros":
                out.append("Column '%s': %s: %s gives a zero back without its sign"
                           % (name, _vm_counted(n, "1 value -0.0 reads back as 0", "%d values -0.0 read back as 0"),
                              "SQLite" if self.dialect == "sqlite" else "MariaDB"))
            elif n:
                why = "pandas writes a table's times to the microsecond" if self.dialect == "sqlite" else \
                    "the database's timestamps hold microseconds"
                out.append("Column '%s': %s: %s"
                           % (name, _vm_counted(n, "1 value loses its nanoseconds", "%d values lose their nanoseconds"), why))
        _vm_tell(out)


def _vm_ns_texts(pdf, types):
    # Each naive column of times with nanoseconds as their texts, as the application sends them,
    # in a column of times: to_sql would cut them in Python's datetime before the server took
    # them, where PostgreSQL rounds them to its microseconds.
    import sqlalchemy.types as sat
    out = None
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        if not pd.api.types.is_datetime64_any_dtype(s.dtype) or getattr(s.dtype, "tz", None) is not None:
            continue
        gaps = s.isna().to_numpy()
        ns = s.to_numpy(dtype="datetime64[ns]").view("int64")
        if not (ns[~gaps] % 1000 != 0).any():
            continue
        if out is None:
            out, types = pdf.copy(), dict(types or {})
        out.isetitem(j, pd.Series([None if g else _vm_datetime_text(v) for v, g in zip(ns.tolist(), gaps)],
                                  index=s.index, dtype=object))
        types.setdefault(pdf.columns[j], sat.DateTime)
    return (pdf, types) if out is None else (out, types)


def _vm_to_sql(pdf, table, con, types, check):
    # The rows added to the table, counted by check; PostgreSQL's times as the application
    # sends them. pandas' own word on durations aside: the check says it in the application's.
    import warnings
    check.add(pdf)
    if check.dialect == "postgresql":
        pdf, types = _vm_ns_texts(pdf, types)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="the 'timedelta' type is not supported", category=UserWarning)
        pdf.to_sql(table, con, if_exists="append", index=False, dtype=types or None)
