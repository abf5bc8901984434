// velmora-sources-bench: a PostgreSQL query loaded into a worksheet through the real
// velmora-worker, and a worksheet written to a new table, beside pandas' read_sql / to_sql
// (bench/sources_bench.py; Debian packages from bench/install-sources-peers.sh) and psql's
// \copy of the same rows, in the same run. PostgreSQL is started on loopback for the run.
// Never run as a test.
//
//   velmora-sources-bench [--rows N]... [--dir DIR] [--no-pandas]
//
// Last, a Parquet key of the same rows is loaded from s3rver (npm, from scripts/install-deps.sh)
// through the worker, beside the worker loading the same file from its home.

#include "bench_data.h"
#include "bench_worker.h"
#include "support/db_servers.h"
#include "support/s3rver_fixture.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/parquet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>

using namespace velmoracore;
using velmoratest::DbServer;

namespace {

// Converts bytes to units of 1024 * 1024, so 1,572,864 bytes gives 1.5.
double mb(std::int64_t b) { return double(b) / (1024.0 * 1024.0); }

// Builds a new configuration on each call, holding only the connection. The caller then sets what
// makes it a write (target_table_name) or a load (sql_query), so the two uses in main() do not
// share state.
std::shared_ptr<RelationalConnConf> pg_conf(const DbServer &pg)
{
    return ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
        ->create({{"host", "127.0.0.1"}, {"port", QString::number(pg.port())}, {"database", DbServer::DATABASE},
                  {"username", DbServer::USER}, {"password", DbServer::PASSWORD}});
}

// psql with one command; its time in seconds, or -1 when it failed.
double psql(const DbServer &pg, const QString &command)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // psql takes the password from PGPASSWORD, so it does not stop to prompt for one in a run
    // nobody is watching.
    env.insert(QStringLiteral("PGPASSWORD"), DbServer::PASSWORD);
    p.setProcessEnvironment(env);
    // Error output goes straight to the bench's own stderr, since callers get only a number back.
    // Standard output stays captured and is thrown away below, which keeps it out of the printed
    // table.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The clock starts before the process does, so each psql figure includes starting psql and
    // connecting as well as the command itself.
    const double t0 = now_s();
    p.start(QStringLiteral("psql"), {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                     QString::number(pg.port()), QStringLiteral("-U"), DbServer::USER, QStringLiteral("-d"),
                                     DbServer::DATABASE, QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                     QStringLiteral("-q"), QStringLiteral("-c"), command});
    // -1 waits without a limit. The default of 30 seconds could cut off a \copy of a large table.
    p.waitForFinished(-1);
    p.readAllStandardOutput();
    return p.exitCode() == 0 ? now_s() - t0 : -1;
}

} // namespace

// For each size the worker writes the table first, and the later steps depend on it: copy_in takes
// its columns from that table, and the query load, the \copy out and the pandas script all read
// it. Moving the write later would leave them without a source.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("a PostgreSQL query and a table write through the worker, beside pandas and psql"),
                     {});
    const BenchArgs args = parse_bench_args(app.arguments());
    QDir().mkpath(args.dir);
    const QString home = QDir(args.dir).filePath(QStringLiteral("sources_worker_home"));
    QDir().mkpath(home);

    QProcess worker;
    // Declared after the QProcess it refers to, so on every return path it is destroyed first,
    // while the process object still exists.
    const BenchWorkerStop stop{worker};
    auto node = start_bench_worker(worker, home);
    if (!node)
        return 1;
    // Memory is measured from outside through this process id. The same id serves the write and
    // the load, although each uses its own worker from create_worker().
    const qint64 wpid = worker.processId();
    APIManager &api = api_manager_glbl();

    DbServer pg(DbServer::Kind::Postgres);
    if (!pg.start()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", qPrintable(pg.error()));
        return 1;
    }

    velmoratest::S3rverFixture s3;
    // S3 is optional: a failed start only drops the S3 rows, while a failed PostgreSQL start ends
    // the run.
    const bool have_s3 = s3.start();
    if (!have_s3)
        std::fprintf(stderr, "s3rver did not start (%s): no S3 row\n", qPrintable(s3.error()));

    std::printf("| rows | operation | velmora-worker | peers in the same run |\n|---|---|---|---|\n");
    for (qint64 rows : args.sizes) {
        const QString csv = QDir(home).filePath(QStringLiteral("rows_%1.csv").arg(rows));
        // The CSV has to be in the worker's home, as the load below names it through
        // NodeFileConnConf. A copy left by an earlier run with the same row count is used again.
        if (!QFileInfo::exists(csv))
            QFile::copy(bench_csv(args.dir, rows), csv);
        const QString table = QStringLiteral("bench_%1").arg(rows);
        // Clears the name first so that the write creates the table, also when the same size is
        // passed twice to --rows.
        psql(pg, QStringLiteral("drop table if exists %1").arg(table));

        // A worksheet (the CSV, loaded on the worker) written to a new table.
        auto [client, id, made] = api.create_worker(node);
        if (!made.success)
            return 1;
        // This load is preparation and is not timed. It gives the worker the frame that the write
        // then sends out.
        LoadWSRequest load_csv;
        load_csv.conn_conf = NodeFileConnConf(csv).to_dict();
        if (!api.get_response(client, load_csv, 3600000)->op_result.success)
            return 1;
        auto out = pg_conf(pg);
        out->target_table_name = table;
        ExportDataRequest write;
        write.conn_conf = worker_dict_of(*out);
        std::int64_t write_peak = 0;
        // Read after the CSV load and before the write, so it shows the level with the frame held
        // and nothing being written yet.
        const std::int64_t frame_mem = rss_anon(wpid);
        double t_write = 0;
        {
            PeakSampler peak(wpid);
            const double t0 = now_s();
            const OPResult wrote = api.get_response(client, write, 3600000)->op_result;
            // The time is taken before peak.finish(), so ending the sampler does not count towards
            // the write. The load below keeps the same order.
            t_write = now_s() - t0;
            write_peak = peak.finish();
            if (!wrote.success) {
                std::fprintf(stderr, "write failed: %s\n", qPrintable(wrote.msgs.join(' ')));
                return 1;
            }
        }
        api.kill_worker(node, id);

        // psql's \copy of the same rows into a table of the same columns.
        psql(pg, QStringLiteral("drop table if exists copy_in; create table copy_in (like %1)").arg(table));
        // A separate psql call from the one above, because psql accepts a backslash command in -c
        // only when it stands alone, not mixed with SQL. It also keeps creating the table out of
        // the time.
        const double t_copy_in = psql(pg, QStringLiteral("\\copy copy_in from '%1' csv header").arg(csv));

        // The query loaded into a worksheet through the worker.
        auto [client2, id2, made2] = api.create_worker(node);
        auto query = pg_conf(pg);
        query->sql_query = QStringLiteral("select * from %1").arg(table);
        LoadWSRequest load_sql;
        load_sql.conn_conf = worker_dict_of(*query);
        std::int64_t load_peak = 0;
        double t_load = 0;
        {
            PeakSampler peak(wpid);
            const double t0 = now_s();
            const OPResult loaded = api.get_response(client2, load_sql, 3600000)->op_result;
            t_load = now_s() - t0;
            load_peak = peak.finish();
            if (!loaded.success) {
                std::fprintf(stderr, "load failed: %s\n", qPrintable(loaded.msgs.join(' ')));
                return 1;
            }
        }
        api.kill_worker(node, id2);

        // psql's \copy out, then the engine's CSV read of what it wrote.
        const QString copied = QDir(args.dir).filePath(QStringLiteral("copy_out.csv"));
        const double t_copy_out = psql(pg, QStringLiteral("\\copy (select * from %1) to '%2' csv header").arg(table, copied));
        // Holds the start time first and the elapsed time after the read: 12.0 at the start and
        // 12.8 at the end leaves 0.8.
        double t_read = now_s();
        const DataFrame back = read_data_file(copied);
        t_read = now_s() - t_read;

        QJsonObject pandas;
        if (args.pandas)
            pandas = run_pandas_script(QStringLiteral(VELMORA_SOURCES_BENCH_SCRIPT),
                                       {QStringLiteral("127.0.0.1"), QString::number(pg.port()), DbServer::USER,
                                        DbServer::PASSWORD, DbServer::DATABASE, table});
        // With --no-pandas the object stays empty, so both figures become -1, the value psql()
        // also uses for no result.
        const double pd_read = pandas.value(QStringLiteral("read_sql_s")).toDouble(-1);
        const double pd_write = pandas.value(QStringLiteral("to_sql_s")).toDouble(-1);

        std::printf("| %lld | query loaded into a worksheet | %s | pandas read_sql %s; psql \\copy out %s + CSV read %s = %s |\n",
                    (long long)rows, qPrintable(fmt_seconds(t_load)), qPrintable(fmt_seconds(pd_read)),
                    qPrintable(fmt_seconds(t_copy_out)), qPrintable(fmt_seconds(t_read)),
                    qPrintable(fmt_seconds(t_copy_out + t_read)));
        std::printf("| %lld | worksheet written to a new table | %s | pandas to_sql (multi, 10,000 a chunk) %s; psql \\copy in %s |\n",
                    (long long)rows, qPrintable(fmt_seconds(t_write)), qPrintable(fmt_seconds(pd_write)),
                    qPrintable(fmt_seconds(t_copy_in)));
        std::printf("| %lld | worker memory growth: writing / loading | %.0f MB / %.0f MB | worker's memory with the frame loaded %.0f MB |\n",
                    (long long)rows, mb(write_peak), mb(load_peak), mb(frame_mem));
        // Flushed for each size, so finished rows show up during a long run even when the output
        // goes to a file or a pipe.
        std::fflush(stdout);

        if (have_s3) {
            const QString parquet_name = QStringLiteral("rows_%1.parquet").arg(rows);
            const QString parquet = QDir(home).filePath(parquet_name);
            // The bench process makes the Parquet file itself, untimed, and puts it in the
            // worker's home. The S3 load and the home load then read the same bytes.
            const DataFrame frame = read_data_file(csv);
            write_parquet(frame, parquet);
            QFile pf(parquet);
            pf.open(QIODevice::ReadOnly);
            if (!s3.put_objects({{parquet_name, pf.readAll()}})) {
                // A failed PUT may leave part of the key behind: timing a load of it says nothing.
                std::fprintf(stderr, "could not put the Parquet key: %s\n", qPrintable(s3.error()));
                std::printf("| %lld | Parquet loaded into a worksheet from S3 (s3rver) | FAILED | the key could not be put |\n",
                            (long long)rows);
                // Only S3 timings remain in this pass, so skipping them loses no other row and the
                // next size still runs.
                continue;
            }
            auto key = std::make_shared<S3ConnConf>(velmoratest::S3rverFixture::BUCKET + QStringLiteral("/"));
            key->s3_bucket = velmoratest::S3rverFixture::BUCKET;
            key->endpoint_url = s3.url();
            key->aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
            key->aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
            key->aws_region = velmoratest::S3rverFixture::REGION;
            // Entries here carry the bucket in front, as in "bucket/rows_1000000.parquet", while
            // put_objects() and get_object() take the bare name.
            key->s3_keys = QStringList{velmoratest::S3rverFixture::BUCKET + QLatin1Char('/') + parquet_name};
            // Each load gets its own worker, created before the clock starts and killed after it
            // stops, so neither load finds the other's frame. A failed load gives -1.
            auto time_load = [&](const QVariantMap &conf) {
                auto [c, wid, ok] = api.create_worker(node);
                LoadWSRequest req;
                req.conn_conf = conf;
                const double t0 = now_s();
                const OPResult r = api.get_response(c, req, 3600000)->op_result;
                const double t = now_s() - t0;
                api.kill_worker(node, wid);
                if (!r.success)
                    std::fprintf(stderr, "load failed: %s\n", qPrintable(r.msgs.join(' ')));
                return r.success ? t : -1.0;
            };
            const double t_s3 = time_load(worker_dict_of(*key));
            const double t_home = time_load(NodeFileConnConf(parquet).to_dict());
            // What s3rver alone takes to hand out the key.
            double t_get = now_s();
            const auto fetched = s3.get_object(parquet_name);
            // The GET counts only when it returns as many bytes as the file has on disk. A missing
            // or short reply turns the time into -1.
            const bool got = fetched && fetched->size() == pf.size();
            t_get = got ? now_s() - t_get : -1;
            // The first ratio compares S3 with the home load, the second with GET and home load
            // together. With 1.5 s from S3, 1.0 s from home and 0.25 s for the GET, they are 1.50x
            // and 1.20x, and the second shows what the worker adds beyond fetching and reading. A
            // divisor that is not positive prints 0.00x.
            std::printf("| %lld | Parquet loaded into a worksheet from S3 (s3rver) | %s | the same file from the worker's home %s (%.2fx); a plain GET of the key from s3rver %s; GET + home load %s (%.2fx) |\n",
                        (long long)rows, qPrintable(fmt_seconds(t_s3)), qPrintable(fmt_seconds(t_home)),
                        t_home > 0 ? t_s3 / t_home : 0.0, qPrintable(fmt_seconds(t_get)),
                        qPrintable(fmt_seconds(t_get + t_home)), t_get + t_home > 0 ? t_s3 / (t_get + t_home) : 0.0);
            std::fflush(stdout);
        }
        (void)back;
    }
    return 0;
}
