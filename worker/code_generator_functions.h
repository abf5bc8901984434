/*
 * Supplies one block of Python source as a C++ string constant. In that text, _vm_fn looks a
 * function name up in the table _VM_FNS and calls the handler found there with the frame and the
 * list of arguments. Row handlers turn arguments into plain cells, run a small Python function on
 * each row's cells, and let _vm_collect choose the result's dtype from the cells that come back.
 * Arguments of type uint64 are tested first and may take a separate path. Thread-local state in
 * _VM_TOLD carries the column name and the notes gathered during a call, which become warnings at
 * its end.
 */
#pragma once

// The catalogue functions of filters and formulas as the generated pandas code computes them:
// row by row, with the step engine's rules for missing values, types and results (a result
// with texts is text, integers with a gap become decimals, a missing condition stays missing),
// so that the exported code gives the values the worksheet showed. Whole-column functions
// (SUM, AVG, ZSCORE, CUMSUM, ...) read the frame they are given.

namespace velmora::worker::codefns {

inline constexpr const char *SOURCE = R"PY(

import math as _vm_math
import re as _vm_re
import threading as _vm_threading
import warnings as _vm_warnings


class _VmDate:
    # A date as the engine holds it: nanoseconds since 1970 without a time zone.
    __slots__ = ("ns",)

    def __init__(self, ns):
        self.ns = ns


_VM_NS_DAY = 86400 * 10 ** 9
_VM_INT_MIN = -(2 ** 63)


_VM_TOLD = _vm_threading.local()


class _vm_told_for:
    # What the functions of a formula tell names the column it makes.
    def __init__(self, column):
        self.column = column

    def __enter__(self):
        _VM_TOLD.column = self.column

    def __exit__(self, *exc):
        _VM_TOLD.column = None


def _vm_tell_value(text):
    column = getattr(_VM_TOLD, "column", None)
    _vm_warnings.warn(text if column is None else "Column '%s': %s" % (column, text), UserWarning, stacklevel=2)


def _vm_past_whole(r, u):
    # A whole number past what its type (uint64 when u) holds: a decimal, as the engine gives it.
    getattr(_VM_TOLD, "past", []).append((r, u))
    return float(r)


def _vm_telling_past(fn, run):
    # run, telling the whole numbers it made past their type, as the engine tells them.
    def told(df, args):
        _VM_TOLD.past = past = []
        try:
            out = run(df, args)
        finally:
            _VM_TOLD.past = []
        if past:
            r, u = past[0]
            _vm_tell_value("%s gives %s past what %s holds (the first: %d): given as decimals, where pandas gives %s for them"
                     % (fn, "1 whole number" if len(past) == 1 else "%d whole numbers" % len(past),
                        "uint64" if any(k for _, k in past) else "int64", int(r),
                        "0" if any(k for _, k in past) else "-9223372036854775808"))
        return out
    return told


def _vm_past_date():
    # A date past what datetime64[ns] holds: missing, as the engine gives it.
    getattr(_VM_TOLD, "dates", []).append(1)
    return None


def _vm_telling_dates(fn, run):
    def told(df, args):
        _VM_TOLD.dates = past = []
        try:
            out = run(df, args)
        finally:
            _VM_TOLD.dates = []
        if past:
            _vm_tell_value("%s gives %s past what datetime64[ns] holds (1677-09-21 to 2262-04-11): given as missing values, "
                           "where pandas refuses them" % (fn, "1 date" if len(past) == 1 else "%d dates" % len(past)))
        return out
    return told


def _vm_wrap(i):
    # 64-bit two's complement, as the engine's integers overflow.
    i &= (1 << 64) - 1
    return i - (1 << 64) if i >= (1 << 63) else i


def _vm_cell(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return None if _vm_math.isnan(v) else float(v)
    if isinstance(v, str):
        return v
    if isinstance(v, _VmDate):
        return v
    if isinstance(v, (pd.Timestamp, np.datetime64)) or hasattr(v, "isoformat"):
        t = pd.Timestamp(v)
        if pd.isna(t):
            return None
        if t.tzinfo is not None:
            t = t.tz_convert(None)
        return _VmDate(int(t.value))
    try:
        if pd.isna(v):
            return None
    except (TypeError, ValueError):
        pass
    return str(v)


def _vm_kind(x):
    # The engine's type of a whole argument: num, int, bool, text, date or null.
    if not (hasattr(x, "dtype") and hasattr(x, "index")):
        c = _vm_cell(x)
        if c is None:
            return "null"
        return {bool: "bool", int: "int", float: "num", str: "text"}.get(type(c), "date")
    if type(x) is _VmWholes:
        return "int"
    dt = x.dtype
    if pd.api.types.is_bool_dtype(dt):
        return "bool"
    if pd.api.types.is_integer_dtype(dt):
        return "int"
    if pd.api.types.is_numeric_dtype(dt):
        return "num"
    if pd.api.types.is_datetime64_any_dtype(dt):
        return "date"
    return "text"


def _vm_err(fn, what, c):
    names = {type(None): "nothing", bool: "a true/false value", int: "an integer", float: "a decimal",
             str: "a text", _VmDate: "a date"}
    raise ValueError("%s needs %s, but was given %s" % (fn, what, names.get(type(c), "a value")))


def _vm_num(c, fn):
    if c is None:
        return float("nan")
    if isinstance(c, (bool, int, float)):
        return float(c)
    _vm_err(fn, "a number", c)


def _vm_int(c, fn):
    if c is None:
        return None
    if isinstance(c, bool):
        return int(c)
    if isinstance(c, int):
        return c if _VM_INT_MIN <= c < 2 ** 63 else None  # no whole number of 64 bits
    if isinstance(c, float):
        if not -2.0 ** 63 <= c < 2.0 ** 63:
            return None
        return int(c)
    _vm_err(fn, "a whole number", c)


def _vm_days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _vm_civil_from_days(z):
    z += 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return y + (m <= 2), m, d


def _vm_valid_date(y, m, d):
    if y < 1678 or y > 2261 or m < 1 or m > 12 or d < 1:
        return False
    leap = (y % 4 == 0 and y % 100 != 0) or y % 400 == 0
    return d <= (29 if m == 2 and leap else [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1])


def _vm_civil(ns):
    days = ns // _VM_NS_DAY
    secs = (ns - days * _VM_NS_DAY) // 10 ** 9
    y, m, d = _vm_civil_from_days(days)
    return y, m, d, secs // 3600, secs // 60 % 60, secs % 60, days


def _vm_date(c, fn):
    if c is None:
        return None
    if isinstance(c, _VmDate):
        return c.ns
    if isinstance(c, str):
        t = pd.to_datetime(c, errors="coerce")
        if pd.isna(t):
            return None
        if t.tzinfo is not None:
            t = t.tz_convert(None)
        return int(t.value)
    _vm_err(fn, "a date", c)


def _vm_truth(c, fn):
    if c is None:
        return -1
    if isinstance(c, bool):
        return 1 if c else 0
    _vm_err(fn, "a condition (true/false)", c)


def _vm_truth_cell(t):
    return None if t < 0 else t == 1


def _vm_date_text(ns):
    y, m, d, hh, mi, ss, days = _vm_civil(ns)
    if y < 0 or y > 9999:
        return "%d-%02d-%02d %02d:%02d:%02d" % (y, m, d, hh, mi, ss)
    out = "%04d-%02d-%02d %02d:%02d:%02d" % (y, m, d, hh, mi, ss)
    frac = (ns - days * _VM_NS_DAY) % 10 ** 9
    if frac:
        out += ".%06d" % (frac // 1000) if frac % 1000 == 0 else ".%09d" % frac
    return out


def _vm_text(c):
    if c is None:
        return ""
    if isinstance(c, bool):
        return "True" if c else "False"
    if isinstance(c, float):
        return repr(c)
    if isinstance(c, _VmDate):
        return _vm_date_text(c.ns)
    return str(c)


def _vm_qt_date_format(ns, fmt):
    # The date written with a format such as "yyyy-MM-dd HH:mm".
    y, m, d, hh, mi, ss, days = _vm_civil(ns)
    ms = (ns - days * _VM_NS_DAY) // 10 ** 6 % 1000
    wd = (days + 3) % 7
    months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
              "November", "December"]
    weekdays = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
    ampm = "ap" in fmt.lower()
    out, i = [], 0
    while i < len(fmt):
        ch = fmt[i]
        if ch == "'":
            j = fmt.find("'", i + 1)
            if j == i + 1:
                out.append("'")
                i += 2
                continue
            j = len(fmt) if j < 0 else j
            out.append(fmt[i + 1:j])
            i = j + 1
            continue
        n = 1
        while i + n < len(fmt) and fmt[i + n] == ch:
            n += 1
        h12 = hh % 12 or 12
        if ch == "d":
            n = min(n, 4)
            out.append([str(d), "%02d" % d, weekdays[wd][:3], weekdays[wd]][n - 1])
        elif ch == "M":
            n = min(n, 4)
            out.append([str(m), "%02d" % m, months[m - 1][:3], months[m - 1]][n - 1])
        elif ch == "y" and n >= 4:
            n = 4
            out.append("%04d" % y)
        elif ch == "y" and n >= 2:
            n = 2
            out.append("%02d" % (y % 100))
        elif ch in "hH":
            n = min(n, 2)
            v = h12 if ch == "h" and ampm else hh
            out.append(str(v) if n == 1 else "%02d" % v)
        elif ch == "m":
            n = min(n, 2)
            out.append(str(mi) if n == 1 else "%02d" % mi)
        elif ch == "s":
            n = min(n, 2)
            out.append(str(ss) if n == 1 else "%02d" % ss)
        elif ch == "z":
            n = 3 if n >= 3 else 1
            out.append("%03d" % ms if n == 3 else str(ms))
        elif ch in "aA" and i + 1 < len(fmt) and fmt[i + 1] in "pP":
            n = 2
            word = "AM" if hh < 12 else "PM"
            out.append(word if ch == "A" else word.lower())
        else:
            out.append(ch * n)
        i += n
    return "".join(out)


def _vm_of_num(v):
    return None if _vm_math.isnan(v) else float(v)


class _VmWholes(pd.Series):
    # Whole numbers with a gap, held as decimals as a column holds them, and their cells, which
    # a function reading them gets as the engine's do: 2, not 2.0. What pandas makes of it is a
    # plain column again.
    @property
    def _constructor(self):
        return pd.Series

    def _vm_whole_op(self, other, f, swap):
        # Whole numbers with whole numbers stay whole, wrapping at 64 bits as the engine's.
        if isinstance(other, (int, np.integer)) and not isinstance(other, (bool, np.bool_)):
            theirs = [int(other)] * len(self)
        elif type(other) is _VmWholes and other.index.equals(self.index):
            theirs = other._vm_ints
        elif _vm_is_col(other) and pd.api.types.is_integer_dtype(other.dtype) and other.index.equals(self.index):
            theirs = [int(v) for v in other.tolist()]
        else:
            return None
        out = [None if a is None or b is None else (f(b, a) if swap else f(a, b)) for a, b in zip(self._vm_ints, theirs)]
        return _vm_wholes([None if v is None else _vm_wrap(v) for v in out], self.index)

    def __add__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a + b, False)
        return pd.Series.__add__(self, other) if r is None else r

    def __radd__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a + b, True)
        return pd.Series.__radd__(self, other) if r is None else r

    def __sub__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a - b, False)
        return pd.Series.__sub__(self, other) if r is None else r

    def __rsub__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a - b, True)
        return pd.Series.__rsub__(self, other) if r is None else r

    def __mul__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a * b, False)
        return pd.Series.__mul__(self, other) if r is None else r

    def __rmul__(self, other):
        r = self._vm_whole_op(other, lambda a, b: a * b, True)
        return pd.Series.__rmul__(self, other) if r is None else r

    def __mod__(self, other):
        r = self._vm_whole_op(other, lambda a, b: None if b == 0 else a % b, False)
        return pd.Series.__mod__(self, other) if r is None else r

    def __rmod__(self, other):
        r = self._vm_whole_op(other, lambda a, b: None if b == 0 else a % b, True)
        return pd.Series.__rmod__(self, other) if r is None else r

    def __neg__(self):
        return _vm_wholes([None if a is None else _vm_wrap(-a) for a in self._vm_ints], self.index)


def _vm_wholes(out, index):
    s = _VmWholes([float("nan") if c is None else float(c) for c in out], index=index, dtype="float64")
    object.__setattr__(s, "_vm_ints", out)
    return s


def _vm_cells(x):
    # A column's cells; a function's whole numbers with a gap as whole numbers.
    ints = getattr(x, "_vm_ints", None) if type(x) is _VmWholes else None
    return list(ints) if ints is not None else [_vm_cell(v) for v in x.tolist()]


def _vm_collect(out, index):
    kinds = set(type(c) for c in out if c is not None)
    if str in kinds or (_VmDate in kinds and kinds & {int, float, bool}):
        return pd.Series([None if c is None else c if isinstance(c, str) else _vm_text(c) for c in out],
                         index=index, dtype=object)
    if _VmDate in kinds:
        ns = np.array([_VM_INT_MIN if c is None else c.ns for c in out], dtype="int64")
        return pd.Series(ns.view("datetime64[ns]"), index=index)
    if float in kinds or (int in kinds and (bool in kinds or any(
            type(c) is int and not _VM_INT_MIN <= c < 2 ** 63 for c in out))):
        # Whole numbers past the signed 64 bits are decimals, as the engine's.
        return pd.Series([float("nan") if c is None else float(c) for c in out], index=index, dtype="float64")
    if int in kinds:
        if any(c is None for c in out):
            return _vm_wholes(out, index)
        return pd.Series(out, index=index, dtype="int64")
    if bool in kinds:
        # Partitions type truth values alike whether or not theirs have a gap: a frame whose
        # partitions held bool and boolean would gather as object.
        if _VM_NULLABLE_TRUTH or any(c is None for c in out):
            return pd.Series(out, index=index, dtype="boolean")
        return pd.Series(out, index=index, dtype=bool)
    return pd.Series([float("nan")] * len(out), index=index, dtype="float64")


def _vm_cells_typed(s):
    # A column typed anew from its values, as a function's result is.
    return _vm_collect([_vm_cell(v) for v in s.tolist()], s.index)


def _vm_scalar_out(c):
    if isinstance(c, _VmDate):
        return pd.Timestamp(c.ns, unit="ns")
    return np.nan if c is None else c


def _vm_is_col(x):
    return hasattr(x, "dtype") and hasattr(x, "index")


def _vm_rows(df, args, f):
    # f(cells) on every row; one value when every argument is one value.
    cols = [a for a in args if _vm_is_col(a)]
    if not cols:
        return _vm_scalar_out(f([_vm_cell(a) for a in args]))
    index = cols[0].index
    n = len(index)
    lists = [_vm_cells(a) if _vm_is_col(a) else [_vm_cell(a)] * n for a in args]
    return _vm_collect([f(list(row)) for row in zip(*lists)] if lists else [], index)


def _vm_need_numeric(x, fn):
    k = _vm_kind(x)
    if k not in ("num", "int", "bool", "null"):
        raise ValueError("%s needs numbers, but was given %s" % (fn, {"text": "a text", "date": "a date"}[k]))
    return k


def _vm_num1(fn, f):
    def run(df, args):
        x = args[0]
        if _vm_need_numeric(x, fn) == "null":
            return np.nan

        def one(c):
            v = _vm_num(c[0], fn)
            if _vm_math.isnan(v):
                return None
            with np.errstate(all="ignore"):
                return _vm_of_num(float(f(np.float64(v))))
        return _vm_rows(df, [x], one)
    return run


def _vm_int1(fn, f):
    def one(c):
        if isinstance(c[0], int) and not isinstance(c[0], bool):
            return c[0]
        x = _vm_num(c[0], fn)
        if _vm_math.isnan(x) or _vm_math.isinf(x) or not -2.0 ** 63 <= f(x) < 2.0 ** 63:
            return _vm_of_num(x if _vm_math.isnan(x) or _vm_math.isinf(x) else float(f(x)))
        return int(f(x))
    return lambda df, args: _vm_rows(df, args, one)


def _vm_row(f):
    return lambda df, args: _vm_rows(df, args, f)


def _vm_is_u64(x):
    # An unsigned column or value (a function's), or a literal past the signed 64 bits.
    if _vm_is_col(x):
        return x.dtype == np.uint64
    return isinstance(x, np.unsignedinteger) or (type(x) is int and x >= 2 ** 63)


def _vm_as_array(x):
    # A value as numpy types it among arrays (a literal past 2^63 is unsigned); a column as is.
    return x.copy() if _vm_is_col(x) else np.array(x)


def _vm_array_out(r):
    return r if _vm_is_col(r) else r[()]


def _vm_signed_or_decimal(x):
    # An unsigned argument the exact road does not take, as the engine reads it: signed while
    # every value fits int64, decimals once one is past it.
    if not _vm_is_u64(x):
        return x
    if _vm_is_col(x):
        return x.astype("float64") if bool((x >= np.uint64(2 ** 63)).any()) else x.astype("int64")
    c = int(_vm_cell(x))
    return float(c) if c >= 2 ** 63 else c


def _vm_u64_or_rows(exact, f):
    # An unsigned column as pandas computes it, exact and typed as pandas types it, where
    # exact(args) gives it (None otherwise); the engine's cells otherwise.
    def run(df, args):
        if any(_vm_is_u64(a) for a in args):
            r = exact(args)
            if r is not None:
                return r
            args = [_vm_signed_or_decimal(a) for a in args]
        return _vm_rows(df, args, f)
    return run


def _vm_u64_round(args):
    if not _vm_is_u64(args[0]):
        return None
    if len(args) > 1 and (_vm_is_col(args[1]) or not isinstance(_vm_cell(args[1]), int) or _vm_cell(args[1]) < 0):
        # To tens and beyond through decimals, unsigned again while uint64 holds the results.
        return _vm_u64_rows(None, [args[0], _vm_signed_or_decimal(args[1])], 0, _vm_round, False)
    return _vm_array_out(_vm_as_array(args[0]))


def _vm_u64_mod(args):
    if not all(_vm_kind(a) in ("int", "bool") for a in args):
        return None
    a, b = args
    if not _vm_is_col(a) and not _vm_is_col(b):
        # Two values, with the engine's rules for columns: unsigned while neither is negative.
        x, y = _vm_cell(a), _vm_cell(b)
        if x is None or y in (None, 0):
            return np.nan
        return np.uint64(x % y) if x >= 0 and y >= 0 else float(x) % float(y) + 0.0
    r = a % b
    # Decimals where numpy promotes; the engine's remainders have no negative zero.
    return r + 0.0 if r.dtype == np.float64 else r


def _vm_u64_power(args):
    a, b = args
    if not _vm_is_u64(a) or _vm_is_col(b) or not isinstance(_vm_cell(b), int) or not 0 <= _vm_cell(b) < 64:
        return None
    # Unsigned powers wrap at 64 bits, as numpy's.
    with np.errstate(all="ignore"):
        return _vm_array_out(_vm_as_array(a) ** np.uint64(_vm_cell(b)))


def _vm_u64_mode(args, first):
    # numpy's common type of the values a function picks or combines among args[first:] when one
    # is unsigned, as the engine's: "u64" beside unsigned values, truth values and literals that
    # are not negative, "float" beside signed columns, negative values or decimals; None without
    # an unsigned one, or with texts or dates among them (each row's value decides).
    vals = args[first:]
    if not any(_vm_is_u64(a) for a in vals):
        return None
    mode = "u64"
    for a in vals:
        k = _vm_kind(a)
        if k in ("text", "date"):
            return None
        if k == "num" or (k == "int" and not _vm_is_u64(a) and (_vm_is_col(a) or _vm_cell(a) < 0)):
            mode = "float"
    return mode


class _VmU(int):
    # A cell of an unsigned argument, which a function that picks values keeps unsigned.
    __slots__ = ()


def _vm_u64_cells(x, n, cast):
    cells = _vm_cells(x) if _vm_is_col(x) else [_vm_cell(x)] * n
    return [None if c is None else cast(c) for c in cells]


def _vm_u64_rows(df, args, first, f, promote=True):
    # f(cells) on every row, the cells of args[first:] as numpy types them beside an unsigned
    # one (_vm_u64_mode) when promote, else as they are; a result whose whole numbers are all
    # unsigned is unsigned.
    mode = _vm_u64_mode(args, first) if promote else None
    cols = [a for a in args if _vm_is_col(a)]
    n = len(cols[0].index) if cols else 1
    lists = []
    for k, a in enumerate(args):
        if k < first:
            cast = None
        elif mode == "float":
            cast = float
        elif mode == "u64" or _vm_is_u64(a):
            cast = lambda c: _VmU(c & ((1 << 64) - 1))
        else:
            cast = None
        lists.append(_vm_u64_cells(a, n, cast) if cast else
                     (_vm_cells(a) if _vm_is_col(a) else [_vm_cell(a)] * n))
    out = [f(list(row)) for row in zip(*lists)]
    kinds = set(type(c) for c in out if c is not None)
    if _VmU in kinds and not kinds & {int, float, bool}:
        if str in kinds or _VmDate in kinds:
            out = [int(c) if type(c) is _VmU else c for c in out]
        elif not cols:
            return np.nan if out[0] is None else np.uint64(out[0])
        elif any(c is None for c in out):
            return _vm_wholes([None if c is None else int(c) for c in out], cols[0].index)
        else:
            return pd.Series(np.array([int(c) for c in out], dtype=np.uint64), index=cols[0].index)
    out = [int(c) if type(c) is _VmU else c for c in out]
    if not cols:
        return _vm_scalar_out(out[0])
    return _vm_collect(out, cols[0].index)


def _vm_abs(c):
    if isinstance(c[0], int) and not isinstance(c[0], bool):
        if c[0] == _VM_INT_MIN:
            return _vm_past_whole(2 ** 63, False)
        return c[0] if c[0] >= 2 ** 63 else abs(c[0])
    return _vm_of_num(abs(_vm_num(c[0], "ABS")))


def _vm_round(c):
    digits = 0
    if len(c) > 1:
        digits = _vm_int(c[1], "ROUND")
        if digits is None:
            return None
    is_int = isinstance(c[0], int) and not isinstance(c[0], bool)
    if is_int and digits >= 0:
        return c[0]
    x = _vm_num(c[0], "ROUND")
    if _vm_math.isnan(x):
        return None
    with np.errstate(all="ignore"):
        if digits < 0:
            scale = np.float64(10.0) ** np.float64(-digits)
            r = float(np.rint(np.float64(x) / scale) * scale)
        else:
            scale = np.float64(10.0) ** np.float64(digits)
            r = float(np.rint(np.float64(x) * scale) / scale)
    if is_int:
        if type(c[0]) is _VmU:
            return _VmU(int(r)) if 0 <= r < 2.0 ** 64 else _vm_past_whole(r, True)
        return int(r) if -2.0 ** 63 <= r < 2.0 ** 63 else _vm_past_whole(r, False)
    return _vm_of_num(r if _vm_math.isfinite(r) else x)


def _vm_power(c):
    a, b = c[0], c[1]
    if type(a) is int and type(b) is int and 0 <= b < 64:
        return _vm_wrap(a ** b)
    with np.errstate(all="ignore"):
        return _vm_of_num(float(np.power(np.float64(_vm_num(a, "POWER")), np.float64(_vm_num(b, "POWER")))))


def _vm_log(c):
    x = _vm_num(c[0], "LOG")
    if _vm_math.isnan(x) or x < 0:
        return None
    with np.errstate(all="ignore"):
        if len(c) == 1:
            return _vm_of_num(float(np.log(np.float64(x))))
        b = _vm_num(c[1], "LOG")
        if _vm_math.isnan(b) or b <= 0 or b == 1:
            return None
        return _vm_of_num(float(np.log(np.float64(x)) / np.log(np.float64(b))))


def _vm_mod(c):
    if type(c[0]) is int and type(c[1]) is int:
        if c[1] == 0:
            return None
        return c[0] % c[1]
    x, y = _vm_num(c[0], "MOD"), _vm_num(c[1], "MOD")
    if _vm_math.isnan(x) or _vm_math.isnan(y) or y == 0:
        return None
    with np.errstate(all="ignore"):
        r = float(np.fmod(np.float64(x), np.float64(y)))
    if r != 0 and ((r < 0) != (y < 0)):
        r += y
    return _vm_of_num(r)


def _vm_sign(c):
    x = _vm_num(c[0], "SIGN")
    if _vm_math.isnan(x):
        return None
    return 1 if x > 0 else (-1 if x < 0 else 0)


def _vm_quantile(v, q):
    if not v:
        return float("nan")
    pos = q * (len(v) - 1)
    lo = int(_vm_math.floor(pos))
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def _vm_aggregate(agg, v):
    n = len(v)
    if agg == "COUNT":
        return float(n)
    if agg == "SUM":
        s = 0.0
        for x in v:
            s += x
        return s
    if agg == "AVG":
        if not n:
            return float("nan")
        s = 0.0
        for x in v:
            s += x
        return s / n
    if agg in ("MIN", "MAX"):
        return (min(v) if agg == "MIN" else max(v)) if n else float("nan")
    if agg == "MEDIAN":
        return _vm_quantile(sorted(v), 0.5)
    if n < 2:
        return float("nan")
    mean = 0.0
    for x in v:
        mean += x
    mean /= n
    ss = 0.0
    for x in v:
        ss += (x - mean) * (x - mean)
    var = ss / (n - 1)
    return var if agg == "VAR" else _vm_math.sqrt(var)


def _vm_present_numbers(x, fn):
    if _vm_need_numeric(x, fn) == "null":
        return []
    cells = _vm_cells(x) if _vm_is_col(x) else [_vm_cell(x)]
    return [float(c) for c in cells if c is not None]


def _vm_stat(agg):
    def run(df, args):
        if len(args) == 1:
            x = args[0]
            cells = _vm_cells(x) if _vm_is_col(x) else [_vm_cell(x)]
            if agg == "COUNT":
                return sum(1 for c in cells if c is not None)
            v = _vm_present_numbers(x, agg)
            if _vm_kind(x) == "int" and agg == "SUM":
                present = [c for c in cells if c is not None]
                if present and _vm_is_u64(x):
                    # Unsigned values sum as unsigned, wrapping at 2^64, as the engine's.
                    return np.uint64(sum(present) & ((1 << 64) - 1))
                return _vm_wrap(sum(present))
            if _vm_kind(x) == "int" and agg in ("MIN", "MAX") and v:
                present = [c for c in cells if c is not None]
                r = min(present) if agg == "MIN" else max(present)
                return np.uint64(r) if _vm_is_u64(x) else r
            r = _vm_aggregate(agg, v)
            return np.nan if _vm_math.isnan(r) else r

        def one(c):
            v, all_int, isum, ints = [], True, 0, []
            for x in c:
                if agg == "COUNT":
                    if x is not None:
                        v.append(0)
                    continue
                f = _vm_num(x, agg)
                if not _vm_math.isnan(f):
                    v.append(f)
                    if type(x) is int:
                        isum += x
                        ints.append(x)
                    else:
                        all_int = False
            if agg == "COUNT":
                return len(v)
            if agg == "SUM" and all_int:
                return _vm_wrap(isum)
            if agg in ("MIN", "MAX") and all_int and ints:
                # Whole numbers keep their values, as np.minimum and np.maximum keep int64.
                return min(ints) if agg == "MIN" else max(ints)
            return _vm_of_num(_vm_aggregate(agg, v))

        def unsigned(c):
            # Unsigned values add, wrapping at 2^64, and compare exactly.
            present = [x for x in c if x is not None]
            if agg == "SUM":
                return _VmU(sum(present) & ((1 << 64) - 1))
            if not present:
                return None
            return _VmU(min(present) if agg == "MIN" else max(present))
        mode = _vm_u64_mode(args, 0) if agg in ("SUM", "MIN", "MAX") else None
        if mode is not None:
            return _vm_u64_rows(df, args, 0, unsigned if mode == "u64" else one)
        return _vm_rows(df, args, one)
    return run


def _vm_percentile(df, args):
    if _vm_is_col(args[1]):
        raise ValueError("PERCENTILE needs a fixed share such as 0.9")
    q = _vm_num(_vm_cell(args[1]), "PERCENTILE")
    if _vm_math.isnan(q) or q < 0 or q > 1:
        raise ValueError("PERCENTILE needs a share between 0 and 1")
    r = _vm_quantile(sorted(_vm_present_numbers(args[0], "PERCENTILE")), q)
    return np.nan if _vm_math.isnan(r) else r


def _vm_zscore(df, args):
    x = args[0]
    v = _vm_present_numbers(x, "ZSCORE")
    mean, sd = _vm_aggregate("AVG", v), _vm_aggregate("STD", v)
    if not _vm_is_col(x):
        c = _vm_cell(x)
        if c is None:
            return np.nan
        with np.errstate(all="ignore"):
            return float((np.float64(c) - mean) / np.float64(sd))
    with np.errstate(all="ignore"):
        return (x.astype("float64") - mean) / sd


def _vm_cumsum(df, args):
    x = args[0]
    k = _vm_need_numeric(x, "CUMSUM")
    if not _vm_is_col(x):
        return x
    if k == "int" and not x.isna().any():
        return x.cumsum() if _vm_is_u64(x) else x.astype("int64").cumsum()
    return x.astype("float64").cumsum()


def _vm_concat(c):
    return "".join(_vm_text(x) for x in c)


def _vm_left(c):
    if c[0] is None:
        return None
    n = _vm_int(c[1], "LEFT") if len(c) > 1 else 1
    return None if n is None else _vm_text(c[0])[:max(0, n)]


def _vm_right(c):
    if c[0] is None:
        return None
    n = _vm_int(c[1], "RIGHT") if len(c) > 1 else 1
    if n is None:
        return None
    s = _vm_text(c[0])
    return s[len(s) - min(len(s), max(0, n)):]


def _vm_mid(c):
    if c[0] is None:
        return None
    start, n = _vm_int(c[1], "MID"), _vm_int(c[2], "MID")
    if start is None or n is None:
        return None
    if start < 1:
        raise ValueError("MID counts characters from 1")
    s = _vm_text(c[0])
    return s[min(start - 1, len(s)):][:max(0, n)]


def _vm_len(c):
    return None if c[0] is None else len(_vm_text(c[0]))


def _vm_proper(s):
    out, start = [], True
    for k, ch in enumerate(s):
        if ch.isalpha():
            if not start and ch == "\u03a3":
                # A word's last sigma as lower() lowers it in its place: a cased letter before
                # it and none after it.
                final = s[:k + 1].lower().endswith("\u03c2") and ("A" + s[k:]).lower()[1] == "\u03c2"
                out.append("\u03c2" if final else "\u03c3")
            else:
                out.append(ch.upper() if start else ch.lower())
            start = False
        else:
            out.append(ch)
            start = not ch.isdecimal()  # the engine's digits: decimal ones, not superscripts
    return "".join(out)


# What the engine trims: Unicode's white space. Python's isspace() also takes the
# separators U+001C to U+001F, which are control characters, not blanks.
_VM_SPACES = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
             "\u2028\u2029\u202f\u205f\u3000"


def _vm_strip(s):
    return s.strip(_VM_SPACES)


def _vm_lstrip(s):
    return s.lstrip(_VM_SPACES)


def _vm_rstrip(s):
    return s.rstrip(_VM_SPACES)


def _vm_text1(f):
    return _vm_row(lambda c: None if c[0] is None else f(_vm_text(c[0])))


def _vm_substitute(c):
    if c[0] is None:
        return None
    old, s = _vm_text(c[1]), _vm_text(c[0])
    return s.replace(old, _vm_text(c[2])) if old else s


def _vm_replace(c):
    if c[0] is None:
        return None
    start, n = _vm_int(c[1], "REPLACE"), _vm_int(c[2], "REPLACE")
    if start is None or n is None:
        return None
    if start < 1 or n < 0:
        raise ValueError("REPLACE counts characters from 1")
    s = _vm_text(c[0])
    at = min(start - 1, len(s))
    return s[:at] + _vm_text(c[3]) + s[at + min(n, len(s) - at):]


def _vm_find(c):
    if c[0] is None or c[1] is None:
        return None
    return _vm_text(c[0]).find(_vm_text(c[1])) + 1


def _vm_rept(c):
    if c[0] is None:
        return None
    n = _vm_int(c[1], "REPT")
    if n is None:
        return None
    s = _vm_text(c[0])
    if n < 0 or float(n) * len(s) > 1e6:
        raise ValueError("REPT would make a text too long")
    return s * n


def _vm_split_part(c):
    if c[0] is None:
        return None
    part = _vm_int(c[2], "SPLIT_PART")
    if part is None:
        return None
    sep = _vm_text(c[1])
    if not sep:
        raise ValueError("SPLIT_PART needs a separator")
    parts = _vm_text(c[0]).split(sep)
    return parts[part - 1] if 1 <= part <= len(parts) else None


def _vm_text_fn(c):
    if c[0] is None:
        return None
    if len(c) > 1 and isinstance(c[0], _VmDate) and c[1] is not None:
        return _vm_qt_date_format(c[0].ns // 10 ** 6 * 10 ** 6, _vm_text(c[1]))
    return _vm_text(c[0])


_VM_INT_TEXT = _vm_re.compile(r"[+-]?[0-9]+\Z")
_VM_FLOAT_TEXT = _vm_re.compile(r"[+-]?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|inf|nan|infinity)\Z", _vm_re.I)


def _vm_value(c):
    x = c[0]
    if x is None:
        return None
    if isinstance(x, bool):
        return int(x)
    if isinstance(x, (int, float)):
        return x
    s = _vm_strip(_vm_text(x))
    if _VM_INT_TEXT.match(s) and -(2 ** 63) <= int(s) < 2 ** 64:
        # Not negative: unsigned until the whole result is known (_vm_value_of).
        return int(s) if int(s) < 0 else _VmU(int(s))
    if _VM_FLOAT_TEXT.match(s):
        v = float(s)
        # Past a double's range, or below its least value: infinity or zero, as float() reads it.
        if _vm_math.isinf(v) and "n" not in s.lower():
            getattr(_VM_TOLD, "decimals", []).append((s, True))
        elif v == 0 and _VM_NONZERO.match(s):
            getattr(_VM_TOLD, "decimals", []).append((s, False))
        return _vm_of_num(v)
    return None


_VM_NONZERO = _vm_re.compile(r"[+-]?0*\.?0*[1-9]")


def _vm_value_of(df, args):
    # Texts of whole numbers as pandas' to_numeric reads them, and the engine: signed while every
    # one fits int64, unsigned when one is past it and none is negative, decimals beside a
    # negative one.
    _VM_TOLD.decimals = seen = []
    try:
        r = _vm_u64_rows(df, args, 0, _vm_value, False)
    finally:
        _VM_TOLD.decimals = []
    if seen:
        past, under = sum(1 for _, p in seen if p), sum(1 for _, p in seen if not p)
        texts = lambda k: "1 text" if k == 1 else "%d texts" % k
        parts = ([texts(past) + " past float64's range read as inf or -inf"] if past else []) + \
                ([texts(under) + " of a value below float64's least read as 0.0"] if under else [])
        _vm_tell_value("VALUE: %s, as Python's float() reads them, where no float64 holds the value (the first: '%s')"
                 % (" and ".join(parts), seen[0][0]))
    if _vm_kind(args[0]) != "text":
        return r
    if _vm_is_col(r) and r.dtype == np.float64 and _vm_is_col(args[0]):
        # Among decimals a text "-0" is -0.0, as to_numeric reads it.
        signed = args[0].map(lambda t: isinstance(t, str) and _vm_strip(t).startswith("-"))
        r = r.mask((r == 0) & signed.astype(bool), -0.0)
    if isinstance(r, np.uint64):
        return int(r) if r < 2 ** 63 else r
    if _vm_is_col(r) and r.dtype == np.uint64 and not (r.to_numpy() >= np.uint64(2 ** 63)).any():
        return r.astype(np.int64)
    return r


def _vm_text_test(which):
    def one(c):
        if c[0] is None or c[1] is None:
            return False
        s, p = _vm_text(c[0]), _vm_text(c[1])
        return s.startswith(p) if which == 0 else s.endswith(p) if which == 1 else p in s
    return _vm_row(one)


def _vm_make_date(c):
    y, m, d = _vm_int(c[0], "DATE"), _vm_int(c[1], "DATE"), _vm_int(c[2], "DATE")
    if y is None or m is None or d is None:
        return None
    if not _vm_valid_date(y, m, d):
        return _vm_past_date() if 1 <= m <= 12 and 1 <= d <= 31 and not 1678 <= y <= 2261 else None
    return _VmDate(_vm_days_from_civil(y, m, d) * _VM_NS_DAY)


def _vm_datetime(c):
    ns = _vm_date(c[0], "DATETIME")
    return None if ns is None else _VmDate(ns)


def _vm_date_part(fn, f):
    def one(c):
        ns = _vm_date(c[0], fn)
        return None if ns is None else f(_vm_civil(ns))
    return _vm_row(one)


def _vm_weeknum(cv):
    days = cv[6]
    thursday = days - (days + 3) % 7 + 3
    ty = _vm_civil_from_days(thursday)[0]
    return (thursday - _vm_days_from_civil(ty, 1, 1)) // 7 + 1


def _vm_unit_ns(unit, fn):
    u = _vm_strip(unit).lower()
    if not u or u.startswith("day") or u == "d":
        return _VM_NS_DAY
    if u.startswith("hour") or u == "h":
        return 3600 * 10 ** 9
    if u.startswith("minute") or u == "min":
        return 60 * 10 ** 9
    if u.startswith("second") or u in ("s", "sec"):
        return 10 ** 9
    if u.startswith("week") or u == "w":
        return 7 * _VM_NS_DAY
    raise ValueError("%s: unknown unit '%s' (use days, hours, minutes, seconds or weeks)" % (fn, unit))


def _vm_datediff(c):
    unit = _vm_unit_ns(_vm_text(c[2]) if len(c) > 2 else "", "DATEDIFF")
    a, b = _vm_date(c[0], "DATEDIFF"), _vm_date(c[1], "DATEDIFF")
    if a is None or b is None:
        return None
    return _vm_of_num((float(b) - float(a)) / float(unit))


def _vm_add_months(ns, months):
    day = ns // _VM_NS_DAY
    in_day = ns - day * _VM_NS_DAY
    y, m, d = _vm_civil_from_days(day)
    total = y * 12 + (m - 1) + months
    ny = total // 12
    nm = total - ny * 12 + 1
    nd = d
    while nd > 28 and not _vm_valid_date(ny, nm, nd):
        nd -= 1
    if not _vm_valid_date(ny, nm, nd):
        return None
    return _vm_days_from_civil(ny, nm, nd) * _VM_NS_DAY + in_day


def _vm_dateadd(c):
    unit = _vm_strip(_vm_text(c[2])).lower() if len(c) > 2 else ""
    d, n = _vm_date(c[0], "DATEADD"), _vm_int(c[1], "DATEADD")
    if unit.startswith("month") or unit.startswith("year"):
        if d is None or n is None:
            return None
        moved = None if n > 120000 or n < -120000 else _vm_add_months(d, n * 12 if unit.startswith("year") else n)
        return _vm_past_date() if moved is None else _VmDate(moved)
    u = _vm_unit_ns(unit, "DATEADD")
    if d is None or n is None:
        return None
    moved = d + n * u
    if not (-(2 ** 63) < moved < 2 ** 63) or not (-(2 ** 63) <= n * u < 2 ** 63):
        return _vm_past_date()
    return _VmDate(moved)


def _vm_now_ns():
    # The local wall-clock time to the millisecond, as a date without a time zone.
    import datetime
    import time
    ms = time.time_ns() // 10 ** 6
    offset = datetime.datetime.fromtimestamp(ms / 1000).astimezone().utcoffset()
    return (ms + int(offset.total_seconds()) * 1000) * 10 ** 6


def _vm_if_fn(c):
    cond = _vm_truth(c[0], "IF")
    if cond < 0:
        return None
    return c[1] if cond else (c[2] if len(c) > 2 else None)


def _vm_and(c):
    r = 1
    for x in c:
        v = _vm_truth(x, "AND")
        r = 0 if (r == 0 or v == 0) else min(r, v)
    return _vm_truth_cell(r)


def _vm_or(c):
    r = 0
    for x in c:
        v = _vm_truth(x, "OR")
        r = 1 if (r == 1 or v == 1) else min(r, v)
    return _vm_truth_cell(r)


def _vm_xor(c):
    x, y = _vm_truth(c[0], "XOR"), _vm_truth(c[1], "XOR")
    return None if x < 0 or y < 0 else x != y


def _vm_not_fn(c):
    x = _vm_truth(c[0], "NOT")
    return None if x < 0 else not x


def _vm_compare(a, b, fn):
    num = (bool, int, float)
    if type(a) is int and type(b) is int:
        return -1 if a < b else (1 if a > b else 0)  # exactly, as the engine's whole numbers
    if isinstance(a, num) and isinstance(b, num):
        x, y = float(a), float(b)
        return -1 if x < y else (1 if x > y else 0)
    if isinstance(a, str) and isinstance(b, str):
        x, y = a.encode("utf-16-be"), b.encode("utf-16-be")
        return -1 if x < y else (1 if x > y else 0)
    if isinstance(a, _VmDate) or isinstance(b, _VmDate):
        x, y = _vm_date(a, fn), _vm_date(b, fn)
        if x is not None and y is not None:
            return -1 if x < y else (1 if x > y else 0)
    raise ValueError("%s cannot compare these values" % fn)


def _vm_equal(a, b):
    if a is None or b is None:
        return a is None and b is None
    num = (bool, int, float)
    if isinstance(a, num) and isinstance(b, num):
        if type(a) is int and type(b) is int:
            return a == b
        return float(a) == float(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, _VmDate):
        return a.ns == b.ns
    return a == b


def _vm_between(c):
    if c[0] is None or c[1] is None or c[2] is None:
        return False
    return _vm_compare(c[0], c[1], "BETWEEN") >= 0 and _vm_compare(c[0], c[2], "BETWEEN") <= 0


def _vm_coalesce(c):
    for x in c:
        if x is not None:
            return x
    return None


_VM_FNS = {
    "ABS": _vm_telling_past("ABS", _vm_u64_or_rows(lambda a: _vm_array_out(_vm_as_array(a[0])), _vm_abs)),
    "ROUND": _vm_telling_past("ROUND", _vm_u64_or_rows(_vm_u64_round, _vm_round)),
    "FLOOR": _vm_int1("FLOOR", _vm_math.floor),
    "CEIL": _vm_int1("CEIL", _vm_math.ceil),
    "TRUNC": _vm_int1("TRUNC", _vm_math.trunc),
    "INT": _vm_int1("INT", _vm_math.floor),
    "POWER": _vm_u64_or_rows(_vm_u64_power, _vm_power),
    "SQRT": _vm_num1("SQRT", lambda x: np.nan if x < 0 else np.sqrt(x)),
    "LOG": _vm_row(_vm_log),
    "LN": _vm_num1("LN", lambda x: np.nan if x < 0 else np.log(x)),
    "LOG10": _vm_num1("LOG10", lambda x: np.nan if x < 0 else np.log10(x)),
    "EXP": _vm_num1("EXP", np.exp),
    "MOD": _vm_u64_or_rows(_vm_u64_mod, _vm_mod),
    "SIGN": _vm_u64_or_rows(lambda a: _vm_array_out(np.sign(_vm_as_array(a[0]))), _vm_sign),
    "PI": lambda df, args: float(np.pi),
    "SIN": _vm_num1("SIN", np.sin),
    "COS": _vm_num1("COS", np.cos),
    "TAN": _vm_num1("TAN", np.tan),
    "DEGREES": _vm_num1("DEGREES", lambda x: x * 180.0 / np.pi),
    "RADIANS": _vm_num1("RADIANS", lambda x: x * np.pi / 180.0),
    "SUM": _vm_stat("SUM"),
    "AVG": _vm_stat("AVG"),
    "MIN": _vm_stat("MIN"),
    "MAX": _vm_stat("MAX"),
    "COUNT": _vm_stat("COUNT"),
    "MEDIAN": _vm_stat("MEDIAN"),
    "STD": _vm_stat("STD"),
    "VAR": _vm_stat("VAR"),
    "PERCENTILE": _vm_percentile,
    "ZSCORE": _vm_zscore,
    "CUMSUM": _vm_cumsum,
    "CONCAT": _vm_row(_vm_concat),
    "LEFT": _vm_row(_vm_left),
    "RIGHT": _vm_row(_vm_right),
    "MID": _vm_row(_vm_mid),
    "LEN": _vm_row(_vm_len),
    "UPPER": _vm_text1(str.upper),
    "LOWER": _vm_text1(str.lower),
    "PROPER": _vm_text1(_vm_proper),
    "TRIM": _vm_text1(_vm_strip),
    "LTRIM": _vm_text1(_vm_lstrip),
    "RTRIM": _vm_text1(_vm_rstrip),
    "SUBSTITUTE": _vm_row(_vm_substitute),
    "REPLACE": _vm_row(_vm_replace),
    "FIND": _vm_row(_vm_find),
    "REPT": _vm_row(_vm_rept),
    "SPLIT_PART": _vm_row(_vm_split_part),
    "TEXT": _vm_row(_vm_text_fn),
    "VALUE": _vm_value_of,
    "STARTSWITH": _vm_text_test(0),
    "ENDSWITH": _vm_text_test(1),
    "CONTAINS": _vm_text_test(2),
    "DATE": _vm_telling_dates("DATE", _vm_row(_vm_make_date)),
    "DATETIME": _vm_row(_vm_datetime),
    "YEAR": _vm_date_part("YEAR", lambda cv: cv[0]),
    "MONTH": _vm_date_part("MONTH", lambda cv: cv[1]),
    "DAY": _vm_date_part("DAY", lambda cv: cv[2]),
    "HOUR": _vm_date_part("HOUR", lambda cv: cv[3]),
    "MINUTE": _vm_date_part("MINUTE", lambda cv: cv[4]),
    "SECOND": _vm_date_part("SECOND", lambda cv: cv[5]),
    "WEEKDAY": _vm_date_part("WEEKDAY", lambda cv: (cv[6] + 3) % 7),
    "WEEKNUM": _vm_date_part("WEEKNUM", _vm_weeknum),
    "QUARTER": _vm_date_part("QUARTER", lambda cv: (cv[1] - 1) // 3 + 1),
    "DAYOFYEAR": _vm_date_part("DAYOFYEAR", lambda cv: cv[6] - _vm_days_from_civil(cv[0], 1, 1) + 1),
    "DATEDIFF": _vm_row(_vm_datediff),
    "DATEADD": _vm_telling_dates("DATEADD", _vm_row(_vm_dateadd)),
    "NOW": lambda df, args: pd.Timestamp(_vm_now_ns(), unit="ns"),
    "TODAY": lambda df, args: pd.Timestamp(_vm_now_ns() // _VM_NS_DAY * _VM_NS_DAY, unit="ns"),
    "IF": lambda df, args: _vm_u64_rows(df, args, 1, _vm_if_fn),
    "AND": _vm_row(_vm_and),
    "OR": _vm_row(_vm_or),
    "XOR": _vm_row(_vm_xor),
    "NOT": _vm_row(_vm_not_fn),
    "ISBLANK": _vm_row(lambda c: c[0] is None),
    "ISNUMBER": _vm_row(lambda c: type(c[0]) in (int, float)),
    "ISTEXT": _vm_row(lambda c: isinstance(c[0], str)),
    "COALESCE": lambda df, args: _vm_u64_rows(df, args, 0, _vm_coalesce, False),
    "IFBLANK": lambda df, args: _vm_u64_rows(df, args, 0, lambda c: c[1] if c[0] is None else c[0], False),
    "BETWEEN": _vm_row(_vm_between),
    "ISIN": _vm_row(lambda c: any(_vm_equal(c[0], x) for x in c[1:])),
}


def _vm_fn(df, name, *args):
    """A catalogue function of the worksheet's formulas and filters, with the step engine's values."""
    return _VM_FNS[name](df, list(args))
)PY";

} // namespace velmora::worker::codefns
