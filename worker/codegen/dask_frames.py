# Dask's partitions keep one type per column, and the code holds a few partitions at a time,
# never the frame, an export too being written partition by partition: a CSV file is read in
# blocks twice, first for each column's kinds (each block parsed and let go), then with the
# types the whole file gives them by the engine's rule; each step's result is settled to one
# type per column from a pass over its partitions.

try:
    from dask.dataframe.io.csv import AUTO_BLOCKSIZE as _VM_DASK_BLOCK_BYTES
except ImportError:
    _VM_DASK_BLOCK_BYTES = 64000000
# The bytes of text one partition reads: VELMORA_DASK_BLOCK_BYTES, else Dask's own size.
_VM_BLOCK_BYTES = int(os.environ.get("VELMORA_DASK_BLOCK_BYTES") or 0) or _VM_DASK_BLOCK_BYTES


def _vm_block(path, bounds, header, opts, types=None):
    # The records in the block's [begin, end) bytes, read by the task that parses them: no block
    # waits in memory for its turn.
    import io
    begin, end = bounds
    opts = dict(opts)
    nul = opts.pop("nul", None)
    block = b""
    if end > begin:
        with open(path, "rb") as f:
            f.seek(begin)
            block = f.read(end - begin)
    data = header + block
    if nul is not None:
        data = data.replace(b"\x00", nul.encode("ascii"))
    pdf = pd.read_csv(io.BytesIO(data), dtype=types, low_memory=False, **opts)
    return _vm_nul_back(pdf, nul)


def _vm_scan(path, begin, end, quote, spare):
    # The quotes among the bytes [begin, end), and which of the spare bytes they hold.
    n, held = 0, set()
    with open(path, "rb") as f:
        f.seek(begin)
        left = end - begin
        while left > 0:
            piece = f.read(min(left, 1 << 22))
            if not piece:
                break
            left -= len(piece)
            n += piece.count(quote)
            held.update(b for b in spare if b not in held and b in piece)
    return n, held


def _vm_record_end(f, pos, inside, quote, size):
    # The position after the first line feed at or after pos outside quotes (inside: whether
    # pos lies in a quoted field, from the quotes before it), else the file's end.
    f.seek(pos)
    while True:
        piece = f.read(1 << 16)
        if not piece:
            return size
        at = 0
        while True:
            nl = piece.find(b"\n", at)
            if nl < 0:
                inside ^= piece.count(quote, at) & 1
                break
            inside ^= piece.count(quote, at, nl) & 1
            if not inside:
                return pos + nl + 1
            at = nl + 1
        pos += len(piece)


def _vm_blocks(path, opts):
    # Blocks that each end at a record's end, as the engine's reader splits a file: the parity
    # of the quotes before a block's nominal start tells whether it lies in a quoted field (a
    # field may hold line feeds), and the block begins after the first line feed outside quotes
    # from there. A text without separator is read with a byte it does not hold as the
    # separator, and a text's NUL bytes, which read_csv would cut a text at, as another.
    size = os.path.getsize(path)
    offsets = list(range(0, max(size, 1), _VM_BLOCK_BYTES))
    quote = opts["quotechar"].encode(opts.get("encoding") or "utf-8")
    one_column = opts["sep"] == "\x00"

    def scan(spare):
        return dask.compute(*[dask.delayed(_vm_scan)(path, b, min(size, b + _VM_BLOCK_BYTES), quote, spare)
                              for b in offsets])

    # The spare bytes are looked for only where they are needed: no NUL, no look.
    scans = scan(b"\x00" + _VM_SPARE_BYTES if one_column else b"\x00")
    held = set().union(*[s[1] for s in scans])
    if not one_column and 0 in held:
        held = set().union(*[s[1] for s in scan(b"\x00" + _VM_SPARE_BYTES)])
    if one_column or 0 in held:
        free = [chr(b) for b in _VM_SPARE_BYTES if b not in held]
        if len(free) < 2:
            raise ValueError("%s holds every control character: it cannot be read as one column" % path)
        if one_column:
            opts = dict(opts, sep=free.pop(0))
        opts = dict(opts, nul=free[0] if 0 in held else None)
    starts, parity = [0], 0
    with open(path, "rb") as f:
        for k in range(1, len(offsets)):
            parity += scans[k - 1][0]
            starts.append(_vm_record_end(f, offsets[k], parity & 1, quote, size))
    starts.append(size)
    return [(starts[k], max(starts[k], starts[k + 1])) for k in range(len(offsets))], opts


def _vm_block_kinds(path, bounds, header, opts):
    # Each column's kind as read_csv types it from this block's rows, whether it has a gap and
    # whether its whole numbers go below 0; the block itself is let go.
    pdf = _vm_engine_typed(_vm_block(path, bounds, header, opts))
    out = []
    for j in range(pdf.shape[1]):
        s = pdf.iloc[:, j]
        gap = bool(s.isna().any())
        present = s.dropna() if gap else s
        t = s.dtype
        if not len(present):
            kind = "gap"
        elif pd.api.types.is_bool_dtype(t) or (t == object and _vm_is_truths(s)):
            kind = "truth"
        elif pd.api.types.is_unsigned_integer_dtype(t):
            kind = "uint"
        elif pd.api.types.is_integer_dtype(t):
            kind = "int"
        elif pd.api.types.is_float_dtype(t):
            kind = "float"
        else:
            kind = "text"
        out.append((kind, gap, kind == "int" and bool((present < 0).any())))
    return out


def _vm_file_type(kinds):
    # A column's type over the whole file, as the engine's reader joins its pieces: a gap makes
    # whole numbers decimals and truth values nullable; whole numbers past int64 with ones
    # below 0, and kinds that mix otherwise, are texts.
    gap = any(k[1] for k in kinds)
    found = {k[0] for k in kinds} - {"gap"}
    if not found:
        # No value: decimals for a column of gaps, texts for a file of no rows.
        return "float64" if gap else object
    if found <= {"int", "uint"}:
        if "uint" in found and any(k[2] for k in kinds):
            return object
        return "float64" if gap else ("uint64" if "uint" in found else "int64")
    if found <= {"int", "uint", "float"}:
        return "float64"
    if found == {"truth"}:
        return "boolean" if gap else "bool"
    return object


def _vm_read_csv(module, conn):
    if module is not dd:
        return _vm_read_pandas_csv(conn)
    import io
    if _vm_is_utf16(conn.get("encoding")) or conn.get("encoding") == "utf-32":
        conn = _vm_utf8_copy(conn)
    path = conn["path"]
    opts = _vm_csv_options(conn)
    skip = int(opts.pop("skiprows", 0))
    # Every block but the first is read after the header, the first line that is not blank up to
    # its first line feed outside quotes: a quoted name may hold line feeds.
    with open(path, "rb") as f:
        for _ in range(skip):
            f.readline()
        begin = f.tell()
        quote = opts["quotechar"].encode(opts.get("encoding") or "utf-8")
        header_end = _vm_record_end(f, begin, 0, quote, os.path.getsize(path))
        f.seek(begin)
        header = f.read(header_end - begin)
    if header.startswith(b"\xef\xbb\xbf"):
        header = header[3:]
    if not header.endswith(b"\n"):
        header += b"\n"
    blocks, opts = _vm_blocks(path, opts)
    # The first block is read with the header: a block that begins before its end joins it.
    while len(blocks) > 1 and blocks[1][0] < header_end:
        blocks = [(0, blocks[1][1])] + blocks[2:]
    heads = [b""] + [header] * (len(blocks) - 1)
    each = [dict(opts, skiprows=skip)] + [opts] * (len(blocks) - 1)
    try:
        kinds = dask.compute(*[dask.delayed(_vm_block_kinds)(path, b, h, o) for b, h, o in zip(blocks, heads, each)])
    except pd.errors.ParserError:
        if len(blocks) == 1:
            raise
        # A quote inside an unquoted field (12" screen) fools the quotes' parity, and a block
        # then ends inside a quoted field: the file is read in one piece, as the engine reads it.
        blocks, heads, each = [(0, os.path.getsize(path))], heads[:1], each[:1]
        kinds = dask.compute(*[dask.delayed(_vm_block_kinds)(path, b, h, o) for b, h, o in zip(blocks, heads, each)])
    names = list(_vm_block(path, (0, 0), header, opts).columns)
    types = {c: _vm_file_type([k[j] for k in kinds if j < len(k)]) for j, c in enumerate(names)}
    meta = _vm_block(path, (0, 0), header, opts, types)
    parts = [dask.delayed(_vm_block)(path, b, h, o, types) for b, h, o in zip(blocks, heads, each)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def _vm_no_value_typed(pdf, types):
    # A column without a value in this partition takes the type it has elsewhere (a text
    # function over a partition of gaps still gives text; whole numbers with a gap, decimals).
    for c, t in types.items():
        if c in pdf.columns and pdf[c].dtype != t and not pdf[c].notna().any():
            pdf[c] = pdf[c].astype("float64" if t.kind in "iu" else t)
    return pdf


def _vm_partition_step(pdf, step, types):
    return _vm_no_value_typed(step(pdf), types)


def _vm_each_partition(df, step):
    # The catalogue functions type their results by the values: the empty frame would give
    # every new column as decimals.
    meta = step(df._meta_nonempty).iloc[:0]
    return df.map_partitions(_vm_partition_step, step, dict(meta.dtypes), meta=meta)


def _vm_joined(parts, cells_typed=None):
    # The partitions as one frame, its rows numbered from 0 as the engine's are, each column of
    # the type its values over every partition give it: partitions without a value take the
    # others' type; where partitions' values typed it apart (numbers in one, texts in another),
    # the catalogue's rule over all of them decides, as the engine decides over the whole column.
    parts = list(parts)
    alike, apart = {}, []
    for c in parts[0].columns:
        held = [p[c].dtype for p in parts if p[c].notna().any()]
        if any(t != held[0] for t in held):
            apart.append(c)
        elif held:
            alike[c] = held[0]
    out = pd.concat([_vm_no_value_typed(p, alike) for p in parts], ignore_index=True)
    for c in apart if cells_typed else []:
        out[c] = cells_typed(out[c])
    return out


def _vm_types_here(pdf):
    # Each column's type in this partition, whether it holds a value and whether a gap.
    held, gaps = pdf.notna().any(), pdf.isna().any()
    return {c: (pdf[c].dtype, bool(held[c]), bool(gaps[c])) for c in pdf.columns}


def _vm_one_type(types, gap):
    # The type the catalogue's rule gives a column whose partitions' values have these types;
    # None for kinds it leaves as they are.
    kinds = set()
    for t in types:
        if t == object:
            kinds.add("text")
        elif pd.api.types.is_bool_dtype(t):
            kinds.add("bool")
        elif pd.api.types.is_datetime64_any_dtype(t):
            kinds.add("date")
        elif pd.api.types.is_integer_dtype(t):
            kinds.add("int")
        elif pd.api.types.is_float_dtype(t):
            kinds.add("float")
        else:
            return None
    if not kinds:
        return None
    if "text" in kinds or ("date" in kinds and len(kinds) > 1):
        return np.dtype(object)
    if "date" in kinds:
        return types[0] if all(t == types[0] for t in types) else None
    # A type every partition holds stays: float32 and int32 columns the frame came with too.
    same = all(t == types[0] for t in types)
    if "float" in kinds or ("int" in kinds and ("bool" in kinds or gap)):
        return types[0] if kinds == {"float"} and same else np.dtype("float64")
    if "int" in kinds:
        if same:
            return types[0]
        # Whole numbers past int64 are uint64 in every partition that holds them.
        unsigned = all(pd.api.types.is_unsigned_integer_dtype(t) for t in types if pd.api.types.is_integer_dtype(t))
        return np.dtype("uint64" if unsigned else "int64")
    return pd.BooleanDtype()


def _vm_as_type(s, t):
    if s.dtype == t:
        return s
    if t == object and s.notna().any() and "_vm_cell" in globals():
        # Numbers and dates among texts are written as the engine writes them.
        cells = [_vm_cell(v) for v in s.tolist()]
        return pd.Series([None if c is None else c if isinstance(c, str) else _vm_text(c) for c in cells],
                         index=s.index, dtype=object)
    return s.astype(t)


def _vm_settle_part(pdf, plan):
    if any(pdf[c].dtype != t for c, t in plan.items()):
        pdf = pdf.copy()
        for c, t in plan.items():
            pdf[c] = _vm_as_type(pdf[c], t)
    return pdf


def _vm_settled(df):
    # The frame with one type per column in every partition, as the engine types a whole
    # column: a function's result that the partitions' values typed apart (numbers in one,
    # texts in another) takes the catalogue's rule over all of them, before the next step reads
    # it. The plan comes from a pass that keeps only each partition's types, so the frame is
    # computed again by the next pass rather than held: memory does not grow with the file.
    found = dask.compute(*[dask.delayed(_vm_types_here)(p) for p in df.to_delayed()])
    plan = {}
    for c in df.columns:
        held = [f[c][0] for f in found if f[c][1]]
        want = _vm_one_type(held, any(f[c][2] for f in found))
        if want is not None and (df._meta[c].dtype != want or any(f[c][0] != want for f in found)):
            plan[c] = want
    if not plan:
        return df
    return df.map_partitions(_vm_settle_part, plan, meta=_vm_settle_part(df._meta, plan))


def _vm_part_facts(pdf):
    # What the export needs of a partition before any row is written: its rows, its columns'
    # types, a few of its rows that keep them (each column's first value, whether it has one),
    # from which the joined frame's types follow, and its dates' styles.
    picks = {0} if len(pdf) else set()
    for j in range(pdf.shape[1]):
        at = np.flatnonzero(pdf.iloc[:, j].notna().to_numpy())
        if len(at):
            picks.add(int(at[0]))
    return {"rows": len(pdf), "types": _vm_types_here(pdf), "sample": pdf.iloc[sorted(picks)],
            "kinds": _vm_date_kinds(pdf)}


def _vm_export_part(pdf, alike, plan, final):
    # A partition with the types the joined frame gives it.
    pdf = _vm_settle_part(_vm_no_value_typed(pdf, alike), plan)
    for c, t in final.items():
        if pdf[c].dtype != t:
            pdf[c] = pdf[c].astype(t)
    return pdf


# The SQL type to_sql gives a column of Python objects, by the kind of its values.
_VM_SQL_OBJECT_TYPES = {"datetime64": "DateTime", "datetime": "DateTime", "timedelta64": "BigInteger",
                        "floating": "Float", "integer": "BigInteger", "boolean": "Boolean", "date": "Date",
                        "time": "Time"}


def _vm_sql_object_types(first, typed):
    # to_sql types a new table's columns from the frame it is given, a column of objects by its
    # values: where the first partition's values (or their lack) would type such a column apart
    # from what the partitions' first values give, the table takes the latter, as the joined
    # frame's column would.
    import sqlalchemy.types as sat
    out = {}
    for c in first.columns:
        if first[c].dtype != object:
            continue
        kind = pd.api.types.infer_dtype(typed[c], skipna=True)
        if pd.api.types.infer_dtype(first[c], skipna=True) != kind:
            name = _VM_SQL_OBJECT_TYPES.get(kind, "Text")
            out[c] = sat.Float(precision=53) if name == "Float" else getattr(sat, name)
    return out


def _vm_export(df, conn, cells_typed=None):
    # The frame written partition by partition in its order, a partition at a time, as its
    # joined frame would be written: each column of the joined frame's type (partitions
    # without a value take the others' type; a column whose partitions' values typed it apart
    # takes the catalogue's rule over all of them), from a first pass that keeps only each
    # partition's facts. Every file kind, an S3 key and a table are written so.
    kind = conn["kind"]
    if kind == "s3":
        import tempfile
        key = conn["key"]
        kinds = {".csv": "csv", ".part": "csv", ".json": "json", ".parquet": "parquet", ".xlsx": "excel"}
        ending = os.path.splitext(key.rsplit("/", 1)[-1].lower())[1]
        if ending not in kinds:
            raise ValueError("Exporting to file type not implemented: " + key)
        with tempfile.TemporaryDirectory() as folder:
            local = os.path.join(folder, "out" + ending)
            _vm_export(df, {"kind": kinds[ending], "path": local}, cells_typed)
            _vm_s3_client(conn).upload_file(local, conn["bucket"], key)
        return
    if kind not in ("csv", "excel", "json", "parquet", "sql"):
        raise ValueError("Cannot write %s" % conn.get("path", kind))
    if kind == "sql" and not conn.get("table"):
        raise ValueError("Please provide a table name to write")
    parts = df.to_delayed()
    facts = dask.compute(*[dask.delayed(_vm_part_facts)(p) for p in parts])
    columns = list(df.columns)
    alike, plan = {}, {}
    for c in columns:
        held = [f["types"][c][0] for f in facts if f["types"][c][1]]
        if any(t != held[0] for t in held):
            want = _vm_one_type(held, any(f["types"][c][2] for f in facts)) if cells_typed else None
            if want is not None:
                plan[c] = want
        elif held:
            alike[c] = held[0]
    # The partitions' first values, typed as the joined frame: its types, and for a Parquet file
    # or a new table the types the joined frame's values would give.
    typed = pd.concat([_vm_settle_part(_vm_no_value_typed(f["sample"].copy(), alike), plan) for f in facts],
                      ignore_index=True)
    final = dict(typed.dtypes)
    rows = sum(f["rows"] for f in facts)
    styles = [f["kinds"] for f in facts]
    del facts

    def prepared():
        for p in parts:
            yield _vm_export_part(p.compute(), alike, plan, final)

    if kind == "sql":
        engine = _vm_sql_engine(conn)
        check = _VmTableCheck(engine)
        try:
            # One transaction, as to_sql writes a frame: a failed export adds no rows.
            with engine.begin() as con:
                for k, pdf in enumerate(prepared()):
                    if k == 0:
                        types = _vm_sql_types(engine, pdf, _vm_sql_object_types(pdf, typed))
                    if k == 0 or len(pdf):
                        _vm_to_sql(pdf, conn["table"], con, types, check)
        finally:
            engine.dispose()
        check.tell()
        return
    path = conn["path"]
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    if kind == "excel":
        kinds = [max([2] + [f[j] for f in styles]) if pd.api.types.is_datetime64_any_dtype(final[c]) else
                 max([4] + [f[j] for f in styles]) if pd.api.types.is_timedelta64_dtype(final[c]) else 0
                 for j, c in enumerate(columns)]
        return _vm_write_excel_parts(prepared(), columns, rows, kinds, path, conn.get("sheet") or "Sheet1")
    if kind == "json":
        # The records of each partition in turn, as the application writes the joined frame's.
        return _vm_write_json_parts(prepared(), path)
    if kind == "csv":
        # The rows of each partition in turn under one header, as the application writes the
        # joined frame's.
        return _vm_write_csv_parts(prepared(), path)
    import pyarrow as pa
    import pyarrow.parquet as pq
    temp = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    try:
        # The schema, and the pandas metadata with it, of the joined frame, as to_parquet
        # writes them.
        schema = pa.Schema.from_pandas(typed, preserve_index=False)
        out = pq.ParquetWriter(temp, schema, compression="snappy")
        try:
            for pdf in prepared():
                if len(pdf):
                    # Each piece's own pandas metadata aside: the file keeps the frame's.
                    part = pa.Table.from_pandas(pdf, schema=schema, preserve_index=False)
                    out.write_table(part.replace_schema_metadata(schema.metadata))
        finally:
            out.close()
        os.replace(temp, path)
    finally:
        if os.path.exists(temp):
            os.remove(temp)
