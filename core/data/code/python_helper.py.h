/*
 * Runs user code on the thread that holds its run and turns pandas columns into tagged tuples and
 * back. begin files a record under the calling thread's id, the replaced streams and the warning
 * hook look it up there, and end removes it and returns the text, so all three must happen on one
 * thread. For a frame step, make_frame builds the input, run_df_function calls the code, and
 * frame_parts splits the result. Columns that columns_read leaves out can cross as placeholder
 * cells, which frame_parts recognises by object id, so the sent list must stay alive until then.
 */
#pragma once

// The Python side of the embedded runtime, run once when the interpreter starts: per-thread
// capture of printed output, warnings of a run counted as errors, error reports, and the
// column forms exchanged with C++ (numpy buffers, object arrays of str).

namespace velmoracore::pyhelper {

// A raw literal, so the regex backslashes reach Python as written; the text must never contain the
// closing delimiter. Running it replaces sys.stdout, sys.stderr and warnings.showwarning, so a
// second run in one interpreter would wrap the first captures and start with an empty _runs. A
// part's first item picks its branch in _array, which raises ValueError for an unknown kind. A
// nullable Int64 column holding 1 and a missing value leaves column_part as 'num' with values 1, 0
// and mask False, True; _array rebuilds an IntegerArray from them. From columns_read, None means
// any column may be reached, an empty list none.
inline constexpr const char *SOURCE = R"PY(
import ast
import builtins
import sys
import threading
import traceback
import warnings

import numpy as np
import pandas as pd
from pandas._libs import lib as _lib
from pandas._libs.lib import is_string_array as _is_string_array


class VelmoraStop(BaseException):
    """Raised in a run's thread when the user stops it."""


class VelmoraTimeLimit(BaseException):
    """Raised in a run's thread when a test run passes its time limit."""


class VelmoraRefusal(Exception):
    """A result the engine cannot take; the message is for the user."""


_runs = {}


class _Capture:
    # Writes of a thread inside a run go to that run; others to the stream it replaced.
    def __init__(self, real):
        self._real = real

    def write(self, s):
        r = _runs.get(threading.get_ident())
        if r is None:
            return self._real.write(s) if self._real is not None else len(s)
        s = str(s)
        r['out'].append(s)
        return len(s)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if threading.get_ident() not in _runs and self._real is not None:
            self._real.flush()

    def isatty(self):
        return False

    def readable(self):
        return False

    def writable(self):
        return True

    @property
    def encoding(self):
        return 'utf-8'

    @property
    def errors(self):
        return 'replace'


sys.stdout = _Capture(sys.stdout)
sys.stderr = _Capture(sys.stderr)

_orig_showwarning = warnings.showwarning


def _showwarning(message, category, filename, lineno, file=None, line=None):
    r = _runs.get(threading.get_ident())
    if r is not None and r['warnings_as_errors']:
        if isinstance(message, Warning):
            raise message
        raise category(message)
    _orig_showwarning(message, category, filename, lineno, file, line)


warnings.showwarning = _showwarning


def begin(warnings_as_errors):
    _runs[threading.get_ident()] = {'out': [], 'warnings_as_errors': bool(warnings_as_errors)}


def end():
    r = _runs.pop(threading.get_ident(), None)
    return ''.join(r['out']) if r else ''


def error_report(e, tb, filename):
    # (type name, message, line in the user's code or 0, traceback text, kind)
    if tb is None:
        tb = e.__traceback__
    kind = 'error'
    if isinstance(e, VelmoraStop):
        kind = 'stop'
    elif isinstance(e, VelmoraTimeLimit):
        kind = 'time'
    elif isinstance(e, VelmoraRefusal):
        kind = 'refusal'
    line = 0
    if isinstance(e, SyntaxError) and (e.filename or '').startswith(filename):
        line = e.lineno or 0
        msg = e.msg
    else:
        msg = str(e)
        for fr in traceback.extract_tb(tb):
            if fr.filename.startswith(filename):
                line = fr.lineno or 0
    text = ''.join(traceback.format_exception(type(e), e, tb))
    return (type(e).__name__, msg, line, text, kind)


def function_names(code, filename):
    tree = ast.parse(code, filename)
    return [n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]


def compile_source(code, filename):
    compile(code, filename, 'exec', dont_inherit=True)


def describe_functions(code, filename):
    tree = ast.parse(code, filename)
    out = []
    for n in tree.body:
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            a = n.args
            names = [x.arg for x in a.posonlyargs + a.args + a.kwonlyargs]
            out.append((n.name, ast.get_docstring(n) or '', names))
    return out


def namespace():
    return {'__name__': '__velmora__', '__builtins__': builtins, 'pd': pd, 'np': np}


def exec_text(code):
    exec(compile(code, '<code>', 'exec', dont_inherit=True), namespace())


def _literal(node):
    # Literals, plus float('nan') / float('inf') / float('-inf'), which have no literal form.
    if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == 'float'
            and len(node.args) == 1 and not node.keywords and isinstance(node.args[0], ast.Constant)
            and node.args[0].value in ('nan', 'inf', '-inf')):
        return float(node.args[0].value)
    if isinstance(node, ast.List):
        return [_literal(e) for e in node.elts]
    return ast.literal_eval(node)


def literal_params(params_source):
    params = {}
    if params_source:
        tree = ast.parse(params_source, '<parameters>')
        for node in tree.body:
            if not (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)):
                raise VelmoraRefusal('A parameter line is not an assignment of a value')
            params[node.targets[0].id] = _literal(node.value)
    return params


def run_df_function(code, filename, method_name, params_source, df, want_repr):
    ns = namespace()
    exec(compile(code, filename, 'exec', dont_inherit=True), ns)
    if not method_name:
        names = [n for n in function_names(code, filename) if not n.startswith('_')]
        if not names:
            raise VelmoraRefusal('The code defines no function to call: define a function that takes df and returns a data frame')
        method_name = names[-1]
    fn = ns.get(method_name)
    if not callable(fn):
        raise VelmoraRefusal('The code does not define the function %s' % method_name)
    res = fn(df, **literal_params(params_source))
    if not isinstance(res, pd.DataFrame):
        raise VelmoraRefusal('The function %s returned %s, not a data frame' % (method_name, type(res).__name__))
    return res, (repr(res) if want_repr else None)


# --- which columns a custom code step reads

# Names through which code could reach its frame without naming it.
_REACHING_NAMES = frozenset((
    'eval', 'exec', 'compile', 'locals', 'vars', 'globals', '__import__', '_getframe', 'currentframe',
    'f_locals', 'f_back', 'tb_frame', 'gi_frame', 'cr_frame', 'get_referrers', 'get_objects', 'settrace',
    'setprofile', 'stack', 'trace', 'setattr', 'delattr', '__setattr__', '__delattr__', '__dict__',
    '__globals__', '__closure__', '__code__', '__builtins__'))


def _const_names(node):
    # The column names of df['a'] or df[['a', 'b']]; None for any other key.
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return [node.value]
    if isinstance(node, (ast.List, ast.Tuple)) and node.elts and all(
            isinstance(e, ast.Constant) and isinstance(e.value, str) for e in node.elts):
        return [e.value for e in node.elts]
    return None


def columns_read(code, filename, method_name):
    """The names of the columns the step's function can reach, or None when it may reach any.

    Reached only through df['name'] and df[['a', 'b']] (read, assigned or deleted), len(df) and
    `return df`, with df never rebound: then every other column is neither read nor changed,
    and crosses as a placeholder that the way back swaps for the engine's own column. Any other
    use of the frame, or any doubt, gives None (every column crosses).
    """
    try:
        tree = ast.parse(code, filename)
    except SyntaxError:
        return None
    if not method_name:
        names = [n for n in function_names(code, filename) if not n.startswith('_')]
        if not names:
            return None
        method_name = names[-1]
    fn = None
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and (node.id in _REACHING_NAMES or
                                           (node.id in (method_name, 'len') and not isinstance(node.ctx, ast.Load))):
            return None
        if isinstance(node, ast.Attribute) and (node.attr in _REACHING_NAMES or not isinstance(node.ctx, ast.Load)):
            return None  # also no attribute set: a patched pandas could read any column
        if isinstance(node, ast.alias) and (node.asname or node.name).split('.')[0] in (method_name, 'len'):
            return None
        if isinstance(node, (ast.Global, ast.Nonlocal)) and (method_name in node.names or 'len' in node.names):
            return None
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node.name in (method_name, 'len'):
            if fn is not None or not isinstance(node, ast.FunctionDef) or node.name != method_name:
                return None
            fn = node
    if fn is None or fn not in tree.body or fn.decorator_list:
        return None
    params = fn.args.posonlyargs + fn.args.args
    if not params:
        return None
    frame = params[0].arg
    parents = {}
    for node in ast.walk(fn):
        for child in ast.iter_child_nodes(node):
            parents[child] = node
    nested = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)

    def in_own_scope(node):
        up = parents.get(node)
        while up is not None and up is not fn:
            if isinstance(up, nested):
                return False
            up = parents.get(up)
        return up is fn

    read = []
    for node in ast.walk(fn):
        if isinstance(node, ast.arg) and node.arg == frame and node is not params[0]:
            return None
        if isinstance(node, (ast.Global, ast.Nonlocal)) and frame in node.names:
            return None
        if node is not fn and getattr(node, 'name', None) == frame:
            return None  # a def, class, except ... as or match capture of that name
        if isinstance(node, ast.alias) and (node.asname or node.name).split('.')[0] == frame:
            return None
        if not (isinstance(node, ast.Name) and node.id == frame):
            continue
        if not isinstance(node.ctx, ast.Load):
            return None
        up = parents.get(node)
        if isinstance(up, ast.Subscript) and up.value is node:
            cols = _const_names(up.slice)
            if cols is None:
                return None
            read.extend(cols)
        elif isinstance(up, ast.Return) and in_own_scope(up):
            pass
        elif (isinstance(up, ast.Call) and isinstance(up.func, ast.Name) and up.func.id == 'len'
              and up.args == [node] and not up.keywords):
            pass
        else:
            return None
    return read


class _Unread:
    """The cells of a column the code never reaches (see columns_read)."""
    __slots__ = ('col',)

    def __init__(self, col):
        self.col = col


def _unread_column(col, rows, sent):
    # One placeholder object in every cell (no memory per row); sent keeps it for the way back.
    cell = _Unread(col)
    sent.append(cell)
    return np.broadcast_to(np.array([cell], dtype=object), (rows,))


def _unread_index(values, sent):
    # The engine's column of a placeholder that came back unchanged, else None. Known by the
    # object in its cells (sent: the ids of those make_frame made, still alive), which pandas
    # copies by reference; the array's layout it does not keep (one row, a consolidated block).
    if not sent or not (isinstance(values, np.ndarray) and values.dtype == object and values.ndim == 1
                        and len(values)):
        return None
    cell = values[0]
    if type(cell) is not _Unread or id(cell) not in sent:
        return None
    if values.strides != (0,) and any(v is not cell for v in values):
        return None
    return cell.col


# --- columns from C++ to pandas

def _array(part):
    kind = part[0]
    if kind == 'num':
        arr, mask = part[1], part[2]
        if mask is None:
            return arr
        if arr.dtype.kind in 'iu':
            return pd.arrays.IntegerArray(arr, mask)
        if arr.dtype.kind == 'b':
            return pd.arrays.BooleanArray(arr, mask)
        arr[mask] = np.nan
        return arr
    if kind == 'dt':
        arr = part[1].view('M8[ns]')
        if part[2]:
            return pd.DatetimeIndex(arr).tz_localize('UTC').tz_convert(zone_of(part[2])).array
        return arr
    if kind == 'td':
        return part[1].view('m8[ns]')
    if kind == 'text':
        return part[1]
    if kind == 'cat':
        return pd.Categorical.from_codes(part[1], categories=pd.Index(part[2], dtype=object))
    raise ValueError(kind)


def make_frame(names, parts, index_part, rows, sent=None):
    index = pd.RangeIndex(rows) if index_part is None else pd.Index(_array(index_part))
    data = {n: (_unread_column(p[1], rows, sent) if p[0] == 'unread' else _array(p)) for n, p in zip(names, parts)}
    return pd.DataFrame(data, index=index, columns=pd.Index(names, dtype=object), copy=False)


def make_series(part):
    return pd.Series(_array(part), copy=False)


def view_array(holder, name):
    # Read-only: the worksheet's own values.
    return np.frombuffer(holder, dtype=name)


def empty_array(n, name):
    return np.empty(n, dtype=name)


def empty_objects(n):
    return np.empty(n, dtype=object)


# --- columns from pandas to C++

def _is_text(values):
    return pd.api.types.infer_dtype(values, skipna=True) in ('string', 'empty')


def _text_part(s):
    # The column's own array where nothing needs changing (the engine may find it unchanged).
    values = s.to_numpy(dtype=object)
    if _is_string_array(values, skipna=False):
        return ('text', values), False  # only text, nothing missing: the common case, one C pass
    missing = pd.isna(values)
    if not _is_text(values):
        out = np.empty(len(values), dtype=object)
        for i, v in enumerate(values):
            out[i] = None if missing[i] else (v if isinstance(v, str) else str(v))
        return ('text', out), True
    if missing.any() and not np.equal(values[missing], None).all():
        values = values.copy()
        values[missing] = None
    return ('text', values), False


def zone_of(name):
    # The zone of a name the engine holds, those str() gave pandas' zones in columns kept
    # before (pytz.FixedOffset(330), tzoffset(None, 19800), tzutc(), tzfile(...)) included.
    import re
    m = re.fullmatch(r'pytz\.FixedOffset\((-?\d+)\)|tzoffset\(.*, *(-?\d+)\)', name)
    if m:
        import datetime
        seconds = int(m.group(1)) * 60 if m.group(1) is not None else int(m.group(2))
        return datetime.timezone(datetime.timedelta(seconds=seconds))
    if name == 'tzutc()':
        return 'UTC'
    m = re.fullmatch(r"tzfile\('.*zoneinfo/([^']+)'\)", name)
    return m.group(1) if m else name


def zone_name(tz):
    # A zone by a name pandas and the engine both know: a fixed offset as UTC+05:30 and a
    # dateutil zone file by its zone, where str() gives pytz.FixedOffset(330), tzoffset(None,
    # 19800), tzutc() or tzfile('/usr/share/zoneinfo/Europe/Paris'), which neither reads back.
    name = str(tz)
    if '(' not in name or type(tz).__name__ == 'tzlocal':
        return name
    at = name.find('zoneinfo/')
    if name.startswith('tzfile(') and at >= 0:
        return name[at + len('zoneinfo/'):].rstrip("')")
    try:
        offset = tz.utcoffset(None)
    except Exception:
        offset = None
    if offset is None:
        return name
    seconds = int(offset.total_seconds())
    if seconds == 0:
        return 'UTC'
    if seconds % 60:
        return name
    a = abs(seconds) // 60
    return 'UTC%s%02d:%02d' % ('-' if seconds < 0 else '+', a // 60, a % 60)


def column_part(s):
    # (part, note or None)
    dt = s.dtype
    if isinstance(dt, pd.CategoricalDtype):
        cats = dt.categories
        if _is_text(cats):
            return ('cat', s.cat.codes.to_numpy(dtype=np.int32), [str(c) for c in cats]), None
        part, _ = _text_part(s.astype(object))
        return part, 'category of %s values as text' % cats.dtype
    if isinstance(dt, pd.DatetimeTZDtype):
        if dt.unit != 'ns':
            s = s.dt.as_unit('ns') if hasattr(s.dt, 'as_unit') else s
        return ('dt', np.ascontiguousarray(s.array.asi8), zone_name(dt.tz)), None
    if isinstance(dt, np.dtype):
        k = dt.kind
        if k == 'M':
            return ('dt', np.ascontiguousarray(s.to_numpy().astype('M8[ns]', copy=False).view('i8')), ''), None
        if k == 'm':
            return ('td', np.ascontiguousarray(s.to_numpy().astype('m8[ns]', copy=False).view('i8'))), None
        if k in 'iu' or k == 'b':
            return ('num', np.ascontiguousarray(s.to_numpy()), None, dt.name), None
        if k == 'f':
            if dt.itemsize == 2:
                return ('num', np.ascontiguousarray(s.to_numpy(dtype=np.float32)), None, 'float32'), 'float16 as float32'
            if dt.itemsize > 8:
                return ('num', np.ascontiguousarray(s.to_numpy(dtype=np.float64)), None, 'float64'), '%s as float64' % dt.name
            return ('num', np.ascontiguousarray(s.to_numpy()), None, dt.name), None
        if k == 'c':
            part, _ = _text_part(s.astype(object))
            return part, '%s values as text' % dt.name
        if k == 'O':
            part, conv = _text_part(s)
            return part, ('values other than text as text' if conv else None)
        part, _ = _text_part(s.astype(object))
        return part, '%s values as text' % dt.name
    if isinstance(dt, pd.StringDtype):
        part, _ = _text_part(s)
        return part, None
    np_dt = getattr(dt, 'numpy_dtype', None)
    if np_dt is not None and np_dt.kind in 'iufb':
        mask = s.isna().to_numpy()
        if np_dt.kind == 'f':
            if np_dt.itemsize == 2:
                np_dt = np.dtype(np.float32)
            arr = s.to_numpy(dtype=np_dt, na_value=np.nan)
            return ('num', np.ascontiguousarray(arr), None, np_dt.name), None
        fill = False if np_dt.kind == 'b' else 0
        arr = s.to_numpy(dtype=np_dt, na_value=fill)
        return ('num', np.ascontiguousarray(arr), mask if mask.any() else None, np_dt.name), None
    part, _ = _text_part(s.astype(object))
    return part, '%s values as text' % dt


def frame_parts(df, sent=None):
    names = [c if isinstance(c, str) else str(c) for c in df.columns]
    seen = set()
    for n in names:
        if n in seen:
            raise VelmoraRefusal("The result has two columns named '%s': give each column its own name" % n)
        seen.add(n)
    parts = []
    notes = []
    sent = {id(c) for c in sent} if sent else None
    for i, n in enumerate(names):
        s = df.iloc[:, i]
        unread = _unread_index(s._values, sent)
        if unread is not None:
            parts.append(('keep', unread))
            continue
        part, note = column_part(s)
        parts.append(part)
        if note:
            notes.append('%s: %s' % (n, note))
    idx = df.index
    index_part = None
    if not (isinstance(idx, pd.RangeIndex) and idx.start == 0 and idx.step == 1):
        index_part, note = column_part(pd.Series(idx.to_flat_index() if isinstance(idx, pd.MultiIndex) else idx))
        if note or isinstance(idx, pd.MultiIndex):
            notes.append('row labels: %s' % (note or 'several levels as text'))
    return names, parts, index_part, notes, len(df)


def series_part(r, rows):
    if isinstance(r, pd.DataFrame):
        raise VelmoraRefusal('The function returned a table, not one value a row')
    s = r if isinstance(r, pd.Series) else pd.Series(r)
    if len(s) != rows:
        raise VelmoraRefusal('The function returned %d values for %d rows' % (len(s), rows))
    idx = s.index
    if not (isinstance(idx, pd.RangeIndex) and idx.start == 0 and idx.step == 1):
        # Only the values in their order count (reset_index copies them: done only when needed).
        s = s.reset_index(drop=True)
    return column_part(s)


def udf_test(udf_code, test_code, udf_err):
    # A fresh namespace: nothing of an earlier run, and nothing of the application, is reachable.
    ns = namespace()
    exec(compile(udf_code, '<udf>', 'exec', dont_inherit=True), ns)
    local = {'udf_code': udf_code, 'test_code': test_code, 'udf_err': udf_err}
    try:
        value = eval(compile(test_code, '<test>', 'eval', dont_inherit=True), ns, local)
    except (VelmoraStop, VelmoraTimeLimit):
        raise
    except BaseException as e:
        # SystemExit included: an error of the test call, never the end of the process.
        return (False, ''.join(traceback.format_exception(type(e), e, e.__traceback__)))
    return (True, str(value))


_APPLY_STEP = 65536


def _apply(s, fn):
    # Series.apply of pandas 1.x (astype(object), map_infer, then one conversion of the
    # results), a stretch of values at a time: the Python numbers of 10M values are never all
    # alive at once, which cost about a third of the loop's time. Same calls in the same order,
    # same results; other columns, and other pandas, take Series.apply itself.
    if (not pd.__version__.startswith('1.') or len(s) == 0 or not isinstance(s.dtype, np.dtype)
            or s.dtype.kind not in 'fiub'):
        return s.apply(fn)
    values = s.to_numpy()
    out = np.empty(len(values), dtype=object)
    with np.errstate(all='ignore'):
        for i in range(0, len(values), _APPLY_STEP):
            part = values[i:i + _APPLY_STEP].astype(object)
            out[i:i + _APPLY_STEP] = _lib.map_infer(part, fn, convert=False)
    mapped = _lib.maybe_convert_objects(out, try_float=False, convert_datetime=False, convert_timedelta=False)
    if isinstance(mapped[0], pd.Series):
        return pd.DataFrame(list(mapped), index=s.index)
    return pd.Series(mapped, index=s.index, name=s.name)


def udf_call(code_list, name, arg_parts, rows):
    ns = namespace()
    for i, code in enumerate(code_list):
        exec(compile(code, '<function %d>' % (i + 1), 'exec', dont_inherit=True), ns)
    fn = None
    for k, v in ns.items():
        if k.lower() == name.lower() and callable(v):
            fn = v
    if fn is None:
        raise VelmoraRefusal('The function %s is not defined' % name.upper())
    series = [make_series(p) for p in arg_parts]
    attempts = [series] if series else []
    while attempts:
        args = attempts.pop()
        try:
            r = fn(*args)
            if isinstance(r, (pd.Series, np.ndarray, pd.api.extensions.ExtensionArray)) and len(r) == rows:
                return series_part(r, rows)
        except Warning:
            # A warning counted as an error is the run's error: the row-by-row retry would not
            # warn again from the same line, and would pass.
            if _runs.get(threading.get_ident(), {}).get('warnings_as_errors'):
                raise
        except ValueError as e:
            # Number columns come as read-only views of the worksheet's values: a function that
            # writes into its arguments runs again on copies of them.
            if args is series and 'read-only' in str(e):
                attempts.append([s.copy() for s in series])
        except Exception:
            pass
    if len(series) == 1:
        # One argument: pandas' own loop over the values, as Series.apply does.
        return series_part(_apply(series[0], fn), rows)
    lists = [s.tolist() for s in series]
    if lists:
        out = [fn(*vals) for vals in zip(*lists)]
    else:
        out = [fn() for _ in range(rows)]
    return series_part(pd.Series(out, dtype=object if not out else None), rows)
)PY";

} // namespace velmoracore::pyhelper
