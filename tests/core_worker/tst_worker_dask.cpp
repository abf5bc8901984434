// The Dask engine on the real velmora-worker: a worksheet loaded with the engine DASK runs its
// steps on a two-process dask.distributed cluster on loopback (the worker's own local cluster,
// or a scheduler and workers this test starts), with the core engine's results.

#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/api/api_def_svc.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/io/csv_reader.h"
#include "core/data/data_frame.h"
#include "core/data/eng_conf.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/data/profile_report.h"
#include "core/data/step.h"
#include "core/data/worksheet_manager.h"
#include "stoppable_ask.h"
#include "support/ascii_byte_utf16.h"
#include "support/db_servers.h"
#include "support/s3rver_fixture.h"
#include "core/base/core_def.h"
#include "support/worker_fixture.h"
#include "worker_peer.h"
#include "support/test_waits.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <thread>

using namespace velmoracore;
using velmoratest::WorkerFixture;
using velmoratest::WorkerFixtureOptions;

// Runs worksheets on a real worker with its Dask engine and compares frames, warnings, statistics,
// pages, exports and generated code with what the core engine gives in this process. Free helpers
// write deterministic files, turn frames into comparable rows, read processes and sockets from
// /proc, and start a scheduler with two workers. The test class shares one worker, whose home gets
// its files in initTestCase before the other tests read them. Worksheets are cached by path, so a
// test that runs steps on a cached one resets them first. Tests that need another budget, a
// scheduler at an address or a killed process start a separate worker, usually on a copy of that
// home. Files in a shared gate folder hold loads and steps half way, so that a cancel meets them
// there.
Q_DECLARE_METATYPE(velmoracore::Step)
Q_DECLARE_METATYPE(velmoracore::StepList)

namespace {

// The worksheet's code, made on the worker as a Dask library in code/<export_name>/dask.
OPResult generate_dask_library(WorksheetManager &remote, const QString &worksheet, const QString &export_name)
{
    // The response pointer is null when no answer came, and the return line turns that into a
    // failed OPResult, so callers check one value. Callers then put the export's dask folder on
    // Python's path and import the module as export name, dot, worksheet name: the worksheet truth
    // exported as late_truth is imported as late_truth.truth.
    GenerateCodeRequest gen;
    gen.engine = QStringLiteral("DASK");
    gen.template_list = {QStringLiteral("PYTHON_LIB")};
    gen.worksheet_name = worksheet;
    gen.export_name = export_name;
    const APIResponsePtr made = remote.api_manager->get_response(remote.webs_client, gen);
    return made ? made->op_result : OPResult::fail(QStringLiteral("The worker gave no answer to the code request"));
}

// Expectations below rest on its divisors. 900 / 3 gives row groups of 300 rows, and 900 / 6 gives
// 150 rows for each value of k, so filters that drop one and then two values of k leave 750 and
// 600 rows. Another number has to keep both divisions exact.
constexpr int kRows = 900;

// Three thirds that differ in what whole-column steps look at: the categories of g, where x
// is missing and its range, how many parts t splits into.
QByteArray fixture_csv()
{
    QByteArray out = "id,g,x,t,d,k\n";
    for (int i = 0; i < kRows; ++i) {
        // Rows 0 to 299 give 0, rows 300 to 599 give 1 and rows 600 to 899 give 2. The
        // multiplication has to come first: in whole numbers, i / kRows would be 0 for each row.
        const int third = i * 3 / kRows;
        QByteArray g, x, t;
        if (third == 0) {
            g = i % 2 ? "a" : "b";
            // Runs from 10 to 49 without a gap, against 100 to 129 in the second third and -8.5 to
            // -0.5 in the last. The column's maximum therefore sits in the second third and its
            // minimum in the last, and an average taken from one part of the rows is not the
            // column's average.
            x = QByteArray::number((i * 7) % 40 + 10);
            t = "p";
        } else if (third == 1) {
            g = "c";
            // Rows 300, 305, 310 and so on have no x, 60 of the 300. The default QByteArray puts
            // nothing between the two commas, which reads back as a missing value.
            x = i % 5 == 0 ? QByteArray() : QByteArray::number((i * 11) % 30 + 100);
            t = i % 2 ? "p-q" : "r";
        } else {
            // Row numbers that divide by 4 have no g; of the others, multiples of 3 get the
            // accented text and the rest get d. Row 601 gives d, row 603 the accented text and row
            // 604 a gap. Neither text occurs in an earlier third, so the list of categories cannot
            // be learnt from the first rows. The accented text also takes more bytes than
            // characters in UTF-8.
            g = i % 4 == 0 ? QByteArray() : (i % 3 ? "d" : "café");
            x = i % 7 == 0 ? QByteArray() : QByteArray::number(-(i % 9) - 0.5);
            // left() keeps 1, 3, 5 or 7 characters, which is one to four parts: row 604 gives p,
            // row 601 p-q, row 602 p-q-r and row 607 all four. The first two thirds have at most
            // two parts, so the number of columns a full split needs is known from this third
            // alone.
            t = i % 3 == 0 ? QByteArray() : QByteArray("p-q-r-s").left(1 + 2 * (i % 4));
        }
        // The day stops at 28 so that it exists in each month: row 27 gives 2024-04-28. The months
        // come round every 12 rows, so one month's rows lie in all three thirds and a monthly sum
        // has to join partitions.
        const QByteArray d = QStringLiteral("2024-%1-%2").arg(1 + i % 12, 2, 10, QLatin1Char('0')).arg(1 + i % 28, 2, 10, QLatin1Char('0')).toUtf8();
        out += QByteArray::number(i) + ',' + g + ',' + x + ',' + t + ',' + d + ',' + QByteArray::number(i % 6) + '\n';
    }
    return out;
}

// Six rows for five keys. Against the 150 rows that the fixture has for each k, key 1 matches
// twice and key 5 not at all. An inner join thus gives 150 + 2 * 150 + 3 * 150 = 900 rows, and a
// left join keeps the 150 rows of key 5 as well, 1050 in all. The name x is in both files, so a
// join also has a clash of names to settle.
QByteArray right_csv()
{
    QByteArray out = "k,label,x\n";
    for (int i = 0; i < 5; ++i) // no row for k == 5; k == 1 twice
        out += QByteArray::number(i) + ",L" + QByteArray::number(i) + ',' + QByteArray::number(i * 0.25) + '\n';
    out += "1,L1b,9\n";
    return out;
}

// A failing check in here marks the running test as failed but returns from this function alone,
// so the caller goes on with a missing or short file. Those macros return without a value, which
// is why the function has to stay void. The folder is made first, since opening a file for writing
// does not create it. The file is flushed and closed as f goes out of scope, so it is complete
// when the caller names it to a worker.
void write_fixture(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Makes a step in one expression, so that step lists can be written inline in the data tables. The
// parameters come by value and are moved into the step.
Step S(StepType t, StepParams p)
{
    Step s(t);
    s.step_params = std::move(p);
    return s;
}

// The text by which difference() compares two cells. Decimals are written with 10 significant
// digits, so 0.1 + 0.2 and 0.3 both read 0.3 and the last bits of a sum may differ. Where they may
// not, the tests use bit_difference(). A gap has a text of its own, which keeps it apart from an
// empty text.
QString cell(const DataFrame &df, int c, std::int64_t r)
{
    const Column &col = df.column(c);
    if (col.is_na(r))
        return QStringLiteral("<NA>");
    if (col.dtype() == DType::FLOAT64 || col.dtype() == DType::FLOAT32)
        return QString::number(col.as_double(r), 'g', 10);
    return df.cell_text(r, c);
}

// Gives one string for each row, with the cells joined by bars. The list `only` picks columns but
// does not order them: the cells follow the frame's own column order, so two frames can match on
// the picked columns only if these stand in the same order in both. An empty list takes all
// columns.
QStringList rows_of(const DataFrame &df, const QStringList &only = {})
{
    QStringList rows;
    for (std::int64_t r = 0; r < df.num_rows(); ++r) {
        QStringList cells;
        for (int c = 0; c < df.num_cols(); ++c)
            if (only.isEmpty() || only.contains(df.col_name(c)))
                cells << cell(df, c, r);
        rows << cells.join(QLatin1Char('|'));
    }
    return rows;
}

// Same columns, types and rows; in_any_order: the rows as a set, with the columns `ordered`
// still in the core engine's order (a sort's keys: only rows with equal keys may move).
QString difference(const DataFrame &got, const DataFrame &want, bool in_any_order, const QStringList &ordered = {})
{
    // Names and types are settled before the rows, because the rows are compared as text: a whole
    // number 1 and a text 1 would look the same there.
    if (got.columns() != want.columns())
        return QStringLiteral("columns %1 vs %2").arg(got.columns().join(','), want.columns().join(','));
    if (got.dtypes() != want.dtypes())
        return QStringLiteral("types %1 vs %2").arg(got.dtypes().join(','), want.dtypes().join(','));
    QStringList a = rows_of(got), b = rows_of(want);
    if (a.size() != b.size())
        return QStringLiteral("rows %1 vs %2").arg(a.size()).arg(b.size());
    if (in_any_order) {
        // The key order has to be read before the rows are sorted, as sorting wipes it out. With
        // the first column as key, the rows (1,a), (1,b), (2,c) and (1,b), (1,a), (2,c) agree:
        // both give the keys 1, 1, 2, and the sorted rows are equal. If (2,c) came first, the keys
        // would read 2, 1, 1 and the comparison would end here.
        if (!ordered.isEmpty() && rows_of(got, ordered) != rows_of(want, ordered))
            return QStringLiteral("the sort keys are in another order");
        // From here on, a row number in the message below is a place among the sorted texts and no
        // longer a row of the frame.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
    }
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return QStringLiteral("row %1: %2 vs %3").arg(i).arg(a[i], b[i]);
    return {};
}

// Empty when got holds want's columns, types and cells, each decimal to the bit (a sign of
// zero included), else the first difference.
QString bit_difference(const DataFrame &got, const DataFrame &want)
{
    if (got.columns() != want.columns())
        return QStringLiteral("columns %1 vs %2").arg(got.columns().join(','), want.columns().join(','));
    if (got.dtypes() != want.dtypes())
        return QStringLiteral("types %1 vs %2").arg(got.dtypes().join(','), want.dtypes().join(','));
    // This check also keeps the loops within bounds, since they count the rows of want and read
    // the same rows of got.
    if (got.num_rows() != want.num_rows())
        return QStringLiteral("rows %1 vs %2").arg(got.num_rows()).arg(want.num_rows());
    for (int c = 0; c < want.num_cols(); ++c) {
        const Column &a = got.column(c), &b = want.column(c);
        // Taken from want alone, because the lists of types were found equal above and got's
        // column is therefore of the same kind.
        const bool decimals = b.dtype() == DType::FLOAT64 || b.dtype() == DType::FLOAT32;
        for (std::int64_t r = 0; r < want.num_rows(); ++r) {
            // Gaps are settled before a value is read, so the comparison of bytes below does not
            // depend on which NaN pattern a gap happens to hold.
            if (a.is_na(r) != b.is_na(r))
                return QStringLiteral("row %1 of %2: a gap on one side only").arg(r).arg(want.col_name(c));
            if (b.is_na(r))
                continue;
            // A float32 widens to double without loss, so one comparison of eight bytes serves
            // both widths. For other types x and y stay 0 and the texts of the cells decide.
            const double x = decimals ? a.as_double(r) : 0, y = decimals ? b.as_double(r) : 0;
            // memcmp sees what == would not: 0.0 and -0.0 are equal as numbers but differ in the
            // sign bit. The message writes 17 significant digits, enough to tell two neighbouring
            // doubles apart.
            if (decimals ? std::memcmp(&x, &y, sizeof x) != 0 : got.cell_text(r, c) != want.cell_text(r, c))
                return QStringLiteral("row %1 of %2: %3 vs %4")
                    .arg(r)
                    .arg(want.col_name(c), decimals ? QString::number(x, 'g', 17) : got.cell_text(r, c),
                         decimals ? QString::number(y, 'g', 17) : want.cell_text(r, c));
        }
    }
    return {};
}

EngConf dask_engine()
{
    EngConf e;
    e.eng = VMREng::DASK;
    return e;
}

// The cast gives null for two cases: no answer at all, and an answer of another type.
std::shared_ptr<GetWSStateResponse> state_of(WorksheetManager &wsm)
{
    return std::dynamic_pointer_cast<GetWSStateResponse>(wsm.api_manager->get_response(wsm.webs_client, GetWSStateRequest()));
}

// Asks for the whole frame instead of a sample. When the request fails, the reason is logged and
// an empty frame comes back, so the failure shows in the caller's comparison as a difference in
// columns or rows.
DataFrame whole_frame(WorksheetManager &wsm)
{
    GetDFRequest all;
    all.sampling_method = QStringLiteral("ALL");
    auto [df, got] = wsm.api_manager->get_df(wsm.webs_client, all);
    if (!got.success || !df)
        qWarning() << "get_df failed:" << got.msg.value_or(QString());
    return df ? *df : DataFrame();
}

quint16 free_port()
{
    QTcpServer s;
    // Port 0 lets the system choose a free port. The socket closes as the function returns, which
    // gives the number back for a scheduler to listen on.
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The python3-distributed commands on loopback: a scheduler and two worker processes with
// the worker's partition module on their path.
class DaskCommands {
public:
    // tls: the arguments of TLS files (every process presents them); the address is then tls://.
    explicit DaskCommands(quint16 port, QStringList tls = {}) : m_port(port), m_tls(std::move(tls)) {}
    // Runs also when a test leaves early at a failed check, so the processes end with the test
    // that started them.
    ~DaskCommands() { stop(); }
    QString address() const
    {
        // The scheme follows from the TLS arguments alone. The dask-worker processes started below
        // get this address, and the tests hand the same text to velmora-worker as its scheduler.
        return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls.isEmpty() ? QStringLiteral("tcp") : QStringLiteral("tls")).arg(m_port);
    }

    bool start(const QProcessEnvironment &env)
    {
        // The scheduler is started first, since the two workers are given its address. run() waits
        // until a process has started, not until the scheduler listens or the workers have joined
        // it. The result of start() accordingly says that the scheduler's process is alive and no
        // more than that.
        m_scheduler = run(QStringLiteral("/usr/bin/dask-scheduler"),
                          QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                      QString::number(m_port), QStringLiteral("--no-dashboard")}
                              + (m_tls.isEmpty() ? QStringList() : QStringList{QStringLiteral("--protocol"), QStringLiteral("tls")}) + m_tls,
                          env);
        // With one thread in each of two processes, each works on one partition at a time, so at
        // most two partitions are under way at once.
        for (int i = 0; i < 2; ++i)
            m_workers.push_back(run(QStringLiteral("/usr/bin/dask-worker"),
                                    QStringList{address(), QStringLiteral("--nthreads"), QStringLiteral("1"), QStringLiteral("--host"),
                                                QStringLiteral("127.0.0.1"), QStringLiteral("--no-dashboard")} + m_tls,
                                    env));
        return m_scheduler->state() != QProcess::NotRunning;
    }
    // SIGKILL cannot be caught, so the scheduler ends without a word to its workers or clients.
    // The QProcess object is kept: stop() later finds it not running and passes over it, while the
    // workers are still there for stop() to end.
    void kill_scheduler()
    {
        ::kill(pid_t(m_scheduler->processId()), SIGKILL);
        m_scheduler->waitForFinished(10000);
    }
    void stop()
    {
        // The workers are ended before the scheduler they are connected to. Emptying the list and
        // resetting the pointer makes a second call do nothing, which the destructor relies on
        // after an explicit stop().
        for (auto &p : m_workers)
            end(*p);
        if (m_scheduler)
            end(*m_scheduler);
        m_workers.clear();
        m_scheduler.reset();
    }

private:
    static std::unique_ptr<QProcess> run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        // Merging sends standard error to the place where standard output goes, here the null
        // device. The logs need no reader then, and no process can block on a full pipe.
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        p->waitForStarted(velmora_test::wait_ms());
        return p;
    }
    // Asks with SIGTERM first, so that a process can close its connections, and uses SIGKILL when
    // it is still there after 10 seconds. The waits also collect the ended child, which would
    // otherwise stay behind as a zombie.
    static void end(QProcess &p)
    {
        if (p.state() == QProcess::NotRunning)
            return;
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    quint16 m_port;
    QStringList m_tls;
    std::unique_ptr<QProcess> m_scheduler;
    std::vector<std::unique_ptr<QProcess>> m_workers;
};

QProcessEnvironment cluster_env(const QString &mark_dir, int partition_ms)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces a PYTHONPATH that this process may have inherited, so the cluster's Python finds
    // its modules in the build's own folder.
    env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(VELMORA_OUT_DIR "/python"));
    // Above 0 the variables are set as a pair: the pause on a partition, and the folder in which
    // wait_for_mark() looks for marks. At 0 neither is added and mark_dir has no effect, which
    // suits a cluster that should run without pauses.
    if (partition_ms > 0) {
        env.insert(QStringLiteral("VELMORA_DASK_TEST_PARTITION_MS"), QString::number(partition_ms));
        env.insert(QStringLiteral("VELMORA_DASK_TEST_MARK_DIR"), mark_dir);
    }
    return env;
}

// The process id of a cluster process that has started a step's partition, once one has.
qint64 wait_for_mark(const QString &dir, int timeout_ms = velmora_test::wait_ms())
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        const QStringList marks = QDir(dir).entryList({QStringLiteral("started-*")}, QDir::Files);
        // The process id is what follows the first dash of the file name, so started-4711 gives
        // 4711. When several marks are there, the first by name is taken; any cluster process at
        // work will do for the callers.
        if (!marks.isEmpty())
            return marks.first().section(QLatin1Char('-'), 1).toLongLong();
        // qWait keeps this thread's events going between two looks at the folder, which a plain
        // sleep would not do.
        QTest::qWait(50);
    }
    // Stands for a timeout, as no mark carries the process id 0. A caller has to check for it
    // before it passes the result to kill(), where 0 means the caller's own process group.
    return 0;
}

// A process and every process below it.
QList<qint64> process_tree(qint64 root)
{
    QList<qint64> out{root};
    // The list grows while it is walked, so the loop goes by index and asks for the size anew each
    // time; iterators would not survive the appends. Process 10 with the children 11 and 12, and
    // 13 below 11, gives 10, 11, 12, 13, with the root in front. This is a snapshot: it has to be
    // taken before the root is stopped, since orphans get another parent and cannot be reached
    // from the root afterwards.
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString task_dir = QStringLiteral("/proc/%1/task").arg(out[i]);
        // The kernel lists children under the thread that started them, so the files of all
        // threads are read and not just the main one. For a thread or process that has ended
        // meanwhile the file does not open and adds nothing.
        for (const QString &t : QDir(task_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(task_dir + QLatin1Char('/') + t + QStringLiteral("/children"));
            if (f.open(QIODevice::ReadOnly))
                for (const QString &c : QString::fromLatin1(f.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                    if (!out.contains(c.toLongLong()))
                        out << c.toLongLong();
        }
    }
    return out;
}

// Whether the process still runs (a zombie has ended).
bool process_running(qint64 p)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(p));
    // Without this file the process has ended and its parent has collected it.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the program's name, which stands in brackets and may contain
    // brackets or blanks itself, so the last closing bracket is the one to look for. In 812 (my)
    // prog) Z 1, the character two places after it is the Z of a zombie.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

struct Listener {
    QString address; // as /proc/net/tcp{,6} spells it, in hex
    quint16 port = 0;
    bool loopback = false;
};

// The listening TCP sockets of these processes, from /proc/net/tcp and tcp6.
QList<Listener> listeners_of(const QList<qint64> &pids)
{
    QSet<QString> inodes;
    for (qint64 pid : pids) {
        const QString fd_dir = QStringLiteral("/proc/%1/fd").arg(pid);
        // The links in this folder point to names such as socket:[4711] that are no files on disk.
        // Qt counts such links as system entries and leaves them out unless QDir::System is given.
        for (const QString &fd : QDir(fd_dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fd_dir + QLatin1Char('/') + fd);
            const QString name = QFileInfo(target).fileName();
            // symLinkTarget() makes an absolute path of the target, hence the use of the file name
            // above. Without its first 8 characters and its last one, socket:[4711] leaves the
            // inode 4711.
            if (name.startsWith(QLatin1String("socket:[")))
                inodes.insert(name.mid(8).chopped(1));
        }
    }
    QList<Listener> out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> cols = lines[i].simplified().split(' ');
            // Column 1 is the local address, column 3 the state, in which 0A means listening, and
            // column 9 the inode that ties a socket to one of the processes above. The empty text
            // after the last line end is dropped by the count of columns.
            if (cols.size() < 10 || cols[3] != "0A" || !inodes.contains(QString::fromLatin1(cols[9])))
                continue;
            Listener l;
            const QString local = QString::fromLatin1(cols[1]);
            l.address = local.section(QLatin1Char(':'), 0, 0);
            l.port = quint16(local.section(QLatin1Char(':'), 1, 1).toUInt(nullptr, 16));
            // 127.0.0.1 (little-endian words), ::1, or 127.0.0.1 mapped into IPv6.
            l.loopback = l.address == QLatin1String("0100007F") || l.address == QLatin1String("00000000000000000000000001000000")
                         || l.address == QLatin1String("0000000000000000FFFF00000100007F");
            out << l;
        }
    }
    return out;
}

// Starts a model build on the worksheet and follows it to its end; the first answer when it
// was refused.
ModelConfig build_model(WorksheetManager &wsm, const ModelConfig &conf, OPResult *first_result = nullptr)
{
    CreateModelRequest start;
    start.model_config = conf;
    const APIResponsePtr answer = api_manager_glbl().get_response(wsm.webs_client, start, 600000);
    auto first = std::dynamic_pointer_cast<CreateModelResponse>(answer);
    if (first_result)
        *first_result = answer ? answer->op_result : OPResult::fail(QStringLiteral("no answer"));
    // A refused start returns an empty ModelConfig. The reason is not in it but in first_result,
    // which has been filled by now.
    if (!first || !first->op_result.success)
        return {};
    ModelConfig c = first->model_config;
    QDeadlineTimer deadline(velmora_test::wait_ms());
    // Each round sends the last configuration back with status_check set and takes the one in the
    // answer as the new one, so the state in c moves on through the answers alone. When the
    // deadline passes first, c comes back unfinished; a caller that needs the model looks at its
    // errors, score or model folder.
    while (c.state != ModelConfig::STATE_COMPLETED && !deadline.hasExpired()) {
        QThread::msleep(200);
        CreateModelRequest check;
        check.model_config = c;
        check.status_check = true;
        auto r = std::dynamic_pointer_cast<CreateModelResponse>(api_manager_glbl().get_response(wsm.webs_client, check, 600000));
        if (!r)
            return {};
        c = r->model_config;
    }
    return c;
}

QByteArray price_csv()
{
    QByteArray out = "a,b,kind,price\n";
    for (int i = 0; i < 400; ++i) {
        // The price is 3a - 2b, plus 4 for kind y, plus a spread of 0 to 0.9. Row 1 has a = 3.7, b
        // = 1 and kind x, which gives 11.1 - 2 + 0 + 0.3 = 9.4. The whole file follows from i
        // without chance, so two builds with one seed start from the same rows.
        const double a = (i * 37 % 101) / 10.0, b = i % 7;
        out += QByteArray::number(a) + ',' + QByteArray::number(b) + ',' + (i % 3 ? "x" : "y") + ','
               + QByteArray::number(3 * a - 2 * b + (i % 3 ? 0 : 4) + ((i * 13) % 10) / 10.0) + '\n';
    }
    return out;
}

// float.hex(v) as Python writes it.
std::string py_hex(double v)
{
    // NaN and zero go first because they have no leading one bit for the code below to remove. A
    // missing value is printed by Python as nan too, so gaps can be compared in the same list.
    if (std::isnan(v))
        return "nan";
    // The comparison is true for both zeros; signbit tells them apart, as float.hex keeps the sign
    // of a negative zero.
    if (v == 0)
        return std::signbit(v) ? "-0x0.0p+0" : "0x0.0p+0";
    // Normal numbers only: the fixture has no others.
    int e = 0;
    const double m = std::frexp(std::fabs(v), &e); // 0.5 <= m < 1
    // Scaling by 2 to the power 53 turns m into a whole number of 53 bits. The mask removes the
    // leading one, which the format writes as 1. in front of 13 hex digits. For 1.5, m is 0.75 and
    // e is 1: the bits left are 8000000000000 and the exponent is e - 1 = 0, so the text is
    // 0x1.8000000000000p+0.
    std::uint64_t bits = std::uint64_t(std::ldexp(m, 53)) & ((std::uint64_t(1) << 52) - 1);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s0x1.%013llxp%+d", v < 0 ? "-" : "", static_cast<unsigned long long>(bits), e - 1);
    return buf;
}

// Decimals whose sum depends on the order it is taken in, a gap in every 13th row, and a key of
// four values with many ties.
QByteArray digits_csv()
{
    QByteArray out = "id,x,k,g\n";
    for (int i = 0; i < 20000; ++i) {
        // The power of ten goes from -3 to 5 with i % 9, so small and large terms alternate and
        // another order of adding rounds differently. Seventeen digits bring each double back
        // exactly when the file is read. Rows 5, 18, 31 and so on have no x, 1539 of the 20000.
        const QByteArray x = i % 13 == 5 ? QByteArray() : QByteArray::number(std::sin(i * 0.7) * std::pow(10.0, i % 9 - 3), 'g', 17);
        // The key runs 3, 2, 1, 0 from row 1 on, so each value has 5000 rows spread over the whole
        // file, and a sort by k leaves long runs of ties gathered from many partitions.
        out += QByteArray::number(i) + ',' + x + ',' + QByteArray::number((i * 7) % 4) + ',' + (i % 3 ? "p" : "q") + '\n';
    }
    return out;
}

} // namespace

// Qt Test runs the slots in the order of their declaration, after initTestCase, and a slot whose
// name ends in _data supplies the rows for the slot of that name. The tests share m_worker, the
// files in its home and the worksheets of sheet(). A test that runs steps on a shared worksheet
// resets them first, and must not count on what an earlier test left there. Tests that cancel or
// fail half way, or that look at what a worker holds, use a worksheet or a worker of their own.
class TstWorkerDask : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void steps_agree_with_core_engine_data();
    void steps_agree_with_core_engine();
    void whole_frame_steps_refused_data();
    void whole_frame_steps_refused();
    void warnings_and_data_as_the_core_engine_data();
    void warnings_and_data_as_the_core_engine();
    void csv_blocks_of_other_types_read_as_the_core_engine_reads_them();
    void csv_read_with_the_core_readers_choices_data();
    void csv_read_with_the_core_readers_choices();
    void texts_read_and_told_as_the_core_engine();
    void parquet_changes_told_as_the_core_engine_data();
    void parquet_changes_told_as_the_core_engine();
    void every_reader_gives_each_value_as_the_core_engine_data();
    void every_reader_gives_each_value_as_the_core_engine();
    void truth_column_with_a_late_gap_stays_truth();
    void step_failing_on_the_data_keeps_the_last_good_state();
    void data_refusal_names_the_frames_first_failing_row_data();
    void data_refusal_names_the_frames_first_failing_row();
    void cancelled_run_stops_before_its_next_step();
    void cancelled_load_stops_reading_its_partitions_data();
    void cancelled_load_stops_reading_its_partitions();
    void ended_worker_id_stops_its_load();
    void cancelled_step_stops_its_partitions_on_the_cluster_data();
    void cancelled_step_stops_its_partitions_on_the_cluster();
    void engines_without_a_package_refused_at_load();
    void statistics_sample_code_test_and_export();
    void csv_export_names_texts_read_as_gaps();
    void frame_larger_than_a_part_arrives_whole();
    void local_cluster_on_loopback_refuses_clients_without_its_credentials();
    void no_listener_answers_another_user_without_the_token();
    void profile_of_the_cluster_frame_equals_the_core_engines();
    void model_built_from_the_cluster_equals_the_auto_one_data();
    void model_built_from_the_cluster_equals_the_auto_one();
    void model_rows_beyond_the_memory_budget_refused();
    void table_and_s3_exports_written_partition_by_partition();
    void exports_and_samples_keep_to_the_memory_budget();
    void worksheets_share_one_cluster_and_free_what_they_held();
    void cluster_process_killed_during_a_step();
    void scheduler_killed_during_a_step();
    void scheduler_at_an_address_reached_with_the_tls_files_of_the_settings();
    void worker_stopped_by_the_application_closes_its_cluster_data();
    void worker_stopped_by_the_application_closes_its_cluster();
    void test_killed_midway_leaves_no_worker_behind();

private:
    // Where a partition read of a file the test holds waits (VELMORA_DASK_TEST_READ_GATE).
    QTemporaryDir m_gate;
    // Not the default home, which the application's own local worker takes (a home serves one
    // worker).
    WorkerFixture m_worker{WorkerFixtureOptions{.home = QDir::homePath() + QStringLiteral("/dask-worker-home"),
                                                .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                               QStringLiteral("--dask-block-bytes"), QStringLiteral("8192")}}};
    // Paths in m_worker's home, filled by initTestCase. The Parquet file holds the rows of the CSV
    // file as the core engine read them, with the types it found.
    QString m_csv, m_parquet, m_right;
    // Many rows of long decimals and ties, over many partitions and several of numpy's summing
    // runs; the Parquet copy adds a float32 column.
    QString m_digits_csv, m_digits_parquet;
    // The worksheets by path, filled by sheet() on first use. They are declared after m_worker and
    // are therefore destroyed before it, while the fixture of the worker they use still exists.
    std::map<QString, std::unique_ptr<WorksheetManager>> m_sheets;

    WorksheetManager &sheet(const QString &path);
    // The path in w's home of a path in m_worker's, for a worker on a copy of its home.
    QString on(const WorkerFixture &w, const QString &path) const
    {
        // Carries the part below the home over: dask/data.csv in m_worker's home becomes
        // dask/data.csv in w's. The path is worked out without a look at the disk, so a file to be
        // read has to be in m_worker's home before that home is copied.
        return QDir(w.home()).filePath(QDir(m_worker.home()).relativeFilePath(path));
    }
    StepList join_steps(const QString &technique, bool remote) const;
};

void TstWorkerDask::initTestCase()
{
    // Results of more than 100 rows are ordered across partitions, as large ones are.
    qputenv("VELMORA_DASK_TEST_ONE_PARTITION_ROWS", "100");
    // Exact quantiles narrow their range on the cluster before gathering, as on large data.
    qputenv("VELMORA_DASK_TEST_GATHER_VALUES", "40");
    // Checked before the worker starts, because the worker is given the folder's path once, at its
    // start.
    QVERIFY(m_gate.isValid());
    qputenv("VELMORA_DASK_TEST_READ_GATE", m_gate.path().toUtf8());
    // The variables have to be in the environment when the worker starts. They are taken out again
    // before the result is checked, so that a failed start leaves none behind either and workers
    // started by later tests run without them.
    const bool started = m_worker.start();
    qunsetenv("VELMORA_DASK_TEST_ONE_PARTITION_ROWS");
    qunsetenv("VELMORA_DASK_TEST_GATHER_VALUES");
    qunsetenv("VELMORA_DASK_TEST_READ_GATE");
    QVERIFY2(started, qPrintable(m_worker.error()));
    const QString home = m_worker.home();
    m_csv = home + QStringLiteral("/dask/data.csv");
    m_parquet = home + QStringLiteral("/dask/data.parquet");
    m_right = home + QStringLiteral("/dask/right.csv");
    write_fixture(m_csv, fixture_csv());
    write_fixture(m_right, right_csv());
    // The same rows in three row groups, one per third.
    WorksheetManager local;
    // The core engine reads the CSV file and its frame is written as Parquet, so the two files
    // agree in values and types. A test that passes on one and fails on the other then points to
    // the reader or to how the rows are cut, not to the data.
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    ParquetWriteOptions three;
    three.row_group_size = kRows / 3;
    write_parquet(local.ws.df, m_parquet, three);

    m_digits_csv = home + QStringLiteral("/dask/digits.csv");
    m_digits_parquet = home + QStringLiteral("/dask/digits.parquet");
    write_fixture(m_digits_csv, digits_csv());
    WorksheetManager digits;
    QVERIFY(digits.load(std::make_shared<LocalFileConnConf>(m_digits_csv)).success);
    DataFrame with_f = digits.ws.df;
    // A float32 copy of x with the same gaps. Sums in float32 round differently from sums of the
    // same numbers in float64, so steps on f show whether the width of the column was kept.
    with_f.set_column(QStringLiteral("f"), with_f.column(QStringLiteral("x")).cast(DType::FLOAT32));
    ParquetWriteOptions groups;
    // Gives 28 full row groups and a last one of 400 rows, 29 together. The test of the cancelled
    // load works out the same number as (20000 + 699) / 700.
    groups.row_group_size = 700;
    write_parquet(with_f, m_digits_parquet, groups);
}

WorksheetManager &TstWorkerDask::sheet(const QString &path)
{
    // The slot is filled at the first use of a path, and later calls return the same worksheet
    // with the steps it then has. The returned reference stays good while other paths are added,
    // since the map holds pointers. A load that fails is logged and its worksheet stays in the
    // slot, so it is not tried again; the caller notices when it checks webs_client or its first
    // request.
    auto &slot = m_sheets[path];
    if (!slot) {
        slot = std::make_unique<WorksheetManager>(m_worker.node());
        const OPResult r = slot->load(std::make_shared<NodeFileConnConf>(path), dask_engine());
        if (!r.success)
            qWarning() << "load failed:" << r.msg.value_or(QString()) << r.details.value_or(QString());
    }
    return *slot;
}

StepList TstWorkerDask::join_steps(const QString &technique, bool remote) const
{
    // One file named in two ways: as a path the worker opens, for the run on the node, and as a
    // path this process opens, for the core engine. Both the left file and right.csv have a column
    // x, for which the suffix _r is given below.
    const QVariant conf = remote ? NodeFileConnConf(m_right).to_dict() : LocalFileConnConf(m_right).to_dict();
    return {S(StepType::JOIN, {{StepParam::CONN_CONF, conf},
                               {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("k")},
                               {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("k")},
                               {StepParam::JOIN_TECHNIQUE, technique},
                               {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}})};
}

// Each row in the loop goes in twice, for the CSV and the Parquet file, and its tag begins with
// the file's kind, from which the test chooses the path. The joins leave the step list empty and
// name the technique instead, because the core engine and the node need different connection
// settings for the right file.
void TstWorkerDask::steps_agree_with_core_engine_data()
{
    QTest::addColumn<StepList>("steps");
    // Empty: the rows in the core engine's order; else the rows as a set with these columns in order.
    QTest::addColumn<QStringList>("ordered_only");
    QTest::addColumn<QString>("join");
    const QString x = QStringLiteral("x"), g = QStringLiteral("g"), t = QStringLiteral("t");
    auto missing = [&](const QString &tech, const QStringList &cols) {
        return StepList{S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, tech}, {StepParam::COLUMN_LIST, cols}})};
    };
    auto agg = make_step_table({{x, QStringList{QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("count")}},
                                {QStringLiteral("id"), QStringList{QStringLiteral("max")}}});
    for (const QString &file : {QStringLiteral("csv"), QStringLiteral("parquet")}) {
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s %s", qPrintable(file), name); };
        row("filter, formula") << StepList{S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[x] > 12 or col[g] == 'c'")}}),
                                           S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                                     {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[x] * 2 + col[id]")}})}
                               << QStringList() << QString();
        // Gaps are in the last two thirds, while the average depends on all three. The value
        // therefore has to be worked out over the whole column before a single partition can be
        // filled.
        row("fill average") << missing(QStringLiteral("average"), {x}) << QStringList() << QString();
        row("fill minimum, all columns") << missing(QStringLiteral("minimum"), {}) << QStringList() << QString();
        row("fill maximum") << missing(QStringLiteral("maximum"), {x, g}) << QStringList() << QString();
        row("fill custom, delete rows") << StepList{S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("custom")},
                                                                                 {StepParam::COLUMN_LIST, QStringList{g}},
                                                                                 {StepParam::HANDLE_MISSING_CUSTOM_VALUE, QStringLiteral("none")}}),
                                                    S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("delete")},
                                                                                 {StepParam::COLUMN_LIST, QStringList{x}}})}
                                        << QStringList() << QString();
        // No third holds all the categories of g: a and b are in the first, c in the second, d and
        // the accented text in the last. Each partition still has to get the same new columns in
        // the same order.
        row("one-hot") << StepList{S(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, g}})} << QStringList() << QString();
        row("categorical map") << StepList{S(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, g}, {StepParam::COLUMN_SUFFIX, QStringLiteral("_code")}})}
                               << QStringList() << QString();
        // Texts with three or four parts are in the last third alone, yet the partitions before it
        // need the same columns, or the frame would not fit together.
        row("split into all parts") << StepList{S(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, t}, {StepParam::SPLIT_USING, QStringLiteral("-")},
                                                                         {StepParam::NUMBER_OF_SPLITS, -1}})}
                                    << QStringList() << QString();
        row("split twice") << StepList{S(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, t}, {StepParam::SPLIT_USING, QStringLiteral("-")},
                                                                {StepParam::NUMBER_OF_SPLITS, 2}})}
                           << QStringList() << QString();
        row("type, values, names, delete")
            << StepList{S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("k")}, {StepParam::COLUMN_TYPE, QStringLiteral("Text")}}),
                        S(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, g}, {StepParam::OLD_VALUE, QStringLiteral("c")}, {StepParam::NEW_VALUE, QStringLiteral("C")}}),
                        S(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, x}, {StepParam::TO_COLUMN_NAME, QStringLiteral("x2")}}),
                        S(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("d")}}})}
            << QStringList() << QString();
        // A truth value with gaps in the partitions of the last two thirds only, through a shuffle
        // that joins pieces of both kinds and leaves a range without rows, then read as a
        // condition.
        row("truth with gaps in some partitions, sorted, then a condition")
            << StepList{S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("big")},
                                                  {StepParam::FORMULA_EXPRESSION, QStringLiteral("IF(ISBLANK(col[x]), BLANK, col[x] > 20)")}}),
                        S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k"), QStringLiteral("id")}},
                                           {StepParam::ASCENDING_LIST, QVariantList{true, true}}}),
                        S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("size")},
                                                  {StepParam::FORMULA_EXPRESSION,
                                                   QStringLiteral("IF(ISBLANK(col[big]), 'none', IF(col[big], 'big', 'small'))")}})}
            << QStringList() << QString();
        // Rows 0 and 40 both have g = b and x = 10, so the two keys do not settle their order.
        // Rows tied like this may change places, and therefore g and x are the columns that are
        // compared in order while the rows count as a set.
        row("sort with ties") << StepList{S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{g, x}}, {StepParam::ASCENDING_LIST, QVariantList{true, false}}})}
                              << QStringList{g, x} << QString();
        // No two rows share an id, so this sort has one right order and the rows are compared in
        // it.
        row("sort by a unique key") << StepList{S(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("id")}},
                                                                   {StepParam::ASCENDING_LIST, QVariantList{false}}})}
                                    << QStringList() << QString();
        row("group by") << StepList{S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{g, QStringLiteral("k")}}, {StepParam::GROUP_BY_AGG_DICT, agg}})}
                        << QStringList() << QString();
        // More groups than are ordered in one partition; text summarised as well.
        row("group by, many groups")
            << StepList{S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{x, QStringLiteral("k")}},
                                               {StepParam::GROUP_BY_AGG_DICT,
                                                make_step_table({{g, QStringList{QStringLiteral("count")}},
                                                                 {QStringLiteral("id"), QStringList{QStringLiteral("min"), QStringLiteral("sum")}}})}})}
            << QStringList() << QString();
        // d is read as text, so it has to become a date-time before the time sample can use it.
        // Each of the twelve months has rows in all three thirds, so no partition can finish a
        // month by itself.
        row("time sample") << StepList{S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("d")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}}),
                                       S(StepType::TIME_SAMPLE, {{StepParam::TIME_SAMPLE_DATE_COL, QStringLiteral("d")}, {StepParam::TIME_SAMPLE_SUMMARY_COL, x},
                                                                 {StepParam::TIME_SAMPLE_AGG_METHOD, QStringLiteral("sum")},
                                                                 {StepParam::TIME_SAMPLE_FREQUENCY, QStringLiteral("M")}})}
                           << QStringList() << QString();
        // The technique serves as the row's name and as the value of the column join; the steps
        // are made in the test.
        for (const char *technique : {"inner", "left", "outer"})
            row(technique) << StepList() << QStringList() << QString::fromLatin1(technique);
    }
}

void TstWorkerDask::steps_agree_with_core_engine()
{
    QFETCH(StepList, steps);
    QFETCH(QStringList, ordered_only);
    QFETCH(QString, join);
    const QString path = QString::fromLatin1(QTest::currentDataTag()).startsWith(QLatin1String("csv")) ? m_csv : m_parquet;
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    StepList remote_steps = steps;
    if (!join.isEmpty()) {
        // The two lists now differ in the connection of the right file and in nothing else.
        steps = join_steps(join, false);
        remote_steps = join_steps(join, true);
    }
    for (const OPResult &r : local.run_step_list(steps))
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));

    WorksheetManager &remote = sheet(path);
    QVERIFY(remote.webs_client);
    // The second argument takes the worksheet back to its load before the steps run. It is needed
    // because the worksheet is shared with the other rows of this table and with other tests.
    const OPResult ran = remote.run_step_list_on_node(remote_steps, true);
    QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString()) + ran.details.value_or(QString())));
    const DataFrame got = whole_frame(remote);
    // The rows count as a set when ordered_only names columns, and for inner and outer joins, for
    // which the list is empty and no order is asked for at all. A left join is compared in order,
    // as are the remaining rows of the table.
    const QString diff = difference(got, local.ws.df, !ordered_only.isEmpty() || join == QLatin1String("outer") || join == QLatin1String("inner"), ordered_only);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    auto state = state_of(remote);
    QVERIFY(state && state->op_result.success);
    QCOMPARE(state->total_rows, local.ws.df.num_rows());
    QCOMPARE(state->total_cols, qint64(local.ws.df.num_cols()));
    // The load is a step in the list as well, hence one more than the steps sent. A higher count
    // would mean that steps of an earlier run were still there.
    QCOMPARE(state->step_dict_list.size(), remote_steps.size() + 1);
}

void TstWorkerDask::whole_frame_steps_refused_data()
{
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("named");
    QTest::newRow("custom code") << S(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QStringLiteral("def f(df):\n    return df\n")}}) << QString();
    QTest::newRow("snippet") << S(StepType::RUN_SNIPPET, {{StepParam::CODE_BLOCK, QStringLiteral("def f(df):\n    return df\n")}}) << QString();
    QTest::newRow("SQL") << S(StepType::RUN_SQL, {{StepParam::CODE_BLOCK, QStringLiteral("SELECT * FROM df")}}) << QString();
    // Filters and formulas do run on the Dask engine, as the table of steps_agree_with_core_engine
    // shows. What makes this one and the next a step for one machine is the Python function that
    // comes with the step.
    QTest::newRow("filter with a function") << S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("big(col[x])")},
                                                                     {StepParam::UDF_DEF_CODE_LIST, QStringList{QStringLiteral("def big(v):\n    return v > 1\n")}}})
                                            << QString();
    QTest::newRow("formula with a function") << S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                                       {StepParam::FORMULA_EXPRESSION, QStringLiteral("twice(col[x])")},
                                                                       {StepParam::UDF_DEF_CODE_LIST, QStringList{QStringLiteral("def twice(v):\n    return v * 2\n")}}})
                                             << QString();
    QTest::newRow("polynomial fill") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("polynomial")},
                                                                   {StepParam::COLUMN_LIST, QStringList{QStringLiteral("x")}}})
                                     << QString();
    QTest::newRow("model build") << S(StepType::NODE_MODEL_BUILD, {}) << QString();
    QTest::newRow("prediction") << S(StepType::NODE_PREDICT, {}) << QString();
}

void TstWorkerDask::whole_frame_steps_refused()
{
    QFETCH(Step, step);
    WorksheetManager &remote = sheet(m_csv);
    // Puts the worksheet into a state other than the plain load, so that a refusal which reset it
    // would be noticed: 450 of the 900 rows have k below 3, and the list holds the load and this
    // filter.
    const Step first = S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] < 3")}});
    const OPResult ok = remote.run_step_list_on_node({first}, true);
    QVERIFY2(ok.success, qPrintable(ok.msg.value_or(QString())));
    auto before = state_of(remote);
    QVERIFY(before);

    Step refused = step;
    refused.run_on_node = true;
    const OPResult r = remote.run_step_list_on_node({refused});
    QVERIFY(!r.success);
    QCOMPARE(r.msg.value_or(QString()),
             step.get_friendly_name() + QStringLiteral(" runs on one machine, not on the engine DASK; choose the engine Auto or Pandas for this worksheet"));
    // The state is asked for again after the refusal. Steps, rows and columns must be those from
    // before it, so a refused step leaves no entry in the list.
    auto after = state_of(remote);
    QVERIFY(after);
    QCOMPARE(after->step_dict_list, before->step_dict_list);
    QCOMPARE(after->total_rows, before->total_rows);
    QCOMPARE(after->total_cols, before->total_cols);
}

// These rows use the digits files, whose sums change with the order of adding, so a result equal
// to the bit needs the rows in the core engine's order. In the row past int64, k times
// 4611686018427387904 fits for k = 1. For k = 2 it is 9223372036854775808, one more than an int64
// holds, so the rows with k of 2 and 3 pass the limit.
void TstWorkerDask::warnings_and_data_as_the_core_engine_data()
{
    QTest::addColumn<bool>("parquet");
    QTest::addColumn<StepList>("steps");
    // What the Dask engine alone tells, after the core engine's warnings; rows then compared as a set.
    QTest::addColumn<QStringList>("dask_only");
    const QString x = QStringLiteral("x");
    auto average = [](const QStringList &cols) {
        return S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")}, {StepParam::COLUMN_LIST, cols}});
    };
    auto sort = [](const QStringList &cols, const QVariantList &asc) {
        return S(StepType::SORT, {{StepParam::COLUMN_LIST, cols}, {StepParam::ASCENDING_LIST, asc}});
    };
    for (const bool parquet : {false, true}) {
        auto row = [&](const char *name) -> QTestData & { return QTest::addRow("%s %s", parquet ? "parquet" : "csv", name); };
        row("fill average") << parquet << StepList{average({x})} << QStringList();
        row("fill average, every number column") << parquet << StepList{average({})} << QStringList();
        row("fill average after a filter") << parquet
                                           << StepList{S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}}), average({x})}
                                           << QStringList();
        row("sort with ties") << parquet << StepList{sort({QStringLiteral("k")}, {true})} << QStringList();
        row("sort with ties, descending, text first") << parquet << StepList{sort({QStringLiteral("g"), QStringLiteral("k")}, {false, true})}
                                                      << QStringList();
        row("sort, then fill average") << parquet << StepList{sort({QStringLiteral("k")}, {false}), average({x})} << QStringList();
        row("formula, group by") << parquet
                                 << StepList{S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                                       {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[x] * 3")}}),
                                             S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k")}},
                                                                    {StepParam::GROUP_BY_AGG_DICT,
                                                                     make_step_table({{QStringLiteral("y"), QStringList{QStringLiteral("sum"), QStringLiteral("mean")}}})}})}
                                 << QStringList();
    }
    // A formula's whole numbers past int64 are told by the partitions that meet them, once.
    QTest::addRow("csv formula past int64") << false
                                            << StepList{S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                                                  {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[k] * 4611686018427387904")}})}
                                            << QStringList();
    // f exists in the Parquet copy alone, so its two rows stand outside the loop over both files.
    QTest::addRow("parquet fill average of float32") << true << StepList{average({QStringLiteral("f")})} << QStringList();
    QTest::addRow("parquet group by of float32")
        << true
        << StepList{S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k")}},
                                           {StepParam::GROUP_BY_AGG_DICT,
                                            make_step_table({{QStringLiteral("f"), QStringList{QStringLiteral("sum"), QStringLiteral("mean"),
                                                                                               QStringLiteral("median"), QStringLiteral("var"),
                                                                                               QStringLiteral("std"), QStringLiteral("count")}}})}})}
        << QStringList();
    // Only the technique is used from this step: the test puts a join from join_steps() in its
    // place before a run, so the empty connection goes nowhere. The step is built here for its
    // friendly name as well, with which the expected message begins.
    const Step inner = S(StepType::JOIN, {{StepParam::CONN_CONF, QVariant()}, {StepParam::JOIN_TECHNIQUE, QStringLiteral("inner")}});
    QTest::addRow("csv inner join") << false << StepList{inner}
                                    << QStringList{inner.get_friendly_name() + QStringLiteral(": The rows of the inner join are grouped by key "
                                                                                              "within each partition, not across the data.")};
}

void TstWorkerDask::warnings_and_data_as_the_core_engine()
{
    // Every warning a step gives on the core engine comes back from the Dask engine, in the
    // same words and for the same rows, at a run and at a replay.
    QFETCH(bool, parquet);
    QFETCH(StepList, steps);
    QFETCH(QStringList, dask_only);
    const QString path = parquet ? m_digits_parquet : m_digits_csv;
    StepList remote_steps = steps;
    for (qsizetype i = 0; i < steps.size(); ++i)
        if (steps[i].step_type == StepType::JOIN) {
            const QString technique = steps[i].step_params.value(StepParam::JOIN_TECHNIQUE).toString();
            steps[i] = join_steps(technique, false).first();
            remote_steps[i] = join_steps(technique, true).first();
        }
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    // Collects what the node should report, in its form: the step's message, a colon and the
    // warning, in the order of the steps. What the Dask engine alone says follows at the end. The
    // lists are compared as a whole, so a warning that is told twice, or in another place, fails
    // the test.
    QStringList told;
    for (const OPResult &r : local.run_step_list(steps)) {
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
        for (const QString &w : r.warnings)
            told << r.msg.value_or(QString()) + QStringLiteral(": ") + w;
    }
    told << dask_only;

    WorksheetManager &remote = sheet(path);
    QVERIFY(remote.webs_client);
    // The first round takes the worksheet back to its load and then adds the steps; the second
    // sends the reset and the steps in one request. Both have to give the same warnings and the
    // same rows.
    for (const bool replay : {false, true}) {
        if (!replay) {
            // A run: the steps after the ones the worksheet holds.
            QVERIFY(remote.run_step_list_on_node(StepList(), true).success);
        }
        const OPResult ran = remote.run_step_list_on_node(remote_steps, replay);
        QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString()) + ran.details.value_or(QString())));
        QCOMPARE(ran.warnings, told);
        const DataFrame got = whole_frame(remote);
        // A comparison to the bit needs the rows in the same order. In the row with a message of
        // the Dask engine's own the order differs, so there the rows are compared sorted and to 10
        // digits.
        const QString diff = dask_only.isEmpty() ? bit_difference(got, local.ws.df) : difference(got, local.ws.df, true);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
    // True just for the row that groups f, since the summaries are named by column and function.
    if (local.ws.df.has_column(QStringLiteral("f_sum"))) {
        // Summaries of float32 stay float32 on both engines, as pandas' do (std and count aside).
        for (const char *c : {"f_sum", "f_mean", "f_var"})
            QCOMPARE(local.ws.df.column(QLatin1String(c)).dtype(), DType::FLOAT32);
        QCOMPARE(local.ws.df.column(QStringLiteral("f_std")).dtype(), DType::FLOAT64);
    }
    const QStringList filled_columns = steps.first().step_params.value(StepParam::COLUMN_LIST).toStringList();
    // An empty column list means that the number columns were all filled, f among them, so it
    // counts here like a list that names f.
    if (steps.size() == 1 && steps.first().step_type == StepType::HANDLE_MISSING && local.ws.df.has_column(QStringLiteral("f"))
        && (filled_columns.isEmpty() || filled_columns.contains(QStringLiteral("f")))) {
        // The float32 column filled with its average stays float32 on both engines, pandas' own
        // s.fillna(s.mean()) to the bit.
        const Column &filled = local.ws.df.column(QStringLiteral("f"));
        QCOMPARE(filled.dtype(), DType::FLOAT32);
        WorksheetManager source;
        QVERIFY(source.load(std::make_shared<LocalFileConnConf>(path)).success);
        const Column &f = source.ws.df.column(QStringLiteral("f"));
        QCOMPARE(f.dtype(), DType::FLOAT32);
        QVERIFY(f.null_count() > 0);
        const auto bits_of = [](const Column &c) {
            QByteArray out;
            // The bits of a float32, written as a whole number, pass through a text file without
            // rounding: 1.0 becomes 1065353216, and Python views the same 32 bits as float32
            // again. A gap is written as n, because many bit patterns stand for NaN. memcpy is the
            // permitted way to read a float's bits as another type.
            for (std::int64_t r = 0; r < c.size(); ++r) {
                std::uint32_t b = 0;
                const float v = c.value<float>(r);
                std::memcpy(&b, &v, sizeof b);
                out += (c.is_na(r) ? QByteArray("n") : QByteArray::number(b)) + ' ';
            }
            return out.trimmed();
        };
        const QString values = m_worker.home() + QStringLiteral("/dask/f32.txt");
        write_fixture(values, bits_of(f));
        QProcess py;
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import sys\nimport numpy as np\nimport pandas as pd\n"
                                                       "b = open(sys.argv[1]).read().split()\n"
                                                       "v = np.array([0 if x == 'n' else int(x) for x in b], dtype='uint32').view('float32')\n"
                                                       "s = pd.Series(np.where([x == 'n' for x in b], np.float32('nan'), v))\n"
                                                       "out = s.fillna(s.mean())\n"
                                                       "print(s.dtype, out.dtype)\n"
                                                       "print(' '.join(str(x) for x in out.to_numpy().view('uint32')))"),
                  values});
        QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
        // The first printed line says that pandas had float32 before and after the fill. The
        // second holds the filled column in the form of bits_of(), so a difference in a single
        // last bit shows.
        QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
                 QStringLiteral("float32 float32\n") + QString::fromLatin1(bits_of(filled)));
    }
    // The column statistics of the result: every exact figure the core engine's, to the bit
    // (numpy's sums follow the rows' order).
    for (const QString &column : {QStringLiteral("x"), QStringLiteral("f"), QStringLiteral("k")}) {
        // Leaves out columns that the steps removed, as a group by does with x, and the join,
        // whose rows come in another order and would round the sums differently.
        if (!local.ws.df.has_column(column) || !dask_only.isEmpty())
            continue;
        GetColStatsRequest req;
        req.col_name = column;
        auto got = std::dynamic_pointer_cast<GetColStatsResponse>(remote.api_manager->get_response(remote.webs_client, req));
        QVERIFY(got && got->op_result.success);
        const QVariantMap want = local.get_col_stats(column).stats;
        for (const char *figure : {"count", "sum", "mean", "std", "min", "max"}) {
            const double a = got->col_stats.value(QLatin1String(figure)).toDouble(), b = want.value(QLatin1String(figure)).toDouble();
            QVERIFY2(std::memcmp(&a, &b, sizeof a) == 0, qPrintable(QStringLiteral("%1 %2: %3 vs %4").arg(column, QLatin1String(figure))
                                                                  .arg(a, 0, 'g', 17).arg(b, 0, 'g', 17)));
        }
    }
    // Generated code is run for CSV rows of the table whose result still has a column x and the
    // core engine's row order, since the values of x are then compared one by one in that order.
    if (parquet || !dask_only.isEmpty() || !local.ws.df.has_column(QStringLiteral("x")))
        return;
    // The generated Dask code gives the same values, each decimal to the bit.
    const QString export_name =
        QStringLiteral("digits_%1").arg(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W")), QStringLiteral("_"));
    // The export's name is used as a Python package, so characters other than letters, digits and
    // underscores were replaced: csv fill average gives digits_csv_fill_average.
    const OPResult made = generate_dask_library(remote, QStringLiteral("digits"), export_name);
    QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
    QProcess py;
    // With standard error merged into the output, a traceback becomes part of the compared text
    // and is shown when the comparison fails.
    py.setProcessChannelMode(QProcess::MergedChannels);
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QStringLiteral("import sys, importlib; sys.path.insert(0, sys.argv[1])\n"
                                                   "df = importlib.import_module(sys.argv[2] + '.digits').run().compute()\n"
                                                   "print(len(df), ','.join(float.hex(float(v)) for v in df['x']))"),
              m_worker.home() + QStringLiteral("/code/") + export_name + QStringLiteral("/dask"), export_name});
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QStringList want;
    const Column &x = local.ws.df.column(QStringLiteral("x"));
    // The hexadecimal form of a double is exact, so equal texts mean equal values down to the last
    // bit, without a question of how many decimal digits to print.
    for (std::int64_t r = 0; r < x.size(); ++r)
        want << QString::fromStdString(py_hex(x.as_double(r)));
    QCOMPARE(QString::fromUtf8(py.readAll()).trimmed(), QString::number(x.size()) + QLatin1Char(' ') + want.join(QLatin1Char(',')));
}

void TstWorkerDask::engines_without_a_package_refused_at_load()
{
    for (VMREng e : {VMREng::SPARK, VMREng::RAPIDS, VMREng::RAPIDS_DASK}) {
        // Each engine gets a worksheet of its own. The refusal has to come from the load and name
        // the engine asked for; a load that succeeded on another engine instead would fail the
        // next check.
        WorksheetManager wsm(m_worker.node());
        EngConf eng;
        eng.eng = e;
        const OPResult r = wsm.load(std::make_shared<NodeFileConnConf>(m_csv), eng);
        QVERIFY(!r.success);
        QCOMPARE(r.msg.value_or(QString()),
                 QStringLiteral("The engine %1 is not available on this Cloud Worker.").arg(vmr_eng_name(e)));
    }
}

void TstWorkerDask::statistics_sample_code_test_and_export()
{
    WorksheetManager &remote = sheet(m_parquet);
    // 800 of the 900 rows remain. The cut falls inside the first row group of 300, so the
    // partitions are of unequal size when the statistics, the samples and the exports read them.
    QVERIFY(remote.run_step_list_on_node({S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] >= 100")}})}, true).success);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_parquet)).success);
    for (const OPResult &r : local.run_step_list({S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] >= 100")}})}))
        QVERIFY(r.success);

    // Statistics: exact figures equal, Dask's quantiles said to be approximate and near.
    for (const QString &column : {QStringLiteral("x"), QStringLiteral("g")}) {
        GetColStatsRequest req;
        req.col_name = column;
        auto got = std::dynamic_pointer_cast<GetColStatsResponse>(remote.api_manager->get_response(remote.webs_client, req));
        QVERIFY(got && got->op_result.success);
        const QVariantMap want = local.get_col_stats(column).stats;
        for (auto it = want.begin(); it != want.end(); ++it) {
            const QVariant v = got->col_stats.value(it.key());
            // Keys that end in a percent sign are quantiles. They must be listed under approximate
            // and may be off by a tenth of the column's range: x runs from -8.5 to 129 here, so by
            // up to 13.75.
            if (it.key().endsWith(QLatin1Char('%'))) {
                QVERIFY(got->col_stats.value(QStringLiteral("approximate")).toStringList().contains(it.key()));
                QVERIFY2(std::abs(v.toDouble() - it.value().toDouble()) <= 0.1 * (want.value("max").toDouble() - want.value("min").toDouble()),
                         qPrintable(it.key()));
            } else if (it.value().typeId() == QMetaType::Double) {
                // qFuzzyCompare measures the difference against the size of the numbers, which
                // does not work when one of them is 0. Adding 1 to both moves them away from 0.
                QVERIFY2(qFuzzyCompare(v.toDouble() + 1, it.value().toDouble() + 1), qPrintable(column + ' ' + it.key()));
            } else {
                QCOMPARE(v.toString(), it.value().toString());
            }
        }
    }
    // The first rows, as the grid asks for them.
    GetDFRequest top;
    top.sampling_method = QStringLiteral("TOP");
    top.sample_size_app = 5;
    auto [five, got] = remote.api_manager->get_df(remote.webs_client, top);
    QVERIFY(got.success && five);
    QCOMPARE(rows_of(*five), rows_of(local.ws.df.head(5)));

    // A code test runs on the sample it asks for.
    TestCodeRequest code;
    code.sampling_method = QStringLiteral("TOP");
    code.sample_size = 3;
    // The code is sent as base64. After the filter the smallest id is 100, so the sample of three
    // rows has 100, 101 and 102, and times ten these are the lines expected below.
    code.code_block_encoded = QString::fromLatin1(QByteArray("def f(df):\n    return df[['id']] * 10\n").toBase64());
    auto tested = std::dynamic_pointer_cast<TestCodeResponse>(remote.api_manager->get_response(remote.webs_client, code));
    QVERIFY(tested && tested->op_result.success);
    QCOMPARE(velmoracore::to_csv_bytes(velmoracore::read_parquet_bytes(tested->binary)), QByteArray("id\n1000\n1010\n1020\n"));

    // An export written partition by partition reads back as the whole frame.
    ExportDataRequest exp;
    exp.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/dask/out.csv")).to_dict();
    exp.eng_conf = dask_engine().to_dict();
    const OPResult written = remote.api_manager->get_op_result(remote.webs_client, exp);
    QVERIFY2(written.success, qPrintable(written.msg.value_or(QString())));
    WorksheetManager back;
    QVERIFY(back.load(std::make_shared<LocalFileConnConf>(m_worker.home() + QStringLiteral("/dask/out.csv"))).success);
    // The file is read back by the core engine, in this process, so a fault shared by the Dask
    // engine's writer and reader could not hide. The order of the rows counts, as rows_of() does
    // not sort.
    QCOMPARE(rows_of(back.ws.df, {QStringLiteral("id"), QStringLiteral("g"), QStringLiteral("t")}),
             rows_of(local.ws.df, {QStringLiteral("id"), QStringLiteral("g"), QStringLiteral("t")}));
    exp.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/dask/out.parquet")).to_dict();
    const OPResult parquet = remote.api_manager->get_op_result(remote.webs_client, exp);
    QVERIFY2(parquet.success, qPrintable(parquet.msg.value_or(QString())));
    WorksheetManager from_parquet;
    QVERIFY(from_parquet.load(std::make_shared<LocalFileConnConf>(m_worker.home() + QStringLiteral("/dask/out.parquet"))).success);
    QCOMPARE(rows_of(from_parquet.ws.df, {QStringLiteral("id"), QStringLiteral("g"), QStringLiteral("t")}),
             rows_of(local.ws.df, {QStringLiteral("id"), QStringLiteral("g"), QStringLiteral("t")}));
}

// A CSV written partition by partition names the texts that read back as gaps once, counted
// over every partition, as the whole frame's export does.
void TstWorkerDask::csv_export_names_texts_read_as_gaps()
{
    std::vector<std::int64_t> id;
    std::vector<std::string> t;
    for (int i = 0; i < 3000; ++i) {
        id.push_back(i);
        // Each of the three texts takes 1000 of the 3000 rows, and the empty text and NA both read
        // back as missing. The row groups of 1000 rows hold 667, 667 and 666 of them. A count
        // taken from one partition would give one of these numbers instead of their sum, 2000.
        t.push_back(i % 3 == 0 ? "" : i % 3 == 1 ? "NA" : "x");
    }
    const DataFrame df = DataFrame::from_columns({"id", "t"}, {Column::from_int64(id), Column::from_strings(t)});
    ParquetWriteOptions groups;
    groups.row_group_size = 1000;
    const QString path = m_worker.home() + QStringLiteral("/dask/gaps.parquet");
    write_parquet(df, path, groups);
    // A worksheet of its own, whose worker process goes with it: the kept sheets hold theirs.
    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine()).success);
    ExportDataRequest exp;
    exp.conn_conf = NodeFileConnConf(m_worker.home() + QStringLiteral("/dask/gaps.csv")).to_dict();
    exp.eng_conf = dask_engine().to_dict();
    const OPResult written = remote.api_manager->get_op_result(remote.webs_client, exp);
    QVERIFY2(written.success, qPrintable(written.msg.value_or(QString())));
    // Holds the words against the core engine's own function first. The next check pins the number
    // and the texts, so two empty lists would not pass.
    QCOMPARE(written.warnings, csv_export_warnings(df));
    QVERIFY2(written.warnings.value(0).startsWith(QStringLiteral("Column 't': 2000 texts read back as missing values (an empty text, \"NA\")")),
             qPrintable(written.warnings.join('\n')));
}

void TstWorkerDask::frame_larger_than_a_part_arrives_whole()
{
    // Text that does not compress: its Parquet form is several of the wire's 4 MB parts.
    const int rows = 250000;
    std::vector<std::string> text;
    std::vector<std::int64_t> num;
    quint64 x = 88172645463325252ULL;
    for (int i = 0; i < rows; ++i) {
        // Three shifts and exclusive ors make the next 64-bit number from the last. The start is
        // fixed, so the text is the same on each run, and it must not be 0, from which the
        // sequence would not move.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        text.push_back(QByteArray::number(x, 16).toStdString() + QByteArray::number(x * 31, 16).toStdString());
        num.push_back(i);
    }
    const DataFrame df = DataFrame::from_columns({QStringLiteral("n"), QStringLiteral("s")},
                                                 {Column::from_int64(num), Column::from_strings(text)});
    // Two parts are 8388608 bytes. The size is checked because it depends on how well the text
    // compresses, and a frame that fitted one part would say nothing about joining parts.
    QVERIFY(write_parquet_bytes(df).size() > 2 * 4 * 1024 * 1024);
    const QString path = m_worker.home() + QStringLiteral("/dask/large.parquet");
    ParquetWriteOptions parts;
    parts.row_group_size = rows / 5;
    write_parquet(df, path, parts);
    WorksheetManager &remote = sheet(path);
    QVERIFY(remote.webs_client);
    const DataFrame got = whole_frame(remote);
    QCOMPARE(got.num_rows(), std::int64_t(rows));
    QCOMPARE(rows_of(got), rows_of(df));
}

void TstWorkerDask::local_cluster_on_loopback_refuses_clients_without_its_credentials()
{
    WorksheetManager &remote = sheet(m_csv);
    QVERIFY(remote.webs_client);
    const QList<qint64> tree = process_tree(m_worker.pid());
    // At the least the worker itself and two cluster processes. Without this check, a cluster that
    // had not started would have no listeners to object to.
    QVERIFY2(tree.size() >= 3, "no cluster processes below the worker");
    const QList<Listener> found = listeners_of(tree);
    QStringList ports;
    for (const Listener &l : found) {
        // Holds for the worker's own port as well; it is left out of the list of ports to connect
        // to, not out of this check.
        QVERIFY2(l.loopback, qPrintable(QStringLiteral("a cluster process listens on %1 port %2").arg(l.address).arg(l.port)));
        // What stays are the cluster's ports: one for the scheduler, two for the nannies and two
        // for the workers make the five that are expected below.
        if (l.port != m_worker.port())
            ports << QString::number(l.port);
    }
    // The scheduler, the nannies and the cluster's workers among them.
    QVERIFY2(ports.size() >= 5, qPrintable(ports.join(',')));

    // Another process of this machine: neither a plain client nor one with credentials of
    // its own reaches any of them.
    const QByteArray probe = R"(
import os, sys, threading
from distributed import Client
from distributed.security import Security
reached = []
def attempt(url, security):
    try:
        c = Client(url, timeout='20s', security=security, set_as_default=False)
        reached.append('%s ran code in %s' % (url, c.run_on_scheduler(os.getpid)))
        c.close()
    except Exception:
        pass
threads = [threading.Thread(target=attempt, args=(scheme + '://127.0.0.1:' + port, sec), daemon=True)
           for port in sys.argv[1].split(',')
           for scheme, sec in (('tcp', None), ('tls', Security.temporary()))]
for t in threads: t.start()
for t in threads: t.join(60)
print('\n'.join(reached), flush=True)
os._exit(0)
)";
    // The script tries each port twice, over plain TCP and over TLS with a certificate it made for
    // itself. It prints a line when a client could run code on the scheduler, and is silent
    // otherwise. Errors of connections that were turned away go to standard error, kept apart so
    // that they do not count as a result. The script leaves through os._exit, so a thread that is
    // still trying does not hold it up.
    QProcess py;
    py.setProcessChannelMode(QProcess::SeparateChannels);
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(probe), ports.join(',')});
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    // Looked at before the output, since a script that could not even import its modules would
    // print nothing either.
    QCOMPARE(py.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(), QString());

    // The worksheet's own connection still works.
    QVERIFY(remote.run_step_list_on_node({S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] < 5")}})}, true).success);
    auto state = state_of(remote);
    QVERIFY(state && state->op_result.success && state->total_rows > 0);
}

// Every port the worker and what it started listen on (its own, the Dask cluster's
// scheduler, nannies and workers, the notebook server), asked by another user of the machine
// without the token or the cluster's credentials: none answers with a page or any data of
// the worker (an HTTP answer of 2xx or 3xx), over plain TCP or TLS.
void TstWorkerDask::no_listener_answers_another_user_without_the_token()
{
    if (::geteuid() != 0)
        QSKIP("asking as another user of the machine needs root, to run the probe as nobody");
    WorksheetManager &remote = sheet(m_csv);
    QVERIFY(remote.webs_client);
    // The notebook server too, started as the application starts it.
    GetKnownServiceRequest jupyter;
    jupyter.svc_name = QStringLiteral("jupyter_lab");
    // Asked for before the process tree and its sockets are read, so that what the worker starts
    // for it is counted in.
    const APIResponsePtr started = api_manager_glbl().get_response(remote.webs_client, jupyter, velmora_test::wait_ms());
    QVERIFY2(started && started->op_result.success,
             qPrintable(started ? started->op_result.msg.value_or(QString()) : QStringLiteral("no answer")));
    if (QStandardPaths::findExecutable(QStringLiteral("mlflow")).isEmpty())
        qInfo("MLflow is not installed here: its server is not among the listeners asked");

    const QList<qint64> tree = process_tree(m_worker.pid());
    // Here the worker's own port stays in the list, unlike in the test of the cluster's
    // credentials, and is asked like the others.
    QStringList ports;
    for (const Listener &l : listeners_of(tree))
        ports << QString::number(l.port);
    // The worker, the scheduler, two nannies and two workers; the notebook server listens on a
    // socket of the worker's own folder, asked too.
    QVERIFY2(ports.size() >= 6, qPrintable(ports.join(',')));
    const QString socket = QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("worker_services/jupyter/runtime/notebook.sock"));
    QVERIFY2(QFileInfo(socket).exists(), qPrintable(socket));

    const QByteArray probe = R"(
import socket, ssl, sys, threading
paths = ['/', '/status', '/info/main/workers.html', '/info/main/logs.html', '/json/identity.json',
         '/json/counts.json', '/metrics', '/health', '/sitemap.json', '/api', '/api/status', '/login', '/tree']
answered = []
def ask(port, tls, path):
    try:
        if port.startswith('/'):
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(60)
            s.connect(port)
        else:
            s = socket.create_connection(('127.0.0.1', int(port)), timeout=60)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(('GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' % (path, port)).encode())
        got = b''
        while len(got) < 4096:
            part = s.recv(4096)
            if not part:
                break
            got += part
        s.close()
    except Exception:
        return
    line = got.split(b'\r\n', 1)[0].decode('latin-1')
    words = line.split()
    if len(words) >= 2 and words[0].startswith('HTTP/') and words[1][:1] in '23':
        answered.append('%s %s%s: %s' % (port, 'tls ' if tls else '', path, line))
threads = [threading.Thread(target=ask, args=(port, tls, path), daemon=True)
           for port in sys.argv[1].split(',') for tls in (False, True) for path in paths]
for t in threads: t.start()
for t in threads: t.join()
print('\n'.join(sorted(answered)), flush=True)
)";
    QProcess py;
    // The probe runs as the user nobody, who can enter the root folder but perhaps not the folder
    // in which this test was started.
    py.setWorkingDirectory(QStringLiteral("/"));
    // setpriv changes the user and the group and drops the extra groups before Python starts. With
    // -I Python ignores its environment variables and the user's own packages. Each listener is
    // asked for 13 paths, plain and over TLS, which makes 26 requests. An entry that begins with a
    // slash is taken as the path of a socket, any other as a port.
    py.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                         QStringLiteral("/usr/bin/python3"), QStringLiteral("-I"), QStringLiteral("-c"),
                                         QString::fromUtf8(probe), (ports << socket).join(',')});
    QVERIFY2(py.waitForFinished(velmora_test::wait_ms()), "the probe of the listeners did not end");
    const QString err = QString::fromUtf8(py.readAllStandardError());
    QVERIFY2(py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0, qPrintable(err));
    const QString answered = QString::fromUtf8(py.readAllStandardOutput()).trimmed();
    QVERIFY2(answered.isEmpty(), qPrintable(QStringLiteral("answered without the token:\n") + answered));
}

// Without id, rows 600 and 852 are equal: no g, no t, x of -6.5, d of 2024-01-13 and k of 0. The
// page therefore has a number of duplicate rows other than 0, which a check below makes sure of.
void TstWorkerDask::profile_of_the_cluster_frame_equals_the_core_engines()
{
    // Without the row labels, so that rows repeat; text, numbers with gaps, dates as text.
    const StepList steps{S(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("id")}}}),
                         S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("d")}, {StepParam::COLUMN_TYPE, QStringLiteral("Date Time")}})};
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    for (const OPResult &r : local.run_step_list(steps))
        QVERIFY(r.success);
    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(m_csv), dask_engine()).success);
    QVERIFY(remote.run_step_list_on_node(steps).success);

    CreateProfileRequest req;
    req.profile_uuid = QStringLiteral("dask-profile");
    req.profile_title = QStringLiteral("data");
    // Puts the frame after the steps beside the frame as it was loaded. The expected page needs
    // both too, hence the second local worksheet below, on which no step is run.
    req.compare_to_original = true;
    const QString page_path = m_worker.home() + QStringLiteral("/.velmora/data_profiles/dask-profile.html");
    // A page left by an earlier run would end the wait below at once and be compared in place of
    // the new one.
    QFile::remove(page_path);
    QVERIFY(remote.api_manager->get_op_result(remote.webs_client, req).success);
    // The answer to the request is not taken to mean that the page is finished; the file itself is
    // waited for.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(page_path), velmora_test::wait_ms());
    QFile page(page_path);
    QVERIFY(page.open(QIODevice::ReadOnly));
    // The memory is the partitions' sum: every other line as the core engine's page has it.
    auto without_memory = [](const QByteArray &html) {
        QStringList lines = QString::fromUtf8(html).split(QLatin1Char('\n'));
        lines.removeIf([](const QString &l) { return l.startsWith(QLatin1String("<tr><th>Memory</th>")); });
        return lines;
    };
    const QStringList got = without_memory(page.readAll());
    WorksheetManager loaded;
    QVERIFY(loaded.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    const QStringList want = without_memory(build_profile_report(local.ws.df, QStringLiteral("data"), loaded.ws.df));
    // This check and the two after it look at the expected page alone. Without them, two pages
    // that both lacked the comparison or the duplicate rows would agree and show nothing.
    QVERIFY(want.join('\n').contains(QLatin1String("<th>Original</th>")));
    QVERIFY2(want.join('\n').contains(QLatin1String("<tr><th>Duplicate rows</th><td>")), "no duplicate row figure");
    QVERIFY2(!want.join('\n').contains(QLatin1String("<tr><th>Duplicate rows</th><td>0 ")), "the fixture has no duplicate rows");
    QCOMPARE(got.size(), want.size());
    // Going line by line makes a failure show the one line that differs instead of two whole
    // pages.
    for (qsizetype i = 0; i < want.size(); ++i)
        QCOMPARE(got[i], want[i]);
}

void TstWorkerDask::model_built_from_the_cluster_equals_the_auto_one_data()
{
    // 0 trains on all 400 rows. With 150 a part of them is drawn, and the two engines have to draw
    // the same rows for the models below to be equal.
    QTest::addColumn<qint64>("re_sample");
    QTest::newRow("every row") << qint64(0);
    QTest::newRow("a re-sample") << qint64(150);
}

void TstWorkerDask::model_built_from_the_cluster_equals_the_auto_one()
{
    QFETCH(qint64, re_sample);
    const QString path = m_worker.home() + QStringLiteral("/dask/price.csv");
    write_fixture(path, price_csv());
    ModelConfig conf;
    conf.problem_type = QStringLiteral("REGRESSION");
    conf.target = QStringLiteral("price");
    conf.limit_to_models = QStringLiteral("lr,knn,dt");
    conf.re_sample_size = re_sample;
    // Without a fixed seed, two builds could differ on one and the same engine, and the comparison
    // would have no meaning.
    conf.setup_params = QVariantMap{{QStringLiteral("seed"), 7}};
    QList<QJsonObject> confs;
    QList<ModelConfig> built;
    // The build on the default engine goes first, so index 0 is the reference in both lists and
    // index 1 is the build on Dask.
    for (const bool dask : {false, true}) {
        WorksheetManager wsm(m_worker.node());
        const OPResult loaded = dask ? wsm.load(std::make_shared<NodeFileConnConf>(path), dask_engine())
                                     : wsm.load(std::make_shared<NodeFileConnConf>(path));
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        conf.model_name = dask ? QStringLiteral("on dask") : QStringLiteral("on auto");
        OPResult first;
        const ModelConfig c = build_model(wsm, conf, &first);
        QVERIFY2(first.success, qPrintable(first.msg.value_or(QString())));
        QVERIFY2(!c.errors, qPrintable(c.errors.value_or(QString())));
        QVERIFY(c.model_dir);
        QFile f(*c.model_dir + QStringLiteral("/model_conf.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        confs << QJsonDocument::fromJson(f.readAll()).object();
        built << c;
    }
    // The score is optional, and two builds without one would compare equal.
    QVERIFY(built[0].score);
    QCOMPARE(built[1].score, built[0].score);
    QCOMPARE(built[1].final_model, built[0].final_model);
    QCOMPARE(built[1].features_list, built[0].features_list);
    // The hash is the strictest of the three: when it is equal, the two model files are the same
    // byte for byte.
    for (const char *key : {"importances", "baseline_score", "model_file_sha256"})
        QCOMPARE(confs[1].value(QLatin1String(key)), confs[0].value(QLatin1String(key)));
}

void TstWorkerDask::model_rows_beyond_the_memory_budget_refused()
{
    // 20000 bytes are 19.53 KB, the figure that the message below rounds to 19.5. The worker is a
    // separate one because the budget is given at its start and would refuse much of what the
    // other tests do.
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                             QStringLiteral("--dask-block-bytes"), QStringLiteral("8192"),
                                                             QStringLiteral("--memory-budget-bytes"), QStringLiteral("20000")}}};
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    const QString path = worker.home() + QStringLiteral("/dask/price.csv");
    write_fixture(path, price_csv());
    WorksheetManager wsm(worker.node());
    QVERIFY(wsm.load(std::make_shared<NodeFileConnConf>(path), dask_engine()).success);
    ModelConfig conf;
    conf.model_name = QStringLiteral("too large");
    conf.problem_type = QStringLiteral("REGRESSION");
    conf.target = QStringLiteral("price");
    conf.limit_to_models = QStringLiteral("lr");
    OPResult first;
    // The returned configuration is not used, since a refused start leaves it empty. What is
    // looked at is the first answer.
    build_model(wsm, conf, &first);
    QVERIFY(!first.success);
    const QString msg = first.msg.value_or(QString());
    QVERIFY2(msg.startsWith(QLatin1String("The 400 rows the model trains on take ")) && msg.contains(QLatin1String("memory budget of 19.5 KB")),
             qPrintable(msg));
    // A re-sample that fits is gathered and built.
    conf.re_sample_size = 50;
    conf.model_name = QStringLiteral("a sample");
    const ModelConfig c = build_model(wsm, conf, &first);
    QVERIFY2(first.success, qPrintable(first.msg.value_or(QString())));
    QVERIFY2(!c.errors && c.score, qPrintable(c.errors.value_or(QString())));
}

void TstWorkerDask::table_and_s3_exports_written_partition_by_partition()
{
    velmoratest::DbServer pg(velmoratest::DbServer::Kind::Postgres);
    QVERIFY2(pg.start(), qPrintable(pg.error()));
    velmoratest::S3rverFixture s3;
    QVERIFY2(s3.start(), qPrintable(s3.error()));
    // The whole frame is more than the worker may hold, a partition much less; S3 objects go
    // up in parts of 4 KiB.
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .s3_part_bytes = 4096,
                                              .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                             QStringLiteral("--dask-block-bytes"), QStringLiteral("8192"),
                                                             QStringLiteral("--memory-budget-bytes"), QStringLiteral("120000")}}};
    // 120000 bytes are 117.19 KB, which the refusal below writes as 117.2 KB.
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    WorksheetManager remote(worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(on(worker, m_csv)), dask_engine()).success);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    const QStringList compared{QStringLiteral("id"), QStringLiteral("g"), QStringLiteral("x"), QStringLiteral("t"), QStringLiteral("k")};
    auto export_to = [&](const ConnConf &conf) {
        ExportDataRequest exp;
        exp.conn_conf = worker_dict_of(conf);
        exp.eng_conf = dask_engine().to_dict();
        return remote.api_manager->get_op_result(remote.webs_client, exp);
    };

    // A kind written whole is refused past the budget.
    const OPResult whole = export_to(NodeFileConnConf(on(worker, m_worker.home() + QStringLiteral("/dask/whole.json"))));
    // This refusal also shows that the frame really is larger than the budget. The exports after
    // it succeed under the same budget, which they could not do with the whole frame in the
    // worker.
    QVERIFY(!whole.success);
    QVERIFY2(whole.msg.value_or(QString()).contains(QLatin1String("more than the Cloud Worker's memory budget of 117.2 KB")),
             qPrintable(whole.msg.value_or(QString())));

    auto table = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
                     ->create({{"host", "127.0.0.1"}, {"port", QString::number(pg.port())}, {"database", velmoratest::DbServer::DATABASE},
                               {"username", velmoratest::DbServer::USER}, {"password", velmoratest::DbServer::PASSWORD}});
    auto out = std::dynamic_pointer_cast<RelationalConnConf>(table);
    QVERIFY(out);
    // A table name with a blank is valid in SQL only inside quotes, which the query further down
    // uses as well.
    out->target_table_name = QStringLiteral("dask rows");
    const OPResult wrote = export_to(*out);
    QVERIFY2(wrote.success, qPrintable(wrote.msg.value_or(QString())));
    QCOMPARE(wrote.msg.value_or(QString()), QStringLiteral("Wrote %1 rows to dask rows").arg(kRows));
    auto query = std::dynamic_pointer_cast<RelationalConnConf>(
        ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
            ->create({{"host", "127.0.0.1"}, {"port", QString::number(pg.port())}, {"database", velmoratest::DbServer::DATABASE},
                      {"username", velmoratest::DbServer::USER}, {"password", velmoratest::DbServer::PASSWORD}}));
    // A table has no order of its own, so the rows are asked for by id and can then be compared
    // one by one.
    query->sql_query = QStringLiteral("select * from \"dask rows\" order by id");
    WorksheetManager back(worker.node());
    // The table is read back without the Dask engine. A worker id is made by hand, its connection
    // is given to `back`, and the load goes out without engine settings, so whole_frame() can then
    // be used as for the other worksheets.
    auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
    QVERIFY(made.success);
    back.webs_client = client;
    LoadWSRequest load;
    load.conn_conf = worker_dict_of(*query);
    const OPResult read = api_manager_glbl().get_op_result(client, load);
    QVERIFY2(read.success, qPrintable(read.msg.value_or(QString())));
    QCOMPARE(rows_of(whole_frame(back), compared), rows_of(local.ws.df, compared));

    for (const QString &key : {QStringLiteral("dask/out.csv"), QStringLiteral("dask/out.parquet")}) {
        S3ConnConf conf(velmoratest::S3rverFixture::BUCKET + QLatin1Char('/'));
        conf.s3_bucket = velmoratest::S3rverFixture::BUCKET;
        conf.endpoint_url = s3.url();
        conf.aws_access_key_id = velmoratest::S3rverFixture::KEY_ID;
        conf.aws_secret_access_key = velmoratest::S3rverFixture::SECRET;
        conf.aws_region = velmoratest::S3rverFixture::REGION;
        // The keys in the connection have the bucket in front, while get_object() below is asked
        // for the key alone.
        conf.s3_keys = QStringList{velmoratest::S3rverFixture::BUCKET + QLatin1Char('/') + key};
        const OPResult put = export_to(conf);
        QVERIFY2(put.success, qPrintable(key + ": " + put.msg.value_or(QString())));
        const auto bytes = s3.get_object(key);
        QVERIFY(bytes);
        // The parts of the upload are 4096 bytes, so a larger object took at least two of them. A
        // smaller one would not show that parts are put together.
        QVERIFY2(bytes->size() > 4096, qPrintable(key + QStringLiteral(" fits one part")));
        const DataFrame got = key.endsWith(QLatin1String(".csv")) ? read_csv_bytes(*bytes) : read_parquet_bytes(*bytes);
        QCOMPARE(rows_of(got, compared), rows_of(local.ws.df, compared));
    }
}

void TstWorkerDask::csv_blocks_of_other_types_read_as_the_core_engine_reads_them()
{
    // The first block's own rows give other types than the whole file: zero-padded numbers
    // and true/false that the last block shows to be text, integers that are decimals there;
    // whole numbers that pass int64 there (uint64; decimals with a gap; texts where earlier
    // ones are below 0).
    QByteArray csv = "id,code,flag,n,big,big_gap,big_neg\n";
    for (int i = 0; i < 1500; ++i) {
        // The first 1400 rows look like zero-padded numbers, true or false, and whole numbers; the
        // last 100 contradict each of these. Row 7 has 007, true and 7, while row 1400 has x1400,
        // maybe and 1400.5. A type guessed from the first block would turn 007 into 7 and lose its
        // zeros.
        const bool late = i >= 1400;
        // The largest value of a uint64. Together with numbers from 0 up it still fits that type.
        // The gap in row 1450 calls for decimals, as a uint64 has no way to say missing. Beside
        // the numbers below 0 in big_neg no 64-bit integer type holds both ends, which leaves
        // text.
        const QByteArray big = late ? QByteArray("18446744073709551615") : QByteArray::number(i);
        csv += QByteArray::number(i) + ',' + (late ? "x" + QByteArray::number(i) : QByteArray::number(i % 50).rightJustified(3, '0'))
            + ',' + (late ? QByteArray("maybe") : QByteArray(i % 2 ? "true" : "false")) + ','
            + (late ? QByteArray::number(i + 0.5) : QByteArray::number(i)) + ',' + big + ',' + (i == 1450 ? QByteArray() : big) + ','
            + (late ? big : QByteArray::number(-i)) + '\n';
    }
    const QString path = m_worker.home() + QStringLiteral("/dask/types.csv");
    write_fixture(path, csv);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    // Fixes the types on the core engine's side first. Otherwise a change that made both engines
    // read the columns wrongly in the same way would pass.
    QCOMPARE(local.ws.df.column(QStringLiteral("code")).dtype(), DType::OBJECT);
    QCOMPARE(local.ws.df.column(QStringLiteral("big")).dtype(), DType::UINT64);
    QCOMPARE(local.ws.df.column(QStringLiteral("big_gap")).dtype(), DType::FLOAT64);
    QCOMPARE(local.ws.df.column(QStringLiteral("big_neg")).dtype(), DType::OBJECT);
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
    const QString diff = bit_difference(whole_frame(remote), local.ws.df);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerDask::csv_read_with_the_core_readers_choices_data()
{
    // Files over several blocks that a comma-separated UTF-8 reader reads otherwise.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<char>("sep");
    QTest::addColumn<bool>("latin1");
    QTest::addColumn<int>("utf16"); // 1: little-endian, 2: big-endian, with their mark
    QTest::newRow("semicolons") << QByteArray() << ';' << false << 0;
    QTest::newRow("Windows-1252 bytes and semicolons") << QByteArray() << ';' << true << 0;
    QTest::newRow("bars") << QByteArray() << '|' << false << 0;
    QTest::newRow("blank lines before the header") << QByteArray("\n \t\n\r\n") << ',' << false << 0;
    // No separator in the header: one column, whose later lines hold commas.
    QTest::newRow("one column") << QByteArray() << '\0' << false << 0;
    QTest::newRow("UTF-16 little-endian, semicolons") << QByteArray() << ';' << false << 1;
    QTest::newRow("UTF-16 big-endian, blank lines first") << QByteArray("\n \n") << ',' << false << 2;
}

void TstWorkerDask::csv_read_with_the_core_readers_choices()
{
    QFETCH(QByteArray, head);
    QFETCH(char, sep);
    QFETCH(bool, latin1);
    QFETCH(int, utf16);
    // A NUL as separator is the table's sign for a file of one column, whose header then has no
    // separator in it.
    QByteArray csv = head + (sep ? QByteArray("id") + sep + "name" + sep + "n\n" : QByteArray("name\n"));
    // In files with semicolons or bars the middle field holds a,b, so a reader that split at
    // commas would count other fields. Where the comma is the separator, the field is a b instead.
    // In the file of one column two lines of three have a bare comma, and the third is quoted.
    for (int i = 0; i < 3000; ++i)
        csv += sep ? QByteArray::number(i) + sep + (latin1 ? "J\xF6rg \x80" : sep == ',' ? "a b" : "a,b") + QByteArray::number(i % 7) +
                         sep + QByteArray::number(i * 0.5) + '\n'
                   : i % 3 ? "Smith, John " + QByteArray::number(i) + '\n'
                           : "\"Lee, Ann " + QByteArray::number(i) + "\"\n";
    if (utf16) {
        QByteArray units("\xFE\xFF", 2);
        // Brings in characters outside ASCII, one of them beyond 16 bits. That one takes two
        // units, D83D and DE00, which must stay together when a block ends between them.
        const QString text = QString::fromUtf8(csv).replace(QStringLiteral("a"), QStringLiteral("caf\u00e9 \U0001F600"));
        // Writes each unit with its high byte first, after the big-endian mark FE FF. For
        // little-endian the bytes of each pair are swapped afterwards, the mark included: the
        // letter i goes from 00 69 to 69 00, and the mark becomes FF FE.
        for (const QChar c : text) {
            units.append(char(c.unicode() >> 8));
            units.append(char(c.unicode() & 0xFF));
        }
        if (utf16 == 1)
            for (qsizetype k = 0; k + 1 < units.size(); k += 2)
                std::swap(units[k], units[k + 1]);
        csv = units;
    }
    const QString path = m_worker.home() + QStringLiteral("/dask/choices_%1.csv").arg(QTest::currentDataTag()).replace(' ', '_');
    write_fixture(path, csv);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    // Makes sure that the core engine itself found the separator. If both engines took the file
    // for one wide column, they would agree without having read it right.
    QCOMPARE(local.ws.df.num_cols(), sep ? 3 : 1);
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
    const QString diff = bit_difference(whole_frame(remote), local.ws.df);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// The Dask engine reads a text as the core engine does, and its load says what the core
// engine's says of the text's bytes (which encoding it guessed among them). One worksheet loads each file in turn: a worksheet a file
// would hold a worker process each.
void TstWorkerDask::texts_read_and_told_as_the_core_engine()
{
    struct Case {
        QString name;
        QByteArray bytes;
        QString text; // what the bytes are, when the read must equal it
    };
    QList<Case> cases;
    // These files come with the text they encode, so the reading is held against the truth as
    // well. For the cases added below, agreement with the core engine is what is asked.
    for (const velmoratest::AsciiByteUtf16 &f : velmoratest::ascii_byte_utf16_files())
        cases << Case{QString::fromLatin1(f.name), f.bytes, f.text};
    // Bytes no UTF-8 holds: Windows-1252, Shift-JIS (read as Windows-1252, as the core engine
    // reads it), UTF-8 with a stray byte, and NULs.
    cases << Case{QStringLiteral("Windows-1252"), QByteArray("id,name\n1,J\xF6rg\n2,caf\xE9 \x80\n"), {}}
          << Case{QStringLiteral("Shift-JIS"), QByteArray("id,city\n1,\x93\x8c\x8b\x9e\n2,\x91\xe5\x8d\xe3\n3,\x96\xbc\x91\x4f\n"), {}}
          << Case{QStringLiteral("UTF-8 with a stray byte"), QByteArray("id,name\n1,caf\xC3\xA9\n2,bad\xFF\n"), {}}
          << Case{QStringLiteral("UTF-8 with a NUL"), QByteArray("id,name\n1,a\0b\n2,c\n", 18), {}}
          << Case{QStringLiteral("Windows-1252 with a NUL"), QByteArray("id,name\n1,a\0b\n2,J\xF6rg\n", 21), {}}
          << Case{QStringLiteral("NULs in the header and a number"), QByteArray("id,na\0me\n1\0,a\n2,b\0\n", 19), {}}
          // One line of ASCII with a stray NUL, whose UTF-16 readings are CJK.
          << Case{QStringLiteral("a line with a stray NUL"), QByteArray("id,name\0xy", 10), {}}
          << Case{QStringLiteral("a line with a stray NUL at the other parity"), QByteArray("id,nam\0x", 8), {}}
          // One column: a NUL is in its value, never a separator.
          << Case{QStringLiteral("one column with NULs"), QByteArray("name\na\0b\0c\0\nd\n", 13), {}}
          // ASCII lines whose NULs stand before their line ends, byte for byte UTF-16 of CJK.
          << Case{QStringLiteral("NULs before the line ends"), QByteArray("names,city\0\nannas,roma\0\nbob,oslo\0\n", 33), {}};
    WorksheetManager remote(m_worker.node());
    int k = 0;
    for (const Case &c : cases) {
        const QString path = m_worker.home() + QStringLiteral("/dask/told_%1.csv").arg(++k);
        write_fixture(path, c.bytes);
        WorksheetManager core;
        QVERIFY2(core.load(std::make_shared<LocalFileConnConf>(path)).success, qPrintable(c.name));
        const QStringList told = core.load_warnings;
        // Every text here says something of its bytes; UTF-16 without a mark that it took it so.
        QVERIFY2(!told.isEmpty() && (c.text.isNull() || told.join('|').contains(QStringLiteral("has no byte-order mark; it was read as UTF-16"))),
                 qPrintable(c.name + ": " + told.join('|')));
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
        QVERIFY2(loaded.success, qPrintable(c.name + ": " + loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
        QVERIFY2(loaded.warnings == told, qPrintable(c.name + ": " + loaded.warnings.join('|') + " against " + told.join('|')));
        const DataFrame got = whole_frame(remote);
        const QString diff = bit_difference(got, core.ws.df);
        QVERIFY2(diff.isEmpty(), qPrintable(c.name + ": " + diff));
        if (!c.text.isNull()) {
            // Agreement of the two engines is not enough when the right text is known: both could
            // have guessed the same wrong encoding.
            const QString same = bit_difference(got, read_csv_bytes(c.text.toUtf8()));
            QVERIFY2(same.isEmpty(), qPrintable(c.name + ": " + same));
        }
    }
}

void TstWorkerDask::parquet_changes_told_as_the_core_engine_data()
{
    QTest::addColumn<int>("groups");
    QTest::newRow("one row group") << 1;
    QTest::newRow("three row groups, a partition each") << 3;
}

// A Parquet file's decimals rounded to float64 and date-times past datetime64[ns] are told by
// the Dask engine's load in the core engine's words: once a column, the rows of its partitions
// added up.
void TstWorkerDask::parquet_changes_told_as_the_core_engine()
{
    QFETCH(int, groups);
    const QString path = m_worker.home() + QStringLiteral("/dask/logical_%1.parquet").arg(groups);
    QProcess py;
    py.setStandardOutputFile(QProcess::nullDevice());
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VELMORA_TEST_DATA_DIR "/../core_data_formats/make_parquet_fixture.py"),
                                                  QStringLiteral("--logical"), QString::number(groups), path});
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    QCOMPARE(py.exitCode(), 0);
    WorksheetManager core;
    QVERIFY(core.load(std::make_shared<LocalFileConnConf>(path)).success);
    // Two columns of rounded decimals, two of date-times made missing.
    QCOMPARE(core.load_warnings.size(), 4);
    // The count asked for is 3 with one row group and 9 with three. A message for each partition,
    // or the count of one partition, would not match.
    QVERIFY2(core.load_warnings.join('|').contains(QStringLiteral("has %1 date-times in column when").arg(3 * groups)),
             qPrintable(core.load_warnings.join('|')));
    WorksheetManager remote(m_worker.node());
    // Loaded again, the file's partitions are found held on the cluster: told all the same.
    for (int load = 0; load < 2; ++load) {
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
        QCOMPARE(loaded.warnings, core.load_warnings);
    }
    const QString diff = bit_difference(whole_frame(remote), core.ws.df);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerDask::every_reader_gives_each_value_as_the_core_engine_data()
{
    // Decimals over several blocks that a fast parse misses by a bit (0.30000000000000004,
    // 1.4000000000000001), their 17-digit texts, spellings of edge values, a column of decimals
    // that only a late gap makes so (read again with the file's types), whole numbers past
    // int64 with a gap; by each reader of the Dask engine: CSV (comma, semicolon, UTF-16) and
    // Parquet. The engine reads CSV and Parquet only: a workbook or JSON file is refused at load.
    QTest::addColumn<QString>("file");
    QTest::addColumn<char>("sep");
    QTest::addColumn<bool>("utf16");
    QTest::newRow("csv") << "values.csv" << ',' << false;
    QTest::newRow("csv, semicolons") << "values_semicolons.csv" << ';' << false;
    QTest::newRow("csv, UTF-16") << "values_utf16.csv" << ',' << true;
    QTest::newRow("csv, UTF-8 mark") << "values_utf8_marked.csv" << ',' << false;
    QTest::newRow("parquet") << "values.parquet" << ',' << false;
}

void TstWorkerDask::every_reader_gives_each_value_as_the_core_engine()
{
    QFETCH(QString, file);
    QFETCH(char, sep);
    QFETCH(bool, utf16);
    // Texts at the edges of a double: a negative zero, the smallest and the largest value, one
    // beside the smallest normal number, forms with E and with a plus sign, and two that lie half
    // way between neighbours. 9007199254740993 is 2 to the power 53 plus 1, which no double holds,
    // so it rounds to 9007199254740992. The 13 texts take turns, so each comes up about 230 times
    // over the blocks.
    const char *const spelled[] = {"-0.0", "5e-324", "1.7976931348623157e308", "2.2250738585072011e-308", "1E5", "+2.5",
                                   "0.1e-2", "123456789.123456789", "9007199254740993.0", "1.00000000000000011102230246251565404236316680908203125",
                                   "4.35", "0.000001", "-1.5e-10"};
    const int rows = 3000;
    QByteArray csv = QByteArray(file.contains(QLatin1String("marked")) ? "\xEF\xBB\xBF" : "") + "id" + sep + "x" + sep + "x17" + sep +
                     "spelled" + sep + "late" + sep + "big" + sep + "note\n";
    for (int k = 1; k <= rows; ++k) {
        // For k = 3 the product is 0.30000000000000004 and not 0.3. It is written in the shortest
        // form that reads back as the same double, and the check on row 2 further down looks at
        // just this value.
        const double x = (k % 300) * 0.1;
        // The column late has its gap in row 2995 of 3000, far behind the first block. The column
        // big starts just under the largest uint64 and has its gap in row 7, so its numbers have
        // to become decimals.
        csv += QByteArray::number(k) + sep + QByteArray::number(x, 'g', QLocale::FloatingPointShortest) + sep +
               QByteArray::number(x + 0.2, 'g', 17) + sep + spelled[k % std::size(spelled)] + sep +
               (k == rows - 5 ? QByteArray() : QByteArray::number(k * 0.7 + 0.1, 'g', QLocale::FloatingPointShortest)) + sep +
               (k == 7 ? QByteArray() : QByteArray::number(18446744073709551615ULL - std::uint64_t(k) * 977)) + sep +
               // A quoted text over lines, which a block may end inside of.
               (k % 7 ? QByteArray("plain ") + QByteArray::number(k) : "\"line " + QByteArray::number(k) + "\nnext" + sep + " \"\"q\"\"\"") + '\n';
    }
    const QString dir = m_worker.home() + QStringLiteral("/dask/");
    QString path = dir + file;
    if (file.endsWith(QLatin1String(".parquet"))) {
        const QString source = dir + QStringLiteral("values_for_parquet.csv");
        write_fixture(source, csv);
        WorksheetManager read;
        QVERIFY(read.load(std::make_shared<LocalFileConnConf>(source)).success);
        ParquetWriteOptions groups;
        groups.row_group_size = rows / 4;
        // Writes the frame that the core engine read from the same text, in four groups of 750
        // rows, so the Parquet reader is held to the values that the CSV readers have to give.
        write_parquet(read.ws.df, path, groups);
    } else if (utf16) {
        QByteArray units("\xFF\xFE", 2);
        // The text is plain ASCII, so a zero byte after each byte makes UTF-16 with the low byte
        // first, as the mark FF FE says.
        for (const char b : csv) {
            units.append(b);
            units.append('\0');
        }
        write_fixture(path, units);
    } else {
        write_fixture(path, csv);
    }
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    // Fixes what the core engine made of the columns after id: decimals as far as the gap in big,
    // and text for note, whose quoted values run over two lines.
    QCOMPARE(local.ws.df.dtypes(), (QStringList{"int64", "float64", "float64", "float64", "float64", "float64", "object"}));
    QCOMPARE(local.ws.df.num_rows(), rows);
    QCOMPARE(QByteArray::number(local.ws.df.column(1).as_double(2), 'g', 17), QByteArray("0.30000000000000004"));
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
    const QString diff = bit_difference(whole_frame(remote), local.ws.df);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // The refusals do not depend on the variants of this table, so they are checked once, together
    // with the Parquet row.
    if (!file.endsWith(QLatin1String(".parquet")))
        return;
    for (const char *other : {"values.json", "values.xlsx"}) {
        const QString refused = dir + QLatin1String(other);
        if (QString::fromLatin1(other).endsWith(QLatin1String(".json")))
            write_fixture(refused, "[{\"x\": 0.30000000000000004}]");
        else
            write_xlsx(local.ws.df, refused);
        WorksheetManager no(m_worker.node());
        const OPResult r = no.load(std::make_shared<NodeFileConnConf>(refused), dask_engine());
        QVERIFY2(!r.success, other);
        QVERIFY2(r.msg.value_or(QString()).contains(QLatin1String("CSV and Parquet")), qPrintable(r.msg.value_or(QString())));
    }
}

void TstWorkerDask::truth_column_with_a_late_gap_stays_truth()
{
    // True/False over several blocks with one gap in the last: one truth column, as the core
    // engine reads it, that a condition takes; the profile page is the core engine's; the
    // generated Dask code reads the file with the types of the engine's reader (whole numbers
    // with a late gap too).
    QByteArray csv = "id,b,k\n";
    const int rows = 3000;
    // b has its gap in row 2990 and k in row 2980. Row 2990 would have been True, as 2990 % 3 is
    // 2, which matters for the count of True values below.
    for (int i = 0; i < rows; ++i)
        csv += QByteArray::number(i) + ',' + (i == rows - 10 ? QByteArray() : QByteArray(i % 3 ? "True" : "False")) + ',' +
               (i == rows - 20 ? QByteArray() : QByteArray::number(i % 7)) + '\n';
    const QString path = m_worker.home() + QStringLiteral("/dask/late_truth.csv");
    write_fixture(path, csv);
    const StepList steps{S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("yn")},
                                                   {StepParam::FORMULA_EXPRESSION, QStringLiteral("IF(col[b], 'y', 'n')")}})};
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    QCOMPARE(local.ws.df.column(QStringLiteral("b")).dtype(), DType::BOOL);
    for (const OPResult &r : local.run_step_list(steps))
        QVERIFY(r.success);
    WorksheetManager remote(m_worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(path), dask_engine());
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
    const OPResult ran = remote.run_step_list_on_node(steps);
    QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString()) + ran.details.value_or(QString())));
    const QString diff = difference(whole_frame(remote), local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    CreateProfileRequest req;
    req.profile_uuid = QStringLiteral("dask-truth");
    req.profile_title = QStringLiteral("truth");
    const QString page_path = m_worker.home() + QStringLiteral("/.velmora/data_profiles/dask-truth.html");
    QFile::remove(page_path);
    QVERIFY(remote.api_manager->get_op_result(remote.webs_client, req).success);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(page_path), velmora_test::wait_ms());
    QFile page(page_path);
    QVERIFY(page.open(QIODevice::ReadOnly));
    const auto without_memory = [](const QString &html) {
        QStringList lines = html.split(QLatin1Char('\n'));
        lines.removeIf([](const QString &l) { return l.startsWith(QLatin1String("<tr><th>Memory</th>")); });
        return lines;
    };
    const QStringList got = without_memory(QString::fromUtf8(page.readAll()));
    const QStringList want = without_memory(build_profile_report(local.ws.df, QStringLiteral("truth")));
    // Both pages have to show b as a truth column. Comparing the pages with each other would also
    // pass if both called it text.
    QVERIFY(want.join('\n').contains(QLatin1String("b <small>(bool)</small>")));
    QCOMPARE(got.size(), want.size());
    for (qsizetype i = 0; i < want.size(); ++i)
        QCOMPARE(got[i], want[i]);

    const OPResult made = generate_dask_library(remote, QStringLiteral("truth"), QStringLiteral("late_truth"));
    QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
    QProcess py;
    py.setProcessChannelMode(QProcess::MergedChannels);
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QStringLiteral("import sys; sys.path.insert(0, sys.argv[1])\n"
                                                   "import late_truth.truth as m\n"
                                                   "df = m.run().compute()\n"
                                                   "print(len(df), df['b'].isna().sum(), df['b'].sum(), df['k'].isna().sum(), df['yn'].tolist()[-12:-8])"),
              m_worker.home() + QStringLiteral("/code/late_truth/dask")});
    QVERIFY(py.waitForFinished(velmora_test::wait_ms()));
    // Of 3000 rows, 2000 do not divide by 3, and the gap in row 2990 takes one of them away, which
    // leaves 1999 True. The slice covers rows 2988 to 2991: False gives n, True gives y, then
    // comes the gap, then n again.
    QCOMPARE(QString::fromUtf8(py.readAll()).trimmed(), QStringLiteral("3000 1 1999 1 ['n', 'y', None, 'n']"));
}

void TstWorkerDask::step_failing_on_the_data_keeps_the_last_good_state()
{
    // The state before a step is let go while the step runs: a step that fails only on the
    // data (its description of the result is fine) must still leave the worksheet as it was.
    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(m_csv), dask_engine()).success);
    const Step filter = S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}});
    QVERIFY(remote.run_step_list_on_node({filter}).success);
    auto before = state_of(remote);
    QVERIFY(before && before->op_result.success);

    // t is p in row 0, which is no whole number, so the change of type fails while the values are
    // converted.
    const Step bad = S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QStringLiteral("t")}, {StepParam::COLUMN_TYPE, QStringLiteral("Integer")}});
    const OPResult failed = remote.run_step_list_on_node({bad});
    QVERIFY(!failed.success);
    {
        // The core engine's refusal for the same data: the frame's first failing row.
        WorksheetManager local;
        QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
        const QList<OPResult> results = local.run_step_list({filter, bad});
        QVERIFY(!results.isEmpty() && !results.last().success);
        const QString message = failed.msg.value_or(QString());
        // The two messages are not equal as a whole: the local one has the step's description in
        // front. The worker's message must therefore be what follows a colon and a blank at its
        // end.
        QVERIFY2(!message.isEmpty() && results.last().msg.value_or(QString()).endsWith(QLatin1String(": ") + message),
                 qPrintable(message + QLatin1String(" | ") + results.last().msg.value_or(QString())));
    }
    auto after = state_of(remote);
    QVERIFY(after && after->op_result.success);
    QCOMPARE(after->step_dict_list, before->step_dict_list);
    QCOMPARE(after->total_rows, before->total_rows);
    QCOMPARE(after->total_cols, before->total_cols);

    // Runs on the state that was kept. Its result needs the filtered rows, so the comparison below
    // shows that neither the filter nor a row was lost through the failed step.
    const Step formula = S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                   {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[x] * 2 + col[id]")}});
    QVERIFY(remote.run_step_list_on_node({formula}).success);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    for (const OPResult &r : local.run_step_list({filter, formula}))
        QVERIFY(r.success);
    const QString diff = difference(whole_frame(remote), local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// The first failing rows follow from fixture_csv(). d fails in row 0 with 2024-01-01. x loses rows
// 300 to 599, where its gaps would begin, so the first gap left is in row 602, which is 7 * 86. g,
// cut to the rows from 601 on, fails there at once with the text d.
void TstWorkerDask::data_refusal_names_the_frames_first_failing_row_data()
{
    QTest::addColumn<StepList>("steps");
    const auto to_type = [](const char *column, const char *type) {
        return S(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, QString::fromLatin1(column)},
                                                {StepParam::COLUMN_TYPE, QString::fromLatin1(type)}});
    };
    const auto where = [](const char *expression) {
        return S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QString::fromLatin1(expression)}});
    };
    // Every partition fails; the first's value is the one named.
    QTest::newRow("value in the first rows") << StepList{to_type("d", "Integer")};
    // The first failure lies past the first partitions, with rows before it in them.
    QTest::newRow("missing value in a later partition")
        << StepList{where("col[id] < 300 or col[id] >= 600"), to_type("x", "Integer")};
    QTest::newRow("value after emptied partitions") << StepList{where("col[id] >= 601"), to_type("g", "Decimal")};
}

void TstWorkerDask::data_refusal_names_the_frames_first_failing_row()
{
    // Each partition meets its own first bad row; the refusal is the core engine's for the
    // whole frame, whichever partition failed first on the cluster.
    QFETCH(StepList, steps);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    const QList<OPResult> results = local.run_step_list(steps);
    // One result for each step means that the steps before the last one ran, so the failure is
    // that of the type change and not of the filter.
    QCOMPARE(results.size(), steps.size());
    QVERIFY(!results.last().success);
    const QString expected = results.last().msg.value_or(QString());

    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(m_csv), dask_engine()).success);
    const OPResult failed = remote.run_step_list_on_node(steps);
    QVERIFY(!failed.success);
    // The local run puts the step's description before the engine's message.
    const QString message = failed.msg.value_or(QString());
    QVERIFY2(!message.isEmpty() && expected.endsWith(QLatin1String(": ") + message), qPrintable(message + QLatin1String(" | ") + expected));
}

void TstWorkerDask::cancelled_run_stops_before_its_next_step()
{
    // A long run of steps that is cancelled stops the step under way on the cluster or ends
    // before the next one, starts no further one, and the worksheet keeps the steps that ran.
    WorksheetManager remote(m_worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(m_csv), dask_engine()).success);
    StepList many;
    // The filters alternate between id >= 0 and id >= 1, so no step repeats the one before it, and
    // together they remove no more than row 0. The frame keeps its size, and so do the steps'
    // costs.
    for (int i = 0; i < 2000; ++i)
        many << S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] >= %1").arg(i % 2)}});
    RunStepsRequest run;
    run.step_dict_list = steps_to_dict(many);
    // The request goes on beside this thread, which at the same time asks the worker for its state
    // over the same worksheet.
    velmoratest::StoppableAsk ask([&](const std::function<bool()> &stopped) {
        remote.api_manager->get_response(remote.webs_client, run, 900000, stopped);
    });
    QTRY_VERIFY_WITH_TIMEOUT(state_of(remote)->busy, velmora_test::wait_ms());
    // The stop has to meet a run that is under way. The busy flag showed that it had begun, the
    // pause lets some steps go by, and the next check makes sure that the run has not ended by
    // itself.
    QTest::qWait(1000);
    QVERIFY2(!ask.ended, qPrintable(ask.outcome));
    ask.stop = true;
    QTRY_VERIFY_WITH_TIMEOUT(ask.ended, velmora_test::wait_ms());
    QCOMPARE(ask.outcome, QStringLiteral("stopped"));
    std::shared_ptr<GetWSStateResponse> state;
    QTRY_VERIFY_WITH_TIMEOUT((state = state_of(remote)) && !state->busy, velmora_test::wait_ms());
    const qsizetype kept = get_steps_from_dict(QVariant(state->step_dict_list)).size();
    // The list counts the load too, so 1 would mean that no filter was kept and 2001 that all of
    // them were. The stop has to leave fewer than that.
    QVERIFY2(kept >= 1 && kept < 1 + many.size(), qPrintable(QString::number(kept)));
    // Narrows the worker's log to failures of this worksheet's run. Exactly one such line means
    // that the stop was reported, and reported once.
    const QStringList lines = std::dynamic_pointer_cast<ViewLogsResponse>(remote.api_manager->get_response(remote.webs_client, ViewLogsRequest()))
                                  ->logs.split(QLatin1Char('\n'))
                                  .filter(QStringLiteral("worker %1 RunStepsRequest failed: ").arg(remote.webs_client->worker_id.load()));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains(QStringLiteral("The run of the steps was stopped: the request was cancelled or its client left")),
             qPrintable(lines[0]));
    QVERIFY2(lines[0].contains(QStringLiteral("was not run: the run was stopped"))
                 || lines[0].contains(QStringLiteral("was stopped on the cluster and nothing of it was kept")),
             qPrintable(lines[0]));
}

void TstWorkerDask::cancelled_load_stops_reading_its_partitions_data()
{
    QTest::addColumn<QString>("kind");
    // Whether the Cancel waits for the first partition's read to begin, or comes right after the
    // load (as its cluster starts).
    QTest::addColumn<bool>("under_way");
    QTest::newRow("csv") << QStringLiteral("csv") << true;
    QTest::newRow("parquet") << QStringLiteral("parquet") << true;
    QTest::newRow("csv, cancelled as it starts") << QStringLiteral("csv") << false;
}

void TstWorkerDask::cancelled_load_stops_reading_its_partitions()
{
    // A load whose partitions' reads are held under way on the cluster (each waits while the
    // test's hold is there): a Cancel ends it without them, says that it stopped it, and the
    // partitions after those under way are never read.
    QFETCH(QString, kind);
    QFETCH(bool, under_way);
    const QString name = QStringLiteral("held_reads.") + kind;
    const QString path = m_worker.home() + QStringLiteral("/dask/") + name;
    QFile::remove(path);
    QVERIFY(QFile::copy(kind == QLatin1String("csv") ? m_digits_csv : m_digits_parquet, path));
    // Blocks of 8 KB; row groups of 700 rows.
    const qint64 partitions = kind == QLatin1String("csv") ? (QFileInfo(path).size() + 8191) / 8192 : (20000 + 699) / 700;
    const QString hold = m_gate.filePath(name + QStringLiteral(".hold"));
    // The temporary QFile creates an empty file and closes it at once. What holds the reads is
    // that the file is there, not what is in it, so removing it lets them go.
    QVERIFY(QFile(hold).open(QIODevice::WriteOnly));
    auto release = qScopeGuard([&] { QFile::remove(hold); });
    const auto reads_begun = [&] {
        // Reads that have begun are counted by the files they leave in the gate folder, so the
        // test sees how far the load got without asking the worker, which is busy with it.
        return QDir(m_gate.path()).entryList({name + QStringLiteral(".*.read")}, QDir::Files).size();
    };

    // One connection makes the worker id and watches it. The second, peer, sends the load and then
    // the cancel for the same id, so that the watcher can still ask for the state while the load
    // has no answer.
    auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
    // Scope guards run in the reverse order of their declaration: the peer leaves first, then this
    // one ends the worksheet, and the hold is removed last.
    auto close = qScopeGuard([watcher = watcher] {
        api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
        watcher->close();
    });
    Peer peer(m_worker.port(), m_worker.node()->access_token().toUtf8(), false);
    QVERIFY(peer.open);
    peer.read_answers();
    auto leave = qScopeGuard([&] { peer.abort(); });
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(path).to_dict();
    load.eng_conf = dask_engine().to_dict();
    peer.send(1, load.to_json(), {}, worker_id);
    if (under_way) {
        // An answer to request 1 at this point means that the load ended before a read was held.
        // The wait stops for it as well, and the next line reports its message.
        QTRY_VERIFY_WITH_TIMEOUT(reads_begun() > 0 || peer.answers.count(1), velmora_test::wait_ms());
        QVERIFY2(!peer.answers.count(1), qPrintable(peer.answers.count(1) ? peer.answers.at(1).msg : QString()));
    }
    CancelRequest cancel;
    cancel.cancel_request_id = 1;
    peer.send(2, cancel.to_json(), {}, worker_id);
    // The reads under way are still held: the load ends without waiting for them (it looks at
    // its stop as it waits; its cluster then closes).
    QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), velmora_test::wait_ms());
    // Counted while the hold is still in place, so it is the number of reads that had begun when
    // the load was stopped.
    const qsizetype begun = reads_begun();
    const Peer::Answer loaded = peer.answers.at(1), cancelled = peer.answers.at(2);
    const QString told = QStringLiteral("load: %1 %2; cancel: %3 %4; %5 of %6 partitions begun")
                             .arg(loaded.success).arg(loaded.msg).arg(cancelled.success).arg(cancelled.msg)
                             .arg(begun).arg(partitions);
    QVERIFY2(cancelled.success && cancelled.msg.contains(QStringLiteral("was stopped")), qPrintable(told));
    QVERIFY2(!loaded.success && loaded.msg.contains(QStringLiteral("cancelled")), qPrintable(told));
    QVERIFY2(begun < partitions, qPrintable(told));
    // Asked over the watcher's connection: the worksheet id outlives its stopped load and answers
    // with no rows, not with those of the partitions that were read.
    const auto st = std::dynamic_pointer_cast<GetWSStateResponse>(api_manager_glbl().get_response(watcher, GetWSStateRequest()));
    QVERIFY2(st && st->op_result.success && st->total_rows == 0, qPrintable(told));

    // Nothing of a load stopped as the cluster started stands in the way of the next one (once is
    // enough on a busy machine).
    release.dismiss();
    // The hold has to go now, as the load below reads the same file and would wait at it. The
    // guard was dismissed, so the file is not removed a second time at the end.
    QFile::remove(hold);
    if (under_way)
        return;
    LoadWSRequest again = load;
    const OPResult reloaded = api_manager_glbl().get_op_result(watcher, again);
    QVERIFY2(reloaded.success && reloaded.msg.value_or(QString()).startsWith(QStringLiteral("Loaded 20000 rows")),
             qPrintable(reloaded.msg.value_or(QString())));
}

void TstWorkerDask::ended_worker_id_stops_its_load()
{
    // A load whose partitions' reads are held on the cluster: its worksheet ended by another
    // connection (a closed tab) stops it there as a cancel does, so that its data go now, not
    // once the load would have ended.
    const QString name = QStringLiteral("ended_load.csv");
    const QString path = m_worker.home() + QStringLiteral("/dask/") + name;
    QFile::remove(path);
    QVERIFY(QFile::copy(m_digits_csv, path));
    const QString hold = m_gate.filePath(name + QStringLiteral(".hold"));
    QVERIFY(QFile(hold).open(QIODevice::WriteOnly));
    auto release = qScopeGuard([&] { QFile::remove(hold); });
    // Two worksheet ids are in play: the load runs under the owner's, and the watcher, which has
    // an id of its own, is the one that ends it.
    auto [watcher, watcher_id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(made.success);
    auto [owner, worker_id, owner_made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY(owner_made.success);
    auto close = qScopeGuard([watcher = watcher, owner = owner] {
        watcher->close();
        owner->close();
    });
    Peer peer(m_worker.port(), m_worker.node()->access_token().toUtf8(), false);
    QVERIFY(peer.open);
    peer.read_answers();
    auto leave = qScopeGuard([&] { peer.abort(); });
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(path).to_dict();
    load.eng_conf = dask_engine().to_dict();
    peer.send(1, load.to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(m_gate.path()).entryList({name + QStringLiteral(".*.read")}, QDir::Files).isEmpty() ||
                                 peer.answers.count(1),
                             velmora_test::wait_ms());
    // If the load has already been answered, it was not held, and what follows would test nothing.
    // Its message is shown in that case.
    QVERIFY2(!peer.answers.count(1), qPrintable(peer.answers.count(1) ? peer.answers.at(1).msg : QString()));
    KillWorkerRequest kill;
    kill.kill_worker_id = worker_id;
    QVERIFY(api_manager_glbl().get_op_result(watcher, kill).success);
    // Answered while its reads are still held: it was stopped, not finished.
    QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1), velmora_test::wait_ms());
    QVERIFY(QFileInfo::exists(hold));
    const Peer::Answer loaded = peer.answers.at(1);
    QVERIFY2(!loaded.success && loaded.msg.contains(QStringLiteral("cancelled")), qPrintable(loaded.msg));
}

void TstWorkerDask::cancelled_step_stops_its_partitions_on_the_cluster_data()
{
    QTest::addColumn<Step>("step");
    // The gate the step's partitions wait at: its type, or "sums" for an average's sums.
    QTest::addColumn<QString>("gate");
    // Whether the next run replays the steps from the load before anything reads the worksheet.
    QTest::addColumn<bool>("replayed");
    // The wait on the step's result, for which the state before it was let go.
    const Step filter = S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[id] % 3 != 1")}});
    QTest::newRow("filter") << filter << QStringLiteral("RUN_FILTER") << false;
    // Reading the frame after the cancel would build the released state again. In this row it is
    // not read, so the replay has to start from the file with nothing built beforehand.
    QTest::newRow("filter, then a replay") << filter << QStringLiteral("RUN_FILTER") << true;
    // The step's own computes, before its result is asked for.
    QTest::newRow("fill with the average") << S(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")},
                                                                           {StepParam::COLUMN_LIST, QStringList{QStringLiteral("x")}}})
                                           << QStringLiteral("sums") << false;
    // Groups over y, the column that the formula made, so a state rebuilt from the file alone
    // would lack a column this step needs.
    QTest::newRow("group by") << S(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{QStringLiteral("k")}},
                                                        {StepParam::GROUP_BY_AGG_DICT,
                                                         make_step_table({{QStringLiteral("y"), QStringList{QStringLiteral("sum"), QStringLiteral("max")}}})}})
                              << QStringLiteral("GROUP_BY") << false;
}

void TstWorkerDask::cancelled_step_stops_its_partitions_on_the_cluster()
{
    // A step whose partitions are held under way on the cluster: a Cancel ends it without
    // them, the partitions after those under way are never computed, and the worksheet is as
    // it was before the step (rows, columns, steps, data); the same step then runs right.
    QFETCH(Step, step);
    QFETCH(QString, gate);
    QFETCH(bool, replayed);
    const Step formula = S(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("y")},
                                                   {StepParam::FORMULA_EXPRESSION, QStringLiteral("col[k] * 2 + col[id]")}});
    // Blocks of 8 KB, and as many partitions after a group by's shuffle.
    const qint64 partitions = (QFileInfo(m_digits_csv).size() + 8191) / 8192;
    // Files in the gate folder steer the step. The watch and the hold are made by this test under
    // the gate's name, and partitions that reach the gate leave files that end in .begun.
    const QString watch = m_gate.filePath(gate + QStringLiteral(".watch")), hold = m_gate.filePath(gate + QStringLiteral(".hold"));
    const auto begun = [&] { return QDir(m_gate.path()).entryList({gate + QStringLiteral(".*.begun")}, QDir::Files).size(); };
    auto [watcher, worker_id, made] = api_manager_glbl().create_worker(m_worker.node());
    QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
    auto close = qScopeGuard([watcher = watcher] {
        api_manager_glbl().get_op_result(watcher, KillWorkerRequest());
        watcher->close();
    });
    // Before the worker goes: a step still held would hold it.
    auto ungate = qScopeGuard([&] {
        // Takes the gate down again in all cases, with the .begun files too: both filter rows use
        // the same gate, and the second must not count the partitions of the first.
        QFile::remove(hold);
        QFile::remove(watch);
        for (const QString &f : QDir(m_gate.path()).entryList({gate + QStringLiteral(".*.begun")}, QDir::Files))
            QFile::remove(m_gate.filePath(f));
    });
    LoadWSRequest load;
    load.conn_conf = NodeFileConnConf(m_digits_csv).to_dict();
    load.eng_conf = dask_engine().to_dict();
    const OPResult loaded = api_manager_glbl().get_op_result(watcher, load);
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
    const auto run = [](const StepList &steps, bool reset = false) {
        RunStepsRequest r;
        r.step_dict_list = steps_to_dict(steps);
        r.reset_steps = reset;
        return r;
    };
    const OPResult first = api_manager_glbl().get_op_result(watcher, run({formula}));
    QVERIFY2(first.success, qPrintable(first.msg.value_or(QString())));
    const auto state = [&] {
        return std::dynamic_pointer_cast<GetWSStateResponse>(api_manager_glbl().get_response(watcher, GetWSStateRequest()));
    };
    const auto before = state();
    QVERIFY(before && before->op_result.success);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_digits_csv)).success);
    for (const OPResult &r : local.run_step_list({formula}))
        QVERIFY(r.success);
    // Two expected frames come from one local worksheet. This one is taken after the formula, for
    // the state after the cancel; local.ws.df then goes on to the step's result, for the run at
    // the end.
    const DataFrame kept = local.ws.df;
    for (const OPResult &r : local.run_step_list({step}))
        QVERIFY(r.success);
    const auto frame = [&] {
        GetDFRequest all;
        all.sampling_method = QStringLiteral("ALL");
        auto [df, got] = api_manager_glbl().get_df(watcher, all);
        return got.success && df ? *df : DataFrame();
    };

    for (const QString &f : {watch, hold})
        QVERIFY(QFile(f).open(QIODevice::WriteOnly));
    Peer peer(m_worker.port(), m_worker.node()->access_token().toUtf8(), false);
    QVERIFY(peer.open);
    peer.read_answers();
    auto leave = qScopeGuard([&] { peer.abort(); });
    peer.send(1, run({step}).to_json(), {}, worker_id);
    QTRY_VERIFY_WITH_TIMEOUT(begun() > 0 || peer.answers.count(1), velmora_test::wait_ms());
    QVERIFY2(!peer.answers.count(1), qPrintable(peer.answers.count(1) ? peer.answers.at(1).msg : QString()));
    CancelRequest cancel;
    cancel.cancel_request_id = 1;
    peer.send(2, cancel.to_json(), {}, worker_id);
    // The partitions under way are still held: the step ends without waiting for them.
    QTRY_VERIFY_WITH_TIMEOUT(peer.answers.count(1) && peer.answers.count(2), velmora_test::wait_ms());
    // The hold is removed only after both answers are in. From here on, partitions that still wait
    // can end and the cluster is free to build the frame that is read below.
    QFile::remove(hold);
    const Peer::Answer ran = peer.answers.at(1), cancelled = peer.answers.at(2);
    const auto after = state();
    QVERIFY(after && after->op_result.success);
    // The state let go is built again as it is next read (a replay builds it from the file).
    const QString diff = replayed ? QString() : difference(frame(), kept, false);
    const QString told = QStringLiteral("run: %1 %2; cancel: %3 %4; %5 of %6 partitions begun; rows %7 -> %8, columns %9 -> %10; %11")
                             .arg(ran.success).arg(ran.msg).arg(cancelled.success).arg(cancelled.msg)
                             .arg(begun()).arg(partitions).arg(before->total_rows).arg(after->total_rows)
                             .arg(before->total_cols).arg(after->total_cols).arg(diff);
    QVERIFY2(cancelled.success && cancelled.msg.contains(QStringLiteral("was stopped"))
                 && cancelled.msg.contains(QStringLiteral("the worksheet keeps the steps before it")),
             qPrintable(told));
    QVERIFY2(!ran.success && ran.msg.contains(QStringLiteral("was stopped on the cluster and nothing of it was kept")), qPrintable(told));
    QVERIFY2(begun() < partitions, qPrintable(told));
    QCOMPARE(after->step_dict_list, before->step_dict_list);
    QVERIFY2(after->total_rows == before->total_rows && after->total_cols == before->total_cols, qPrintable(told));
    QVERIFY2(diff.isEmpty(), qPrintable(told));

    QFile::remove(watch);
    // A replay has to send the formula again, because the reset takes the worksheet back to its
    // load. Without the reset the step is added to the formula that the worksheet kept. Both ways
    // have to end in the same frame.
    const OPResult again = api_manager_glbl().get_op_result(watcher, replayed ? run({formula, step}, true) : run({step}));
    QVERIFY2(again.success, qPrintable(again.msg.value_or(QString())));
    const QString later = difference(frame(), local.ws.df, false);
    QVERIFY2(later.isEmpty(), qPrintable(later));
}

void TstWorkerDask::worksheets_share_one_cluster_and_free_what_they_held()
{
    // A worker of its own, so that its log and its cluster hold these worksheets only.
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                             QStringLiteral("--dask-block-bytes"), QStringLiteral("8192")}}};
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    // The worker's children but Python's resource tracker, which ends with the worker.
    auto children = [&] {
        // Looks at direct children and not at the whole tree, which is enough to see whether
        // further cluster processes were started. The list is sorted, so two of them can be
        // compared as they are.
        QStringList out;
        const QString task_dir = QStringLiteral("/proc/%1/task").arg(worker.pid());
        for (const QString &t : QDir(task_dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(task_dir + QLatin1Char('/') + t + QStringLiteral("/children"));
            if (f.open(QIODevice::ReadOnly))
                for (const QString &pid : QString::fromLatin1(f.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                    QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
                    if (!cmd.open(QIODevice::ReadOnly) || !cmd.readAll().contains("multiprocessing.resource_tracker"))
                        out << pid;
                }
        }
        out.sort();
        return out;
    };
    const QStringList before = children();
    // Ends a worksheet's worker id through another connection: the log's line for it.
    auto end_sheet = [&](WorksheetManager &sheet, WorksheetManager &via) {
        // A worksheet is ended through the connection of another one. That connection stays open
        // and can ask for the log of the id that is gone, whose last line tells of its end.
        KillWorkerRequest kill;
        kill.kill_worker_id = sheet.webs_client->worker_id;
        const OPResult ended = api_manager_glbl().get_op_result(via.webs_client, kill);
        if (!ended.success)
            return QStringLiteral("not ended: ") + ended.msg.value_or(QString());
        ViewLogsRequest logs;
        logs.log_worker_id = kill.kill_worker_id;
        auto got = std::dynamic_pointer_cast<ViewLogsResponse>(api_manager_glbl().get_response(via.webs_client, logs));
        return got ? got->logs.section(QLatin1Char('\n'), -1) : QStringLiteral("no log");
    };
    const QString freed = QStringLiteral("its Dask data were freed on the cluster; the cluster holds ");

    // Two of one file (the cluster holds its partitions once, for both) and one of another.
    // The processes the first load started serve the others: none start for them.
    std::vector<std::unique_ptr<WorksheetManager>> sheets;
    QStringList cluster;
    for (const QString &path : {m_csv, m_csv, m_parquet}) {
        sheets.push_back(std::make_unique<WorksheetManager>(worker.node()));
        const OPResult r = sheets.back()->load(std::make_shared<NodeFileConnConf>(on(worker, path)), dask_engine());
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
        auto state = state_of(*sheets.back());
        QVERIFY(state && state->op_result.success);
        QCOMPARE(state->total_rows, qint64(kRows));
        if (cluster.isEmpty())
            cluster = children();
        QCOMPARE(children(), cluster);
    }
    // On top of the children that the worker had before its first Dask load there must be at least
    // two cluster processes. Otherwise the equal lists above would say nothing about a shared
    // cluster.
    QVERIFY2(cluster.size() >= before.size() + 2, qPrintable(cluster.join(' ')));

    // Each worksheet's end frees its data at once, as the cluster's scheduler counts them.
    const QString parquet_gone = end_sheet(*sheets[2], *sheets[0]);
    // Keys of other worksheets have to remain at this point, since the two worksheets on the CSV
    // file are still open.
    QVERIFY2(parquet_gone.contains(freed) && parquet_gone.contains(QLatin1String(" keys of other worksheets")),
             qPrintable(parquet_gone));
    // The one that shares its file leaves the other its rows, whole, and its steps still run.
    const QString twin_gone = end_sheet(*sheets[1], *sheets[0]);
    QVERIFY2(twin_gone.contains(freed) && twin_gone.contains(QLatin1String(" keys of other worksheets")), qPrintable(twin_gone));
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_csv)).success);
    QString diff = difference(whole_frame(*sheets[0]), local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    const StepList steps{S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}})};
    QVERIFY(sheets[0]->run_step_list_on_node(steps).success);
    QVERIFY(local.run_step_list(steps).first().success);
    diff = difference(whole_frame(*sheets[0]), local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // The last one's end leaves the cluster holding nothing; it stays for the next load.
    WorksheetManager plain(worker.node());
    // A worksheet without the Dask engine gives the connection through which the last Dask
    // worksheet is ended. It has nothing on the cluster itself, so the cluster can be found empty.
    QVERIFY(plain.load(std::make_shared<NodeFileConnConf>(on(worker, m_right))).success);
    const QString last_gone = end_sheet(*sheets[0], plain);
    QVERIFY2(last_gone.endsWith(freed + QStringLiteral("no data")), qPrintable(last_gone));
    WorksheetManager next(worker.node());
    QVERIFY(next.load(std::make_shared<NodeFileConnConf>(on(worker, m_right)), dask_engine()).success);
    auto state = state_of(next);
    QVERIFY(state && state->op_result.success);
    // right.csv has five keys and a second row for key 1. The correct count shows that the cluster
    // works again after it was emptied, and the next line that no process was started for it.
    QCOMPARE(state->total_rows, qint64(6));
    QCOMPARE(children(), cluster);
}

void TstWorkerDask::cluster_process_killed_during_a_step()
{
    // A worker of its own whose cluster processes pause on every partition, so that one can
    // be ended while the step runs.
    QTemporaryDir marks;
    qputenv("VELMORA_DASK_TEST_PARTITION_MS", "1500");
    qputenv("VELMORA_DASK_TEST_MARK_DIR", marks.path().toUtf8());
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                             QStringLiteral("--dask-block-bytes"), QStringLiteral("8192")}}};
    const bool started = worker.start();
    qunsetenv("VELMORA_DASK_TEST_PARTITION_MS");
    qunsetenv("VELMORA_DASK_TEST_MARK_DIR");
    QVERIFY2(started, qPrintable(worker.error()));
    WorksheetManager remote(worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(on(worker, m_parquet)), dask_engine()).success);
    const StepList steps{S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}})};
    // The call blocks until the step ends, so it gets a thread of its own while this one looks for
    // a mark. When a check below fails early, the destructor of this future still waits for the
    // step, and it runs before remote is destroyed.
    auto running = std::async(std::launch::async, [&] { return remote.run_step_list_on_node(steps); });
    const qint64 pid = wait_for_mark(marks.path());
    QVERIFY(pid > 0);
    // The partitions that this process worked on or held are lost with it. The step must still
    // succeed, so they have to be computed again, and the comparison below shows that no row is
    // missing or doubled.
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    const OPResult ran = running.get();
    QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString())));

    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(m_parquet)).success);
    QVERIFY(local.run_step_list(steps).first().success);
    const QString diff = difference(whole_frame(remote), local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TstWorkerDask::scheduler_killed_during_a_step()
{
    QTemporaryDir marks;
    const quint16 port = free_port();
    auto cluster = std::make_unique<DaskCommands>(port);
    QVERIFY(cluster->start(cluster_env(marks.path(), 1500)));
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .extra_args = {QStringLiteral("--dask-scheduler"), cluster->address()}}};
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    WorksheetManager remote(worker.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(on(worker, m_parquet)), dask_engine());
    QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
    const Step first = S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}});
    const OPResult ran = remote.run_step_list_on_node({first});
    QVERIFY(ran.success);
    // A scheduler reached without TLS files: the result warns of it.
    QCOMPARE(ran.warnings.size(), 1);
    QVERIFY2(ran.warnings.first().endsWith(QLatin1String("the connection is not authenticated.")), qPrintable(ran.warnings.first()));
    auto before = state_of(remote);
    QVERIFY(before && before->op_result.success);
    // Each of the six values of k has 150 rows, so dropping one leaves 900 - 150 = 750.
    QCOMPARE(before->total_rows, qint64(kRows - kRows / 6));

    // The first step left marks of its own, which wait_for_mark() would take for those of the
    // second. The folder is made again because the running cluster was given this path and goes on
    // using it.
    QDir(marks.path()).removeRecursively();
    QDir().mkpath(marks.path());
    const Step second = S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 3")}});
    auto running = std::async(std::launch::async, [&] { return remote.run_step_list_on_node({second}); });
    QVERIFY(wait_for_mark(marks.path()) > 0);
    cluster->kill_scheduler();
    // Returns once the step has given up. It must be a failure, and its message must name the
    // scheduler's address, so that a reader knows which cluster was lost.
    const OPResult failed = running.get();
    QVERIFY(!failed.success);
    QVERIFY2(failed.msg.value_or(QString()).contains(cluster->address()), qPrintable(failed.msg.value_or(QString())));
    auto after = state_of(remote);
    QVERIFY(after && after->op_result.success);
    QCOMPARE(after->step_dict_list, before->step_dict_list);
    QCOMPARE(after->total_rows, before->total_rows);

    // A fresh cluster at the address: the next step runs on it from the last good state.
    cluster.reset();
    // The old object is gone by now: its destructor ended the two workers left over, and the port
    // is free for the new scheduler. No pause on partitions is set this time.
    cluster = std::make_unique<DaskCommands>(port);
    QVERIFY(cluster->start(cluster_env(marks.path(), 0)));
    const OPResult again = remote.run_step_list_on_node({second});
    QVERIFY2(again.success, qPrintable(again.msg.value_or(QString())));
    auto last = state_of(remote);
    QVERIFY(last);
    // Both filters are in the result: 900 - 2 * 150 = 600 rows. The new cluster had nothing of the
    // earlier state, so the first filter's rows were computed again from the file.
    QCOMPARE(last->total_rows, qint64(kRows - 2 * (kRows / 6)));
    QCOMPARE(last->step_dict_list.size(), before->step_dict_list.size() + 1);
}

void TstWorkerDask::scheduler_at_an_address_reached_with_the_tls_files_of_the_settings()
{
    // One certificate for every role of the cluster, as a deployment's own CA would sign them.
    QTemporaryDir dir;
    // distributed makes a temporary authority with a certificate and a key in memory. The script
    // writes them to files, since the commands and the worker take paths.
    QProcess make;
    make.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral("-c"), QStringLiteral("import sys\nfrom distributed.security import Security\ns = Security.temporary()\n"
                                                     "for name, text in (('ca', s.tls_ca_file), ('cert', s.tls_client_cert), ('key', s.tls_client_key)):\n"
                                                     "    open(sys.argv[1] + '/' + name + '.pem', 'w').write(text)\n"),
                dir.path()});
    QVERIFY(make.waitForFinished(velmora_test::wait_ms()));
    QCOMPARE(make.exitCode(), 0);
    const QString ca = dir.filePath(QStringLiteral("ca.pem")), cert = dir.filePath(QStringLiteral("cert.pem")),
                  key = dir.filePath(QStringLiteral("key.pem"));
    QTemporaryDir marks;
    // The same three files go to the scheduler, to its two workers and, below, to velmora-worker.
    // Because arguments are given, address() returns an address that begins with tls.
    DaskCommands cluster(free_port(), {QStringLiteral("--tls-ca-file"), ca, QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key});
    QVERIFY(cluster.start(cluster_env(marks.path(), 0)));

    {
        WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                                  .extra_args = {QStringLiteral("--dask-scheduler"), cluster.address(),
                                                                 QStringLiteral("--dask-tls-ca"), ca, QStringLiteral("--dask-tls-cert"), cert,
                                                                 QStringLiteral("--dask-tls-key"), key}}};
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        WorksheetManager remote(worker.node());
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(on(worker, m_parquet)), dask_engine());
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        const OPResult ran = remote.run_step_list_on_node({S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] != 2")}})});
        QVERIFY2(ran.success, qPrintable(ran.msg.value_or(QString())));
        // Over plain TCP the same step comes with a warning about the connection; with the
        // certificate there must be none.
        QVERIFY2(ran.warnings.isEmpty(), qPrintable(ran.warnings.join(QLatin1Char('\n'))));
        auto state = state_of(remote);
        QVERIFY(state && state->op_result.success);
        QCOMPARE(state->total_rows, qint64(kRows - kRows / 6));
    }
    // Without the files the scheduler does not let the worker in.
    WorkerFixture plain{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()), .extra_args = {QStringLiteral("--dask-scheduler"), cluster.address()}}};
    // The worker itself starts without the certificate. The refusal is expected at the load, which
    // asks for the Dask engine.
    QVERIFY2(plain.start(), qPrintable(plain.error()));
    WorksheetManager refused(plain.node());
    QVERIFY(!refused.load(std::make_shared<NodeFileConnConf>(on(plain, m_parquet)), dask_engine()).success);
}

void TstWorkerDask::worker_stopped_by_the_application_closes_its_cluster_data()
{
    QTest::addColumn<QStringList>("grace_args");
    QTest::newRow("within its stop grace") << QStringList{};
    // The grace runs out while the cluster closes: the tree is ended without waiting.
    QTest::newRow("past its stop grace") << QStringList{QStringLiteral("--stop-grace-secs"), QStringLiteral("0.05")};
}

void TstWorkerDask::worker_stopped_by_the_application_closes_its_cluster()
{
    QFETCH(QStringList, grace_args);
    // The application's own start and stop of its local worker, the worker's standard error
    // (its cluster's processes write to it too) caught in a file.
    QTemporaryDir dir;
    const QString err_path = dir.filePath(QStringLiteral("stderr.txt"));
    auto &cm = cloud_manager_glbl();
    cm.worker_program = WorkerFixture::program();
    cm.extra_worker_args = WorkerFixture::test_args({}) + QStringList{QStringLiteral("--dask-processes"), QStringLiteral("2")} + grace_args;
    // A started process inherits descriptor 2, so the file takes its place just while the worker
    // starts, and the saved one is put back before the next check can print. The worker and its
    // children go on writing to the file, because their own copies of the descriptor stay open.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(err_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(saved >= 0 && file >= 0);
    ::dup2(file, STDERR_FILENO);
    const OPResult started = cm.start_local_worker();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    QVERIFY2(started.success, qPrintable(started.msg.value_or(QString())));
    const qint64 pid = cm.local_worker_pid();
    {
        // The local worker's home is its own.
        const QString csv = QDir(CoreDef::NODE_HOME_PATH()).filePath(QStringLiteral("data.csv"));
        // QFile::copy() does not overwrite, so a file left by an earlier run has to go first.
        QFile::remove(csv);
        QVERIFY(QFile::copy(m_csv, csv));
        WorksheetManager remote(cm.local_node());
        const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(csv), dask_engine());
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString())));
        QVERIFY(remote.run_step_list_on_node({S(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[k] < 3")}})}).success);
    }
    const QList<qint64> tree = process_tree(pid);
    QVERIFY2(tree.size() >= 3, "no cluster processes below the worker");
    // A grace long enough for a busy machine: the stop signal's own road is what is checked.
    const int grace = cm.stop_grace_msecs;
    // The manager is one object for the whole process, so its old grace is put back right after
    // the stop, ahead of the checks that could leave this function.
    cm.stop_grace_msecs = 60000;
    cm.stop_local_worker();
    cm.stop_grace_msecs = grace;
    // Every process of the cluster gone (its last words written), the worker's first.
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(tree.begin(), tree.end(), process_running), velmora_test::wait_ms());
    // Read after the last process has gone, so the file can no longer grow.
    QFile err(err_path);
    QVERIFY(err.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(err.readAll());
    // Python's resource tracker writes this when semaphores were not given back, a sign that the
    // cluster was cut off instead of closed.
    QVERIFY2(!text.contains(QLatin1String("leaked semaphore")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("Traceback")), qPrintable(text));
}

namespace {
// The most memory a process has held since its peak was last reset (or since it started).
qint64 peak_bytes(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    // A process that has ended reads as 0, which peak_growth() turns into no growth rather than a
    // negative number.
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The line looks like VmHWM: 5120 kB. The number after the name, times 1024, gives 5242880
    // bytes.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

// How much higher each process of the tree peaked during fn than it stood before.
QList<qint64> peak_growth(qint64 root, const std::function<void()> &fn)
{
    // The tree is read once, before fn runs, so before and growth share their indexes, with the
    // root at 0. Processes that start during fn are not measured.
    const QList<qint64> tree = process_tree(root);
    QList<qint64> before;
    for (qint64 pid : tree) {
        // Resets the peak to what the process holds now, where the kernel lets us; else the
        // peak so far stands as the floor.
        QFile reset(QStringLiteral("/proc/%1/clear_refs").arg(pid));
        // Writing 5 asks the kernel to set the peak back to the present use. With an earlier and
        // higher peak still in place, growth during fn could stay below it and not be seen.
        if (reset.open(QIODevice::WriteOnly))
            reset.write("5");
        before << peak_bytes(pid);
    }
    fn();
    QList<qint64> growth;
    for (qsizetype i = 0; i < tree.size(); ++i)
        growth << std::max<qint64>(0, peak_bytes(tree[i]) - before[i]);
    return growth;
}
} // namespace

void TstWorkerDask::exports_and_samples_keep_to_the_memory_budget()
{
    // Partitions of about 4 MB of text each, several times the worker's budget of 2 MB.
    const int rows = 200000;
    QByteArray csv = "id,name,x,t\n";
    quint64 r = 88172645463325252ULL;
    for (int i = 0; i < rows; ++i) {
        r ^= r << 13, r ^= r >> 7, r ^= r << 17;
        csv += QByteArray::number(i) + ",n" + QByteArray::number(r % 100000, 16) + ',' +
               QByteArray::number(double(r % 10000) / 7, 'g', 10) + ',' + QByteArray::number(r, 16) + '\n';
    }
    const QString path = m_worker.home() + QStringLiteral("/dask/budget.csv");
    // Written before the new worker's home is made, because that home is a copy of this one and
    // has to contain the file.
    write_fixture(path, csv);
    // 2000000 bytes are 1.9 MB in the refusal below. The growth allowed to a process is four
    // budgets, 8000000 bytes.
    const qint64 budget = 2000000;
    WorkerFixture worker{WorkerFixtureOptions{.home = WorkerFixture::home_with_files_of(m_worker.home()),
                                              .extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2"),
                                                             QStringLiteral("--dask-block-bytes"), QString::number(4 << 20),
                                                             QStringLiteral("--memory-budget-bytes"), QString::number(budget)}}};
    QVERIFY2(worker.start(), qPrintable(worker.error()));
    WorksheetManager remote(worker.node());
    QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(on(worker, path)), dask_engine()).success);
    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(path)).success);
    const QString want_csv = m_worker.home() + QStringLiteral("/dask/budget-local.csv");
    QVERIFY(local.export_to_csv(want_csv).success);

    // A sample comes whole into the worker: past the budget it is refused before it is taken.
    for (const char *technique : {"RANDOM", "TOP"}) {
        GetDFRequest req;
        req.sampling_method = QString::fromLatin1(technique);
        req.sample_size_app = 100000;
        OPResult got;
        // The refused request is measured too: if rows had been gathered first and counted
        // afterwards, the worker's peak would have risen by their size.
        const QList<qint64> growth = peak_growth(worker.pid(), [&] { got = remote.api_manager->get_df(remote.webs_client, req).second; });
        QVERIFY(!got.success);
        const QString msg = got.msg.value_or(QString());
        QVERIFY2(msg.startsWith(QLatin1String("The 100000 rows of the sample take ")) &&
                     msg.endsWith(QLatin1String("more than the Cloud Worker's memory budget of 1.9 MB: ask for a smaller sample")),
                 qPrintable(msg));
        for (qint64 g : growth)
            QVERIFY2(g < 4 * budget, qPrintable(QStringLiteral("%1 grew a process by %2 bytes").arg(technique).arg(g)));
    }
    // Samples within it still come.
    GetDFRequest top;
    top.sampling_method = QStringLiteral("TOP");
    top.sample_size_app = 5;
    auto [five, got_top] = remote.api_manager->get_df(remote.webs_client, top);
    QVERIFY(got_top.success && five);
    QCOMPARE(rows_of(*five), rows_of(local.ws.df.head(5)));
    GetDFRequest some;
    some.sampling_method = QStringLiteral("RANDOM");
    some.sample_size_app = 2000;
    auto [drawn, got_some] = remote.api_manager->get_df(remote.webs_client, some);
    QVERIFY2(got_some.success && drawn, qPrintable(got_some.msg.value_or(QString())));
    QCOMPARE(drawn->num_rows(), std::int64_t(2000));

    // Each export holds a few slices of a partition: no process of the worker's tree (the
    // worker, its cluster's processes) grows by more than a few budgets, let alone a partition.
    const QString out = worker.home() + QStringLiteral("/dask/budget-out.");
    for (const QString &suffix : {QStringLiteral("csv"), QStringLiteral("parquet")}) {
        OPResult written;
        const QList<qint64> growth = peak_growth(worker.pid(), [&] {
            ExportDataRequest exp;
            exp.conn_conf = NodeFileConnConf(out + suffix).to_dict();
            exp.eng_conf = dask_engine().to_dict();
            written = remote.api_manager->get_op_result(remote.webs_client, exp);
        });
        QVERIFY2(written.success, qPrintable(written.msg.value_or(QString())));
        QCOMPARE(written.msg.value_or(QString()), QStringLiteral("Exported %1 rows to budget-out.%2").arg(rows).arg(suffix));
        // The worker and two cluster processes at the least, so that the loop below does not pass
        // for want of processes to look at.
        QVERIFY(growth.size() >= 3);
        for (qsizetype i = 0; i < growth.size(); ++i)
            QVERIFY2(growth[i] < 4 * budget, qPrintable(QStringLiteral("%1: process %2 of the tree grew by %3 bytes")
                                                            .arg(suffix).arg(i).arg(growth[i])));
    }
    // The files are what the whole frame gives.
    QFile got_csv(out + QStringLiteral("csv")), local_csv(want_csv);
    QVERIFY(got_csv.open(QIODevice::ReadOnly) && local_csv.open(QIODevice::ReadOnly));
    // The same bytes as in the core engine's file, so writing in slices must not repeat the
    // header, change the order of rows or write a number in another form.
    QVERIFY(got_csv.readAll() == local_csv.readAll());
    WorksheetManager back;
    QVERIFY(back.load(std::make_shared<LocalFileConnConf>(out + QStringLiteral("parquet"))).success);
    const QString diff = difference(back.ws.df, local.ws.df, false);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

namespace {
// Set for the child alone by the last test and read by main(), which then runs hold_cluster()
// instead of the tests.
const char *HOLD_CLUSTER_ENV = "VELMORA_TEST_HOLD_CLUSTER";

// The child's side: a test that has its worker run a local cluster, then is killed.
int hold_cluster(int &argc, char **argv)
{
    // This side runs outside Qt Test, so a problem is told by a message and an exit code: 2 when
    // the worker did not start, 3 when the load failed.
    QCoreApplication app(argc, argv);
    WorkerFixture w(WorkerFixtureOptions{.extra_args = {QStringLiteral("--dask-processes"), QStringLiteral("2")}});
    // What stopped the child reaches the parent's output through the forwarded channel.
    if (!w.start()) {
        std::fprintf(stderr, "the held worker did not start: %s\n", qPrintable(w.error()));
        return 2;
    }
    const QString csv = w.home() + QStringLiteral("/held.csv");
    write_fixture(csv, fixture_csv());
    WorksheetManager remote(w.node());
    const OPResult loaded = remote.load(std::make_shared<NodeFileConnConf>(csv), dask_engine());
    if (!loaded.success) {
        std::fprintf(stderr, "the held load failed: %s %s\n", qPrintable(loaded.msg.value_or(QString())),
                     qPrintable(loaded.details.value_or(QString())));
        return 3;
    }
    // The one line on standard output is the worker's process id, for which the parent waits.
    // Output to a pipe is buffered, so without the flush the line would stay in this process
    // during the sleep.
    std::printf("%lld\n", w.pid());
    std::fflush(stdout);
    // The parent kills the process during this sleep. The line after it is reached only if that
    // did not happen within ten minutes.
    QThread::sleep(600);
    return 4;
}
} // namespace

// A test that dies mid-way (killed, or an abort) takes its worker and the worker's cluster
// processes with it: none of them eats a shared machine's memory after it.
void TstWorkerDask::test_killed_midway_leaves_no_worker_behind()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(HOLD_CLUSTER_ENV), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The child is this same program, turned into hold_cluster() by the variable. Its standard
    // output is a pipe that is read here, while its error messages go straight to this test's own.
    child.start(QCoreApplication::applicationFilePath(), {});
    QByteArray out;
    // One read may bring a part of the line, so the loop goes on until the line end has come or
    // the child has ended.
    while (!out.contains('\n') && child.state() != QProcess::NotRunning)
        if (child.waitForReadyRead(velmora_test::wait_ms()))
            out += child.readAllStandardOutput();
    // Text that is no number gives 0, which means that the child did not get as far as printing
    // the id. It is then given time to end, so that its exit code can be shown.
    const qint64 worker = out.trimmed().toLongLong();
    if (worker <= 0)
        child.waitForFinished(30000);
    QVERIFY2(worker > 0, qPrintable(QStringLiteral("the child printed '%1' and ended with %2")
                                         .arg(QString::fromUtf8(out))
                                         .arg(child.state() == QProcess::NotRunning ? child.exitCode() : -1)));
    // Read before the kill: once the worker is gone, its cluster processes can no longer be found
    // from its id.
    const QList<qint64> tree = process_tree(worker);
    QVERIFY2(tree.size() >= 3, "no cluster processes below the worker");
    ::kill(pid_t(child.processId()), SIGKILL);
    // SIGKILL runs no destructors in the child, so its fixture cannot stop the worker. The
    // processes listed above have to end without its help.
    QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(tree.begin(), tree.end(), process_running), velmora_test::wait_ms());
}

int main(int argc, char **argv)
{
    // Decided before the application object and the test class are made. hold_cluster() creates
    // its own QCoreApplication, of which a process may have one at a time, and the class would
    // bring a second worker fixture with it.
    if (qEnvironmentVariableIsSet(HOLD_CLUSTER_ENV))
        return hold_cluster(argc, argv);
    QCoreApplication app(argc, argv);
    TstWorkerDask t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_worker_dask.moc"
