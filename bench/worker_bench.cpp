// velmora-worker-bench: the local Cloud Worker under load, beside the plain engine and a
// plain loopback TCP copy in the same run. Never run as a test.
//
//   velmora-worker-bench [--rows N]... [--dir DIR] [--file-mb MB] [--chunk-mb MB] [--heartbeats N] [--step-runs N]

#include "bench_data.h"
#include "bench_worker.h"

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/file_transfer_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/data/conn_conf.h"
#include "core/data/io/file_reader.h"
#include "core/data/io/parquet.h"
#include "core/data/worksheet_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

using namespace velmoracore;

namespace {

// Converts bytes to binary megabytes, so 1572864 gives 1.5. The sign is kept, because the soak
// prints memory growth that may well be negative.
double mb(std::int64_t b) { return double(b) / (1024.0 * 1024.0); }

// The plain loopback TCP copy of the same bytes: one side sends the file, the other writes it
// (with synced, also waits until the copy is on disk, as the worker's and the client's are).
double tcp_copy_seconds(const QString &from, const QString &to, bool synced = false)
{
    // The server thread stores the port before it raises ready, and the sending side reads the
    // port only after it has seen ready. Swapping the two stores could make the client connect to
    // port 0.
    std::atomic<quint16> port{0};
    std::atomic<bool> ready{false};
    // The listening socket, the accepted connection and the output file are all created inside
    // this thread, because Qt sockets must be used from the thread they live in. The accepted
    // socket is a child of the server and goes away with it.
    std::thread server([&] {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        port = s.serverPort();
        ready = true;
        s.waitForNewConnection(60000);
        QTcpSocket *c = s.nextPendingConnection();
        QFile out(to);
        out.open(QIODevice::WriteOnly);
        // A closed connection may still hold received bytes, so the loop goes on until the peer
        // has left and the buffer is empty too. Testing the state alone would cut off the tail of
        // the file. A wait that brings nothing ends the copy.
        while (c->state() == QAbstractSocket::ConnectedState || c->bytesAvailable()) {
            if (!c->bytesAvailable() && !c->waitForReadyRead(5000))
                break;
            out.write(c->readAll());
        }
        if (synced) {
            // The flush hands QFile's own buffer to the system first, since fsync works on the
            // descriptor and knows nothing of bytes still held in the process.
            out.flush();
            ::fsync(out.handle());
        }
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock starts once the server listens, so thread start and port binding are not measured,
    // while connecting is.
    const double t0 = now_s();
    {
        QTcpSocket c;
        c.connectToHost(QHostAddress::LocalHost, port);
        c.waitForConnected(10000);
        QFile in(from);
        in.open(QIODevice::ReadOnly);
        while (!in.atEnd()) {
            c.write(in.read(1 << 20));
            // QTcpSocket::write only queues, so without this wait a fast disk would pull the whole
            // file into memory. The shift binds tighter than the comparison: above 4194304 queued
            // bytes the loop drains, which bounds the queue at about 5 MB after the next 1 MB
            // block.
            while (c.bytesToWrite() > 4 << 20)
                c.waitForBytesWritten(5000);
        }
        // The queue must be empty before the disconnect, and the disconnect is what ends the
        // server's read loop.
        while (c.bytesToWrite() > 0)
            c.waitForBytesWritten(5000);
        c.disconnectFromHost();
        if (c.state() != QAbstractSocket::UnconnectedState)
            c.waitForDisconnected(10000);
    }
    // Joining before the clock is read makes the receiver's last writes, and its fsync when asked
    // for, part of the measured time.
    server.join();
    return now_s() - t0;
}
// The result check of a transfer: the copy holds the same bytes (not timed).
bool same_bytes(const QString &a, const QString &b)
{
    // A file that cannot be opened or a difference in size counts as not equal. With equal sizes
    // it is enough to watch the end of one file, as both are read in step in 16 MB blocks; two
    // empty files are equal.
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd())
        if (fa.read(16 << 20) != fb.read(16 << 20))
            return false;
    return true;
}
} // namespace

namespace {
// Starts a velmora-worker on a free loopback port over the home folder; null when it did not.
std::shared_ptr<CloudNode> start_worker(QProcess &worker, const QString &home, const QString &uuid)
{
    QDir().mkpath(home);
    // Only the error channel is passed through to the console. Standard output stays readable
    // here, because the worker announces its port and token on it.
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker")),
                 {QStringLiteral("--home"), home, QStringLiteral("--exit-with-parent")});
    worker.waitForStarted(10000);
    // A read may deliver half a line, so the loop waits for a complete one. It also ends when the
    // process exits, and then the match below fails and the caller gets null.
    while (worker.state() == QProcess::Running && !worker.canReadLine())
        worker.waitForReadyRead(10000);
    // Only the first line is looked at. A line such as "port=41873 token=abc" gives port 41873 and
    // token "abc"; anything else printed first makes the start count as failed. The caller keeps
    // the QProcess, which has to outlive the use of the returned node.
    const auto m = QRegularExpression(QStringLiteral("port=(\\d+) token=(\\S+)")).match(QString::fromUtf8(worker.readLine()));
    if (!m.hasMatch())
        return nullptr;
    auto node = std::make_shared<CloudNode>();
    node->uuid = uuid;
    node->name = uuid;
    node->dns_address = QStringLiteral("127.0.0.1");
    node->port = m.captured(1).toInt();
    node->set_access_token(m.captured(2));
    return node;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    check_bench_args(app.arguments(), QStringLiteral("the local Cloud Worker under load beside the plain engine and a loopback TCP copy"),
                     {{QStringLiteral("--file-mb"), QStringLiteral("MB"), QStringLiteral("size of the transferred file (1024)")},
                      {QStringLiteral("--heartbeats"), QStringLiteral("N"), QStringLiteral("heartbeats sent (10000)")},
                      {QStringLiteral("--step-runs"), QStringLiteral("N"), QStringLiteral("step round trips (1000)")},
                      {QStringLiteral("--chunk-mb"), QStringLiteral("MB"), QStringLiteral("chunk size of the transfer")},
                      {QStringLiteral("--replication-files"), QStringLiteral("N"), QStringLiteral("files of the replication case (300)")},
                      {QStringLiteral("--transfer-files"), QStringLiteral("N"), QStringLiteral("files of the folder transfer (10000)")},
                      {QStringLiteral("--replication-only"), {}, QStringLiteral("run only the replication case")},
                      {QStringLiteral("--transfer-only"), {}, QStringLiteral("run only the folder transfer")}});
    // The program name is dropped here and put back as the first entry of rest, so
    // parse_bench_args receives a list shaped like a normal argument list.
    QStringList raw = app.arguments().mid(1);
    qint64 file_mb = 1024, heartbeats = 10000, step_runs = 1000, chunk_mb = 0, replication_files = 300,
           transfer_files = 10000;
    bool replication_only = false, transfer_only = false;
    QStringList rest{app.arguments().first()};
    for (int i = 0; i < raw.size(); ++i) {
        // An option with a value takes two entries. From "--file-mb 256 --rows 1000" file_mb
        // becomes 256, and rest keeps the program name, "--rows" and "1000". An option that stands
        // last without its value is not taken here and goes to rest; text that is no number reads
        // as 0.
        if (raw[i] == QLatin1String("--file-mb") && i + 1 < raw.size())
            file_mb = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--heartbeats") && i + 1 < raw.size())
            heartbeats = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--step-runs") && i + 1 < raw.size())
            step_runs = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--chunk-mb") && i + 1 < raw.size())
            chunk_mb = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--replication-files") && i + 1 < raw.size())
            replication_files = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--transfer-files") && i + 1 < raw.size())
            transfer_files = raw[++i].toLongLong();
        else if (raw[i] == QLatin1String("--replication-only"))
            replication_only = true;
        else if (raw[i] == QLatin1String("--transfer-only"))
            transfer_only = true;
        else
            rest << raw[i];
    }
    const BenchArgs args = parse_bench_args(rest);
    QDir().mkpath(args.dir);
    const QString home = QDir(args.dir).filePath(QStringLiteral("worker_home"));
    QDir().mkpath(home);

    QProcess worker;
    // Declared after the process, so it is destroyed before it and its reference is still valid on
    // each early return below.
    const BenchWorkerStop stop{worker};
    auto node = start_bench_worker(worker, home);
    if (!node)
        return 1;
    const qint64 wpid = worker.processId();
    APIManager &api = api_manager_glbl();
    // Zero, the default, leaves the chunk size of the API manager as it is. A value of 8 sets
    // 8388608 bytes, and it holds for all later parts, which share this one manager.
    if (chunk_mb > 0)
        api.chunk_size = chunk_mb << 20;

    std::printf("| part | figure | velmora-worker | peer in the same run |\n|---|---|---|---|\n");

    // Filled by the large file part and read by the replication part as its reference; the
    // negative start value means that nothing was measured.
    double t_send_receive = -1;
    // Soak: heartbeats and step runs on one worker; memory of both processes before and after.
    if (!replication_only && !transfer_only) {
        const QString csv = QDir(home).filePath(QStringLiteral("soak.csv"));
        // QFile::copy does not overwrite, so a file left by an earlier run has to go first.
        QFile::remove(csv);
        QFile::copy(bench_csv(args.dir, 10000), csv);
        WorksheetManager wsm(node);
        if (!wsm.load(std::make_shared<NodeFileConnConf>(csv)).success) {
            std::fprintf(stderr, "load failed\n");
            return 1;
        }
        // Taken after the load, so the growth printed below covers the heartbeats and step runs
        // and not the loading of the data. Process id 0 stands for this application.
        const std::int64_t app0 = rss_anon(0), w0 = rss_anon(wpid);
        // One counter serves both loops: a failed heartbeat and a failed step run each add one,
        // and the run goes on.
        qint64 lost = 0;
        double t0 = now_s();
        for (qint64 i = 0; i < heartbeats; ++i)
            if (!api.get_op_result(wsm.webs_client, HeartBeatRequest()).success)
                ++lost;
        const double hb_s = now_s() - t0;
        const StepList steps{Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("amount")}},
                                                             {StepParam::ASCENDING_LIST, QVariantList{false}}})};
        t0 = now_s();
        for (qint64 i = 0; i < step_runs; ++i)
            if (!wsm.run_step_list_on_node(steps, true).success)
                ++lost;
        const double st_s = now_s() - t0;
        std::printf("| soak | %lld heartbeats | %.3f s (%.0f µs each) | |\n", (long long)heartbeats, hb_s, hb_s * 1e6 / double(heartbeats));
        std::printf("| soak | %lld step runs (sort of 10,000 rows) | %.3f s | |\n", (long long)step_runs, st_s);
        std::printf("| soak | lost answers | %lld | |\n", (long long)lost);
        std::printf("| soak | anonymous memory growth, application / worker | %+.1f MB / %+.1f MB | |\n",
                    mb(rss_anon(0) - app0), mb(rss_anon(wpid) - w0));
        api.kill_worker(node, wsm.webs_client->worker_id);
    }

    // get_df of the whole frame against a Parquet write and read of the same rows.
    for (qint64 rows : replication_only || transfer_only ? QList<qint64>{} : args.sizes) {
        const QString csv = QDir(home).filePath(QStringLiteral("rows_%1.csv").arg(rows));
        if (!QFileInfo::exists(csv))
            QFile::copy(bench_csv(args.dir, rows), csv);
        // The load asks for a sample of the top 10 rows for the application, so the whole frame is
        // left to the get_df call, which sets its own method to ALL.
        WorksheetManager wsm(node, SamplingSettings{});
        wsm.sampling_settings->sampling_technique = QStringLiteral("TOP");
        wsm.sampling_settings->sample_size_app = 10;
        if (!wsm.load(std::make_shared<NodeFileConnConf>(csv)).success)
            return 1;
        GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        // Becomes -1 when no frame came back. It is printed beside the requested rows, so a short
        // or failed answer shows in the table instead of passing as a fast one.
        std::int64_t got_rows = 0;
        const double t_df = best_of(2, [&] {
            auto [df, r] = api.get_df(wsm.webs_client, all);
            got_rows = df ? df->num_rows() : -1;
        });
        // The peer works on the same CSV, read outside its timing, so only the Parquet write and
        // read are compared. A ratio above 1 means the worker took longer: 0.30 s against 0.20 s
        // prints 1.50x.
        const DataFrame local = read_data_file(csv);
        const QString pq = QDir(args.dir).filePath(QStringLiteral("peer.parquet"));
        const double t_pq = best_of(2, [&] {
            write_parquet(local, pq);
            (void)read_parquet(pq);
        });
        QByteArray bytes;
        // Encoding and decoding are also timed in memory, to show how much of the get_df time the
        // format alone can account for. The decode uses the bytes left by the last encode, so the
        // order matters.
        const double t_enc = best_of(2, [&] { bytes = write_parquet_bytes(local); });
        const double t_dec = best_of(2, [&] { (void)read_parquet_bytes(bytes); });
        std::printf("| get_df | %lld rows (%lld came back) | %.3f s | %.3f s Parquet write + read (%.2fx) |\n",
                    (long long)rows, (long long)got_rows, t_df, t_pq, t_df / t_pq);
        std::printf("| get_df | %lld rows: in memory, encode / decode / %.0f MB | %.3f s / %.3f s | |\n", (long long)rows,
                    mb(bytes.size()), t_enc, t_dec);
        api.kill_worker(node, wsm.webs_client->worker_id);
    }

    // A large file both ways, against a plain loopback TCP copy.
    {
        // This part has no condition and also runs with --replication-only and --transfer-only:
        // the folder transfer sends big.bin again, and the replication is compared with the time
        // measured here.
        auto [client, id, made] = api.create_worker(node);
        const QString big = QDir(args.dir).filePath(QStringLiteral("big.bin"));
        // A file of the right size is kept from an earlier run. Size is enough as a test because
        // the content follows a fixed pattern, the same 1 MB block repeated file_mb times.
        if (QFileInfo(big).size() != file_mb << 20) {
            QFile f(big);
            f.open(QIODevice::WriteOnly);
            QByteArray block(1 << 20, '\0');
            for (int i = 0; i < block.size(); ++i)
                block[i] = char((i * 131) ^ (i >> 7));
            for (qint64 i = 0; i < file_mb; ++i)
                f.write(block);
        }
        PeakSampler app_peak(0, 5), worker_peak(wpid, 5);
        double t0 = now_s();
        const OPResult up = api.upload_file(big, QStringLiteral("big.bin"), client);
        const double t_up = now_s() - t0;
        const QString back = QDir(args.dir).filePath(QStringLiteral("back"));
        t0 = now_s();
        // The canonical home is used both in the path and as the prefix to cut, so what remains is
        // "big.bin" and the file lands as back/big.bin, where the byte comparison looks for it.
        const OPResult down = api.download_files({.node_path_list = {QDir(home).canonicalPath() + QStringLiteral("/big.bin")},
                                                  .client_dir_path = back,
                                                  .node_path_to_cut = QDir(home).canonicalPath(),
                                                  .webs_client = client});
        const double t_down = now_s() - t0;
        t_send_receive = t_up + t_down;
        // Both samplers span the upload and the download, so each figure is the peak over the two
        // directions together.
        const std::int64_t pa = app_peak.finish(), pw = worker_peak.finish();
        const double t_tcp = tcp_copy_seconds(big, QDir(args.dir).filePath(QStringLiteral("tcp.bin")));
        // Both ends write through a sync before the file counts as there; the same copy synced:
        const double t_tcp_synced = tcp_copy_seconds(big, QDir(args.dir).filePath(QStringLiteral("tcp.bin")), true);
        // The comparison runs only after a successful download. It covers the whole round trip, so
        // a copy damaged on the way up also shows as FAILED, on the line of the received file.
        const bool same = down.success && same_bytes(back + QStringLiteral("/big.bin"), big);
        std::printf("| file | %lld MB sent | %.3f s%s | %.3f s TCP copy (%.2fx); %.3f s synced (%.2fx) |\n", (long long)file_mb, t_up,
                    up.success ? "" : " FAILED", t_tcp, t_up / t_tcp, t_tcp_synced, t_up / t_tcp_synced);
        std::printf("| file | %lld MB received | %.3f s%s | (%.2fx); synced (%.2fx) |\n", (long long)file_mb, t_down,
                    down.success && same ? "" : " FAILED", t_down / t_tcp, t_down / t_tcp_synced);
        std::printf("| file | peak memory growth, application / worker | %.1f MB / %.1f MB | chunk %.1f MB, %s |\n", mb(pa),
                    mb(pw), mb(api.chunk_size), client && client->uses_bulk_road() ? "bulk road" : "web socket");
        // Only the worker's copy is removed; the source in the bench folder is needed by the next
        // part and saves time in a later run.
        QFile::remove(QDir(home).filePath(QStringLiteral("big.bin")));
    }
    // The file transfer tab's manager: the same large file, then a folder of small files, local to
    // the worker and back, beside the chunked send and receive of the same files in this run.
    if (!replication_only) {
        const QString big = QDir(args.dir).filePath(QStringLiteral("big.bin"));
        const QString small_dir = QDir(args.dir).filePath(QStringLiteral("small"));
        // The folder is rebuilt from scratch when the number of files differs. At the default of
        // 10000 files of 1024 bytes it holds just under 10 MB, so the cost per file outweighs the
        // bytes.
        if (QDir(small_dir).entryList(QDir::Files).size() != transfer_files) {
            QDir(small_dir).removeRecursively();
            QDir().mkpath(small_dir);
            const QByteArray body(1024, 'v');
            for (qint64 i = 0; i < transfer_files; ++i) {
                QFile f(QDir(small_dir).filePath(QStringLiteral("f_%1.bin").arg(i)));
                f.open(QIODevice::WriteOnly);
                f.write(body);
            }
        }
        const QString canon = QDir(home).canonicalPath();
        // Runs one direction through FileTransferManager. Going up, the parent of the source is
        // cut, so the folder "small" arrives as ftm/small; coming back, canon/ftm is cut, so it
        // lands as small below the target folder. The time includes get_ready as well as the
        // transfer.
        auto through_manager = [&](const QString &source, const QString &target_folder, bool up, qint64 &updates) {
            velmoracore::FileTransferDef def;
            def.src_path_list = {source};
            def.src_path_prefix_to_cut = up ? QFileInfo(source).absolutePath() : canon + QStringLiteral("/ftm");
            if (up) {
                def.src_conn_conf = std::make_shared<LocalFileConnConf>();
                def.target_conn_conf = std::make_shared<NodeFileConnConf>();
                def.target_node = node;
            } else {
                def.src_conn_conf = std::make_shared<NodeFileConnConf>();
                def.src_node = node;
                def.target_conn_conf = std::make_shared<LocalFileConnConf>();
            }
            def.target_folder_path = target_folder;
            // One progress report per chunk reaches the UI thread's queue in the tab.
            velmoracore::FileTransferManager mgr(def, [&](const QString &, qint64) { ++updates; });
            const double t0 = now_s();
            OPResult r = mgr.get_ready();
            if (r.success)
                r = mgr.transfer();
            return std::pair{now_s() - t0, r.success};
        };
        // The peer sends file by file on one worker, created before the clock starts and ended
        // after it stops. After the first failure the remaining uploads are skipped, so the time
        // only counts when the flag is true.
        auto through_api = [&](const QStringList &files, const QString &node_folder) {
            auto [client, id, made] = api.create_worker(node);
            const double t0 = now_s();
            bool ok = made.success;
            for (const QString &f : files)
                ok = ok && api.upload_file(f, node_folder + QLatin1Char('/') + QFileInfo(f).fileName(), client).success;
            const double t = now_s() - t0;
            api.kill_worker(node, id);
            return std::pair{t, ok};
        };
        // Reads back what through_api stored, as one recursive download of the folder, so it has
        // to run after it with the same folder name.
        auto fetch_api = [&](const QString &node_folder, const QString &local) {
            auto [client, id, made] = api.create_worker(node);
            const double t0 = now_s();
            const OPResult r = api.download_files({.node_path_list = {canon + QLatin1Char('/') + node_folder},
                                                   .client_dir_path = local,
                                                   .node_path_to_cut = canon,
                                                   .recursive = true,
                                                   .webs_client = client});
            const double t = now_s() - t0;
            api.kill_worker(node, id);
            return std::pair{t, r.success && made.success};
        };
        QStringList small_files;
        for (const QString &n : QDir(small_dir).entryList(QDir::Files))
            small_files << QDir(small_dir).filePath(n);
        const double t_tcp = tcp_copy_seconds(big, QDir(args.dir).filePath(QStringLiteral("tcp.bin")));
        struct Case {
            const char *what;
            QString source;
            QStringList files;
            QString folder;
        };
        for (const Case &c : {Case{"1 large file", big, {big}, QStringLiteral("ftm_api_big")},
                              Case{"small files", small_dir, small_files, QStringLiteral("ftm_api_small")}}) {
            qint64 up_updates = 0, down_updates = 0;
            PeakSampler app_peak(0, 5);
            const auto [t_up, ok_up] = through_manager(c.source, QStringLiteral("ftm"), true, up_updates);
            const QString back = QDir(args.dir).filePath(QStringLiteral("ftm_back"));
            QDir(back).removeRecursively();
            const auto [t_down, ok_down] =
                through_manager(canon + QStringLiteral("/ftm/") + QFileInfo(c.source).fileName(), back, false, down_updates);
            // Sampling stops before the peer runs, so the figure belongs to the manager's two
            // directions alone.
            const std::int64_t pa = app_peak.finish();
            const auto [t_api_up, ok_api_up] = through_api(c.files, c.folder);
            const QString api_back = QDir(args.dir).filePath(QStringLiteral("api_back"));
            QDir(api_back).removeRecursively();
            const auto [t_api_down, ok_api_down] = fetch_api(c.folder, api_back);
            std::printf("| transfer | %s (%lld), local to worker | %.3f s%s | %.3f s upload_file (%.2fx); TCP copy of the large file %.3f s |\n",
                        c.what, (long long)c.files.size(), t_up, ok_up ? "" : " FAILED", t_api_up,
                        t_api_up > 0 ? t_up / t_api_up : 0.0, t_tcp);
            std::printf("| transfer | %s, worker to local | %.3f s%s | %.3f s download_files (%.2fx)%s |\n", c.what, t_down,
                        ok_down ? "" : " FAILED", t_api_down, t_api_down > 0 ? t_down / t_api_down : 0.0,
                        ok_api_up && ok_api_down ? "" : " (peer FAILED)");
            std::printf("| transfer | %s: progress reports up / down, peak application memory growth | %lld / %lld, %.1f MB | chunk %.1f MB |\n",
                        c.what, (long long)up_updates, (long long)down_updates, mb(pa), mb(api.chunk_size));
            // Both worker folders are emptied after each case, since the next one writes to the
            // same ftm folder.
            QDir(canon + QStringLiteral("/ftm")).removeRecursively();
            QDir(canon + QLatin1Char('/') + c.folder).removeRecursively();
        }
    }
    // Replication: the same bytes spread over many files, copied from one worker to another
    // through this process, against the send and the receive of the one file above.
    if (!transfer_only) {
        QProcess src_proc, dst_proc;
        const QString src_home = QDir(args.dir).filePath(QStringLiteral("replica_src"));
        const QString dst_home = QDir(args.dir).filePath(QStringLiteral("replica_dst"));
        // The target starts empty so that every run copies all files, while the source folder is
        // kept and its files are reused when their sizes fit.
        QDir(dst_home).removeRecursively();
        auto src = start_worker(src_proc, src_home, QStringLiteral("replica-src"));
        auto dst = start_worker(dst_proc, dst_home, QStringLiteral("replica-dst"));
        if (!src || !dst) {
            std::fprintf(stderr, "the replication workers did not start\n");
            return 1;
        }
        const qint64 total = file_mb << 20;
        const qint64 n = std::max<qint64>(1, replication_files);
        qint64 written = 0;
        for (qint64 i = 0; i < n; ++i) {
            // Sizes vary around the mean, so most files take several chunks and some one.
            const qint64 size = i == n - 1 ? total - written : (total / n) * (1 + (i % 5)) / 3;
            // Files are spread over ten folders by their last digit: number 23 becomes
            // set_3/file_23.bin.
            const QString path = QDir(src_home).filePath(QStringLiteral("set_%1/file_%2.bin").arg(i % 10).arg(i));
            if (QFileInfo(path).size() != size) {
                QDir().mkpath(QFileInfo(path).absolutePath());
                QFile f(path);
                f.open(QIODevice::WriteOnly);
                QByteArray block(std::min<qint64>(size, 1 << 20), '\0');
                for (int k = 0; k < block.size(); ++k)
                    block[k] = char((k * 131) ^ (k >> 7) ^ int(i));
                // The last write is cut to what is left. For 1193046 bytes the loop writes
                // 1048576, then 144470, and stops because left has dropped below zero.
                for (qint64 left = size; left > 0; left -= block.size())
                    f.write(block.constData(), std::min<qint64>(left, block.size()));
            }
            // Reused files count too, otherwise the size of the last file would come out too
            // large.
            written += size;
        }
        PeakSampler app_peak(0, 5), src_peak(src_proc.processId(), 5), dst_peak(dst_proc.processId(), 5);
        const double t0 = now_s();
        const OPResult r = cloud_node_ops_glbl().replicate_node(src, dst);
        const double t_rep = now_s() - t0;
        const std::int64_t pa = app_peak.finish(), ps = src_peak.finish(), pd = dst_peak.finish();
        std::printf("| replication | %lld MB in %lld files, worker to worker | %.3f s%s | %.3f s send + receive (%.2fx) |\n",
                    (long long)(written >> 20), (long long)n, t_rep, r.success ? "" : " FAILED", t_send_receive,
                    t_send_receive > 0 ? t_rep / t_send_receive : 0.0);
        std::printf("| replication | peak memory growth, application / source / target | %.1f MB / %.1f MB / %.1f MB | chunk %.1f MB |\n",
                    mb(pa), mb(ps), mb(pd), mb(api.chunk_size));
        // Both are told to stop before either is waited for, so they shut down side by side.
        src_proc.terminate();
        dst_proc.terminate();
        src_proc.waitForFinished(5000);
        dst_proc.waitForFinished(5000);
    }
    worker.terminate();
    worker.waitForFinished(5000);
    return 0;
}
