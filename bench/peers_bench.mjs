// The peer side of velmora-steps-bench and of velmora-bench's data profile: DuckDB and Polars
// (installed by bench/install-peers.sh) run the same operations on the same file as the engine,
// with the same result checks.
//
//   node peers_bench.mjs PEERS_DIR FILE.csv [duckdb|polars] [steps|profile|load|scan]
//
// "load" times only the two loads of the steps (date-times parsed, and as text); "scan" only the
// scan (the file loaded untimed).
// "profile" (velmora-bench) loads the file with its date-times parsed, untimed, and times the
// figures of the data profile: describe of the numeric columns (count, mean, std, min,
// quartiles, max, zeros), missing and distinct counts of every column, the date-time range,
// 10-bin histograms of the numeric columns and their pairwise correlations.
//
// velmora-steps-bench runs each peer in a process of its own, so that one's memory never
// counts against the other's.
// Prints one JSON object last: {"duckdb": {op: {"t": median seconds, "mem": peak MB added,
// "check": text}}, "polars": {...}}. A peer that fails to load reports {"error": text}.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [peersDir, csv, only, mode = 'steps'] = process.argv.slice(2);
// Where the CSV write goes (removed after each run).
const csvOut = path.join(path.dirname(csv), `peers-write-${process.pid}.csv`);
const require = createRequire(path.join(peersDir, 'package.json'));
const RUNS = 3;
const CATS = ['category_01', 'category_07', 'category_13', 'category_29', 'category_42'];

function rssMb(field) {
    const m = fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(field + ':\\s+(\\d+)'));
    return m ? Number(m[1]) / 1024 : 0;
}
function resetPeak() {
    try { fs.writeFileSync('/proc/self/clear_refs', '5'); } catch { /* peak not resettable */ }
}
function median(xs) {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
}
// Median of RUNS timings; the peak resident memory the step adds above what was resident before.
async function timed(f, check, runs = RUNS) {
    const ts = [];
    let mem = 0;
    let result = null;
    for (let i = 0; i < runs; ++i) {
        // Polars frames hold native memory the JavaScript collector does not see: drop the
        // previous result before collecting, or results pile up.
        result = null;
        if (global.gc) global.gc();
        await new Promise((r) => setImmediate(r)); // native finalisers run after the collection
        const before = rssMb('VmRSS');
        resetPeak();
        const t0 = process.hrtime.bigint();
        result = await f();
        ts.push(Number(process.hrtime.bigint() - t0) / 1e9);
        mem = Math.max(mem, rssMb('VmHWM') - before);
        if (i + 1 < runs && result && result.drop) await result.drop();
    }
    const c = await check(result);
    if (result && result.drop) await result.drop();
    result = null;
    if (global.gc) global.gc();
    return { t: median(ts), mem, check: c };
}
const fmtKey = (v) => (v === null || v === undefined ? '' : typeof v === 'number' ? String(Number(v.toFixed(6))) : String(v));
// Polars hands back a date-time as a number of micro- or milliseconds (or a Date).
const isoOf = (v) => {
    const ms = v instanceof Date ? v.getTime() : Number(v) > 1e14 ? Number(v) / 1000 : Number(v);
    return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
};
// The check of a CSV write: its lines, header included.
function lineCount(file) {
    const fd = fs.openSync(file, 'r');
    const buf = Buffer.allocUnsafe(1 << 22);
    let lines = 0;
    for (let got; (got = fs.readSync(fd, buf, 0, buf.length, null)) > 0;)
        for (let at = buf.indexOf(10, 0); at >= 0 && at < got; at = buf.indexOf(10, at + 1))
            ++lines;
    fs.closeSync(fd);
    return `${lines} lines`;
}
const written = () => ({ drop: async () => fs.rmSync(csvOut, { force: true }) });
// The same write followed by a sync to disk, as the engine's atomic file does before its rename.
function synced() {
    const fd = fs.openSync(csvOut, 'r+');
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    return written();
}
const fmtSum = (v) => (v === null || v === undefined ? '' : Number(v).toFixed(2));

// The profiled columns of the benchmark's file.
const PROFILE_NUMERIC = ['order_id', 'customer_id', 'store_id', 'quantity', 'unit_price', 'discount', 'amount'];
const PROFILE_ALL = [...PROFILE_NUMERIC, 'category', 'city', 'comment', 'ordered_at', 'is_member'];
const PROFILE_PAIRS = PROFILE_NUMERIC.flatMap((a, i) => PROFILE_NUMERIC.slice(i + 1).map((b) => [a, b]));
const BINS = 10;
const sig = (v) => (v === null || v === undefined || Number.isNaN(Number(v)) ? '' : Number(Number(v).toPrecision(6)).toString());
// The check of a profile, formatted as velmora-bench formats its own: a few figures of each kind.
const profileCheck = (f) =>
    `distinct city ${f.distinct_city}, comment ${f.distinct_comment}; missing unit_price ${f.missing_unit_price}; ` +
    `unit_price mean ${sig(f.mean_unit_price)} std ${sig(f.std_unit_price)} median ${sig(f.median_unit_price)}; ` +
    `quantity bins ${f.hist_quantity.join(' ')}; corr quantity/amount ${Number(f.corr_quantity_amount).toFixed(4)}`;

async function runDuckdb() {
    const { DuckDBInstance } = require('@duckdb/node-api');
    // Half the memory: DuckDB's default (80 %) lets its buffer pool crowd out a shared machine.
    const inst = await DuckDBInstance.create(':memory:', { memory_limit: `${Math.floor(os.totalmem() / 2 / 1048576)}MB` });
    const con = await inst.connect();
    const one = async (sql) => (await con.runAndReadAll(sql)).getRows()[0];
    const src = `read_csv('${csv.replace(/'/g, "''")}', header=true`;
    let n = 0;
    // Each step materialises its result as a table, as the engine materialises a frame.
    const table = (sql) => async () => {
        const name = `r${n++}`;
        await con.run(`CREATE TEMP TABLE ${name} AS ${sql}`);
        return { name, drop: () => con.run(`DROP TABLE ${name}`) };
    };
    const res = {};
    if (mode === 'profile') {
        await con.run(`CREATE TABLE t AS SELECT * FROM ${src})`);
        const q = (c) => `"${c}"`;
        res.profile = await timed(async () => {
            const aggs = ['count(*)'];
            for (const c of PROFILE_ALL)
                aggs.push(`count(${q(c)})`, `count(DISTINCT ${q(c)})`);
            for (const c of PROFILE_NUMERIC)
                aggs.push(`min(${q(c)})::DOUBLE`, `max(${q(c)})::DOUBLE`, `avg(${q(c)})`, `stddev_samp(${q(c)})`,
                    `quantile_cont(${q(c)}, [0.25, 0.5, 0.75])`, `count_if(${q(c)} = 0)`);
            aggs.push(`min(ordered_at)::VARCHAR`, `max(ordered_at)::VARCHAR`);
            for (const [a, b] of PROFILE_PAIRS)
                aggs.push(`corr(${q(a)}, ${q(b)})`);
            const row = (await con.runAndReadAll(`SELECT ${aggs.join(', ')} FROM t`)).getRows()[0];
            const f = {};
            let at = 1;
            for (const c of PROFILE_ALL) {
                f[`missing_${c}`] = Number(row[0]) - Number(row[at++]);
                f[`distinct_${c}`] = Number(row[at++]);
            }
            const ranges = {};
            for (const c of PROFILE_NUMERIC) {
                const [lo, hi, mean, std, qs] = row.slice(at, at + 5);
                at += 6;
                ranges[c] = [Number(lo), Number(hi)];
                f[`mean_${c}`] = mean;
                f[`std_${c}`] = std;
                f[`median_${c}`] = qs.items ? qs.items[1] : qs[1];
            }
            at += 2;
            for (const [a, b] of PROFILE_PAIRS)
                f[`corr_${a}_${b}`] = row[at++];
            // The histograms: 10 equal bins between the minimum and the maximum, the last one closed.
            const hist = PROFILE_NUMERIC.map((c) => {
                const [lo, hi] = ranges[c];
                const w = hi > lo ? (hi - lo) / BINS : 1;
                return `SELECT '${c}' AS col, least(floor((${q(c)} - ${lo}) / ${w})::BIGINT, ${BINS - 1}) AS b, count(*) AS n
                        FROM t WHERE ${q(c)} IS NOT NULL GROUP BY b`;
            });
            for (const c of PROFILE_NUMERIC)
                f[`hist_${c}`] = new Array(BINS).fill(0);
            for (const [c, b, n] of (await con.runAndReadAll(hist.join(' UNION ALL '))).getRows())
                f[`hist_${c}`][Number(b)] = Number(n);
            return f;
        }, async (f) => profileCheck(f));
        return res;
    }
    if (mode !== 'scan') {
        res.load_dates = await timed(table(`SELECT * FROM ${src})`),
            async (r) => `${(await one(`SELECT typeof(ordered_at) FROM ${r.name} LIMIT 1`))[0]}`);
        res.load = await timed(table(`SELECT * FROM ${src}, types={'ordered_at': 'VARCHAR'})`),
            async (r) => `${(await one(`SELECT count(*) FROM ${r.name}`))[0]} rows`);
    }
    if (mode === 'load')
        return res;
    await con.run(`CREATE TABLE t AS SELECT *, customer_id % 1000 AS key1000 FROM ${src}, types={'ordered_at': 'VARCHAR'})`);
    await con.run(`CREATE TABLE rt AS SELECT i::BIGINT AS key1000, i * 0.5 AS weight FROM range(1000) r(i)`);
    const firstLast = async (r, cols) => {
        const rows = (await con.runAndReadAll(`SELECT ${cols} FROM ${r.name} LIMIT 1`)).getRows()[0];
        const cnt = (await one(`SELECT count(*) FROM ${r.name}`))[0];
        const last = (await con.runAndReadAll(`SELECT ${cols} FROM ${r.name} OFFSET ${Number(cnt) - 1}`)).getRows()[0];
        return `${cnt} rows; first ${rows.map(fmtKey).join('/')}; last ${last.map(fmtKey).join('/')}`;
    };
    // The scan takes milliseconds: the median of eleven runs, as the engine takes eleven.
    res.scan = await timed(() => one(`SELECT sum(unit_price) FROM t`), async (x) => `sum ${fmtSum(x[0])}`, 11);
    if (mode === 'scan')
        return res;
    res.sort_float = await timed(table(`SELECT * FROM t ORDER BY unit_price ASC NULLS LAST`),
        (r) => firstLast(r, 'unit_price'));
    res.sort_two = await timed(table(`SELECT * FROM t ORDER BY city ASC NULLS LAST, quantity DESC NULLS LAST`),
        (r) => firstLast(r, 'city, quantity'));
    res.sort_text = await timed(table(`SELECT * FROM t ORDER BY comment ASC NULLS LAST`), (r) => firstLast(r, 'comment'));
    res.filter = await timed(table(`SELECT * FROM t WHERE unit_price > 500 AND category IN (${CATS.map((c) => `'${c}'`).join(', ')})`),
        async (r) => { const x = await one(`SELECT count(*), sum(amount) FROM ${r.name}`); return `${x[0]} rows; sum ${fmtSum(x[1])}`; });
    res.group_by = await timed(table(`SELECT key1000, sum(amount) AS amount_sum, avg(amount) AS amount_mean, count(amount) AS amount_count,
            sum(unit_price) AS unit_price_sum, avg(unit_price) AS unit_price_mean, count(unit_price) AS unit_price_count
            FROM t GROUP BY key1000`),
        async (r) => { const x = await one(`SELECT count(*), sum(amount_sum) FROM ${r.name}`); return `${x[0]} rows; sum ${fmtSum(x[1])}`; });
    res.join = await timed(table(`SELECT t.*, rt.weight FROM t JOIN rt ON t.key1000 = rt.key1000`),
        async (r) => { const x = await one(`SELECT count(*), sum(weight) FROM ${r.name}`); return `${x[0]} rows; sum ${fmtSum(x[1])}`; });
    res.write_csv = await timed(async () => { await con.run(`COPY t TO '${csvOut.replace(/'/g, "''")}' (HEADER, DELIMITER ',')`); return written(); },
        async () => lineCount(csvOut));
    res.write_csv_sync = await timed(async () => { await con.run(`COPY t TO '${csvOut.replace(/'/g, "''")}' (HEADER, DELIMITER ',')`); return synced(); },
        async () => lineCount(csvOut));
    res.to_datetime = await timed(table(`SELECT CAST(ordered_at AS TIMESTAMP) AS ordered_at FROM t`),
        async (r) => { const x = await one(`SELECT count(ordered_at), min(ordered_at)::VARCHAR, max(ordered_at)::VARCHAR FROM ${r.name}`); return `${x[0]} values; ${x[1]} to ${x[2]}`; });
    return res;
}

async function runPolars() {
    const pl = require('nodejs-polars');
    const res = {};
    if (mode === 'profile') {
        const df = pl.readCSV(csv, { tryParseDates: true });
        res.profile = await timed(async () => {
            const exprs = [];
            for (const c of PROFILE_ALL)
                exprs.push(pl.col(c).nullCount().alias(`missing_${c}`), pl.col(c).nUnique().alias(`distinct_${c}`));
            for (const c of PROFILE_NUMERIC) {
                const x = pl.col(c);
                exprs.push(x.count().alias(`count_${c}`), x.min().cast(pl.Float64).alias(`min_${c}`), x.max().cast(pl.Float64).alias(`max_${c}`),
                    x.mean().alias(`mean_${c}`), x.std().alias(`std_${c}`), x.quantile(0.25, 'linear').alias(`q25_${c}`),
                    x.quantile(0.5, 'linear').alias(`median_${c}`), x.quantile(0.75, 'linear').alias(`q75_${c}`),
                    x.eq(0).sum().alias(`zeros_${c}`));
            }
            exprs.push(pl.col('ordered_at').min().alias('min_ordered_at'), pl.col('ordered_at').max().alias('max_ordered_at'));
            // Correlations over the rows where both columns have a value.
            for (const [a, b] of PROFILE_PAIRS) {
                const both = pl.col(a).isNotNull().and(pl.col(b).isNotNull());
                exprs.push(pl.pearsonCorr(pl.col(a).filter(both), pl.col(b).filter(both)).alias(`corr_${a}_${b}`));
            }
            const row = df.select(...exprs).toRecords()[0];
            const f = { ...row };
            // The histograms: 10 equal bins between the minimum and the maximum, the last one closed.
            const bins = PROFILE_NUMERIC.map((c) => {
                const lo = row[`min_${c}`], hi = row[`max_${c}`];
                const w = hi > lo ? (hi - lo) / BINS : 1;
                return pl.col(c).sub(lo).div(w).floor().clip(0, BINS - 1).cast(pl.Int64).alias(c);
            });
            const binned = df.select(...bins);
            for (const c of PROFILE_NUMERIC) {
                const counts = binned.select(pl.col(c)).dropNulls().groupBy(c).agg(pl.col(c).count().alias('n'));
                f[`hist_${c}`] = new Array(BINS).fill(0);
                for (const r of counts.toRecords())
                    f[`hist_${c}`][Number(r[c])] = Number(r.n);
            }
            return f;
        }, async (f) => profileCheck(f));
        return res;
    }
    const cnt = (df) => `${df.height} rows`;
    if (mode !== 'scan') {
        res.load_dates = await timed(() => pl.readCSV(csv, { tryParseDates: true }), (df) => String(df.getColumn('ordered_at').dtype));
        res.load = await timed(() => pl.readCSV(csv, { tryParseDates: false }), cnt);
    }
    if (mode === 'load')
        return res;
    const df = pl.readCSV(csv, { tryParseDates: false }).withColumns(pl.col('customer_id').modulo(1000).cast(pl.Int64).alias('key1000'));
    const keys = Array.from({ length: 1000 }, (_, i) => i);
    const right = pl.DataFrame({ key1000: pl.Series('key1000', keys, pl.Int64), weight: keys.map((i) => i * 0.5) });
    const firstLast = (r, cols) => {
        const f = cols.map((c) => fmtKey(r.getColumn(c).get(0)));
        const l = cols.map((c) => fmtKey(r.getColumn(c).get(r.height - 1)));
        return `${r.height} rows; first ${f.join('/')}; last ${l.join('/')}`;
    };
    const sumOf = (r, c) => `${r.height} rows; sum ${fmtSum(r.getColumn(c).sum())}`;
    res.scan = await timed(() => ({ sum: df.getColumn('unit_price').sum() }), async (r) => `sum ${fmtSum(r.sum)}`, 11);
    if (mode === 'scan')
        return res;
    res.sort_float = await timed(() => df.sort({ by: 'unit_price', descending: false, nullsLast: true }), (r) => firstLast(r, ['unit_price']));
    res.sort_two = await timed(() => df.sort({ by: ['city', 'quantity'], descending: [false, true], nullsLast: true }),
        (r) => firstLast(r, ['city', 'quantity']));
    res.sort_text = await timed(() => df.sort({ by: 'comment', descending: false, nullsLast: true }), (r) => firstLast(r, ['comment']));
    res.filter = await timed(() => df.filter(pl.col('unit_price').gt(500).and(pl.col('category').isIn(CATS))), (r) => sumOf(r, 'amount'));
    res.group_by = await timed(() => df.groupBy('key1000').agg(
        pl.col('amount').sum().alias('amount_sum'), pl.col('amount').mean().alias('amount_mean'), pl.col('amount').count().alias('amount_count'),
        pl.col('unit_price').sum().alias('unit_price_sum'), pl.col('unit_price').mean().alias('unit_price_mean'),
        pl.col('unit_price').count().alias('unit_price_count')), (r) => sumOf(r, 'amount_sum'));
    res.join = await timed(() => df.join(right, { on: 'key1000', how: 'inner' }), (r) => sumOf(r, 'weight'));
    res.write_csv = await timed(async () => { df.writeCSV(csvOut); return written(); }, async () => lineCount(csvOut));
    res.write_csv_sync = await timed(async () => { df.writeCSV(csvOut); return synced(); }, async () => lineCount(csvOut));
    res.to_datetime = await timed(() => df.select(pl.col('ordered_at').str.strptime(pl.Datetime('ms'), '%Y-%m-%dT%H:%M:%S')),
        (r) => { const c = r.getColumn('ordered_at'); return `${r.height - c.nullCount()} values; ${isoOf(c.min())} to ${isoOf(c.max())}`; });
    return res;
}

const out = {};
for (const [name, run] of [['duckdb', runDuckdb], ['polars', runPolars]]) {
    if (only && only !== name)
        continue;
    try {
        out[name] = await run();
    } catch (e) {
        out[name] = { error: String(e && e.message ? e.message : e) };
    }
}
console.log(JSON.stringify(out));
