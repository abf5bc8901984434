// Every writer of the application on a full file system, a write killed midway, and the
// permissions of the per-user folder.

#include "app/bootstrap/app_starter.h"
#include "support/peer_missing.h"
#include "core/base/atomic_file.h"
#include "core/base/autosave_files.h"
#include "core/base/conf_base.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/private_folders.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/data/data_frame.h"
#include "core/data/io/csv_writer.h"
#include "core/data/io/json_io.h"
#include "core/data/io/parquet.h"
#include "core/data/io/xlsx.h"
#include "core/data/worksheet_manager.h"
#include "core/data/data_prep_c.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/instance_files_manager.h"
#include "core/cloud/api/api_def.h"
#include "core/data/conn_conf.h"
#include "core/data/local_file_meta_tree.h"
#include "core/os/local_file.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmoracore;

namespace {

const char *SLOW_WRITE_ENV = "VELMORA_TEST_SLOW_WRITE";
const char *HOLD_TEMP_ENV = "VELMORA_TEST_HOLD_TEMP";
const char *AUTOSAVE_WRITER_ENV = "VELMORA_TEST_AUTOSAVE_WRITER";
const char *AUTOSAVE_SWEEP_ENV = "VELMORA_TEST_AUTOSAVE_SWEEP";
const int AUTOSAVES_WRITTEN = 9;

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_plain(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

mode_t mode_of(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(07777);
}

QStringList temporaries_in(const QString &dir)
{
    QStringList out;
    for (const QString &n : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (AtomicFile::is_temp_name(n))
            out << n;
    return out;
}

QByteArray noisy_bytes(int n)
{
    QByteArray b;
    while (b.size() < n)
        b += QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    return b;
}

// Text that compresses poorly, so that every format needs many pages for it.
DataFrame noisy_frame(int rows)
{
    std::vector<std::string> text;
    std::vector<std::int64_t> nums;
    auto *rng = QRandomGenerator::global();
    for (int i = 0; i < rows; ++i) {
        std::string s;
        for (int k = 0; k < 4; ++k)
            s += std::to_string(rng->generate64());
        text.push_back(s);
        nums.push_back(std::int64_t(rng->generate64() >> 1));
    }
    return DataFrame::from_columns({QStringLiteral("text"), QStringLiteral("num")},
                                   {Column::from_strings(text), Column::from_int64(nums)});
}

class FolderConf : public ConfBase {
public:
    explicit FolderConf(QString dir) : m_dir(std::move(dir)) {}
    QString get_conf_file_name() const override { return QStringLiteral("test.conf"); }
    QString get_config_dir() const override { return m_dir; }

private:
    QString m_dir;
};

// What the standard error received while fn ran.
QString capture_stderr(const std::function<void()> &fn)
{
    std::fflush(stderr);
    const int saved = ::dup(2);
    char name[] = "/tmp/velmora-stderr-XXXXXX";
    const int fd = ::mkstemp(name);
    ::dup2(fd, 2);
    try {
        fn();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(fd);
        ::unlink(name);
        throw;
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    const QString text = QString::fromLocal8Bit(read_all(QString::fromLocal8Bit(name)));
    ::unlink(name);
    return text;
}

// The child's side of the killed-write test: a write that never ends.
int slow_write(const QString &target)
{
    AtomicFile f(target);
    f.open();
    const QByteArray chunk(1 << 20, 'n');
    f.write(chunk);
    std::printf("%s\n", QFile::encodeName(f.temp_path()).constData());
    std::fflush(stdout);
    for (int i = 0; i < 6000; ++i) {
        f.write(chunk.left(4096));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3; // the parent kills the child long before
}

// The child's side of the start clean-up test: a running instance with its temporary folder.
int hold_temp()
{
    std::printf("%s\n", QFile::encodeName(process_temp_dir()).constData());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
}

// An earlier run of the application in the auto-save test: it writes the auto-saves of a
// worksheet "sales" in the folder as its tabs do, names them, and is killed.
int write_autosaves(const QString &folder)
{
    for (int i = 0; i < AUTOSAVES_WRITTEN; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral(".sales.user.") + new_autosave_key() + CoreDef::APP_FILE_TYPE);
        write_file_atomically(path, QByteArray("steps of tab ") + QByteArray::number(i));
        record_autosave(path);
        std::printf("%s\n", QFile::encodeName(path).constData());
    }
    std::printf("done\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 3;
}

// A later run opening the worksheet: what it removes of the left auto-saves.
int sweep_autosaves(const QString &folder)
{
    const int removed = remove_left_autosaves(QDir(folder).filePath(QStringLiteral("sales") + CoreDef::APP_FILE_TYPE),
                                              QStringLiteral("user"));
    std::printf("%d\n", removed);
    return 0;
}

QProcess *start_child(QObject *parent, const char *env, const QString &arg)
{
    auto *p = new QProcess(parent);
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QString::fromLatin1(env), arg);
    p->setProcessEnvironment(e);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QCoreApplication::applicationFilePath(), {});
    return p;
}

QString first_line(QProcess *p)
{
    QByteArray out;
    while (!out.contains('\n') && p->state() != QProcess::NotRunning)
        if (p->waitForReadyRead(velmora_test::wait_ms()))
            out += p->readAllStandardOutput();
    return QString::fromLocal8Bit(out.left(out.indexOf('\n')));
}

} // namespace

class TestFileWrites : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void full_disk_keeps_old_file_data();
    void full_disk_keeps_old_file();
    void killed_write_leaves_old_file_and_next_write_cleans_up();
    void live_temporary_survives_another_write();
    void stopped_write_keeps_the_old_file_data();
    void stopped_write_keeps_the_old_file();
    void long_name_shortens_its_temporary_between_characters();
    void start_empties_stale_temporaries();
    void killed_save_leaves_nothing_past_the_next_start();
    void stopped_worker_export_leaves_nothing_past_its_next_start();
    void killed_upload_leaves_no_part_past_the_next_start();
    void start_removes_only_recorded_temporaries();
    void left_autosaves_go_only_as_their_run_wrote_them();
    void start_keeps_a_file_on_a_reused_inode_data();
    void start_keeps_a_file_on_a_reused_inode();
    void new_settings_file_is_owner_only_from_first_byte();
    void modes_of_other_files();
    void private_folders_made_owner_only_data();
    void private_folders_made_owner_only();
    void a_place_not_named_whole_is_refused_data();
    void a_place_not_named_whole_is_refused();

private:
    // A worker whose home is the folder, started on first use and kept for the test's run.
    velmoratest::WorkerFixture &worker_in(const QString &home)
    {
        auto &w = m_workers[home];
        if (!w) {
            velmoratest::WorkerFixtureOptions opts;
            opts.home = home;
            w = std::make_unique<velmoratest::WorkerFixture>(opts);
            if (!w->start())
                throw IOError(QStringLiteral("The worker did not start: ") + w->error());
        }
        return *w;
    }
    std::map<QString, std::unique_ptr<velmoratest::WorkerFixture>> m_workers;
    // Fills the small file system up to one page; returns the filler's path.
    void fill_up();
    void free_filler();

    QTemporaryDir m_root;
    QString m_mnt;
    bool m_mounted = false;
    int m_expected_errno = ENOSPC;
    QString m_filler;
    int m_row = 0;
};

void TestFileWrites::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_mnt = m_root.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(m_mnt));
    // A tmpfs of 2 MB where the test may mount one; otherwise a limit on a file's size.
    m_mounted = ::mount("tmpfs", QFile::encodeName(m_mnt).constData(), "tmpfs", 0, "size=2m,mode=0755") == 0;
    m_expected_errno = m_mounted ? ENOSPC : EFBIG;
    if (!m_mounted)
        qInfo("No tmpfs could be mounted; file-size limit used instead");
}

void TestFileWrites::cleanupTestCase()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_mnt).constData(), MNT_DETACH);
}

void TestFileWrites::fill_up()
{
    if (!m_mounted) {
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 8192;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return;
    }
    m_filler = QDir(m_mnt).filePath(QStringLiteral("filler"));
    const int fd = ::open(QFile::encodeName(m_filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const QByteArray chunk(1 << 16, 'f');
    off_t total = 0;
    for (std::size_t n = std::size_t(chunk.size()); n > 0;) {
        const ssize_t w = ::write(fd, chunk.constData(), n);
        if (w > 0)
            total += w;
        else
            n /= 2;
    }
    // One page left, as on a disk that is nearly full.
    QCOMPARE(::ftruncate(fd, total - 4096), 0);
    ::close(fd);
}

void TestFileWrites::free_filler()
{
    if (!m_mounted) {
        struct rlimit lim {};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = RLIM_INFINITY;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return;
    }
    QFile::remove(m_filler);
}

void TestFileWrites::full_disk_keeps_old_file_data()
{
    // A writer writes its new content to the target; it may throw or tell the failure on the
    // standard error, which the test captures.
    using Writer = std::function<void(const QString &target)>;
    QTest::addColumn<QString>("file_name");
    QTest::addColumn<Writer>("writer");
    const DataFrame df = noisy_frame(4000);

    QTest::newRow("CSV export") << "out.csv" << Writer([df](const QString &t) { write_csv(df, t); });
    QTest::newRow("JSON export") << "out.json" << Writer([df](const QString &t) { write_json(df, t); });
    QTest::newRow("Parquet export") << "out.parquet" << Writer([df](const QString &t) { write_parquet(df, t); });
    QTest::newRow("Excel export") << "out.xlsx" << Writer([df](const QString &t) { write_xlsx(df, t); });
    QTest::newRow("settings") << "test.conf" << Writer([](const QString &t) {
        FolderConf conf(QFileInfo(t).absolutePath());
        conf._save_value(QStringLiteral("general"), QStringLiteral("big"), QString(20000, QLatin1Char('v')));
    });
    auto worksheet = [df](const QString &t, bool auto_save) {
        WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("sheet"));
        wsm.ws.df = df;
        wsm.ws.reset_col_view_stat_list();
        wsm.add_comment(QString(20000, QLatin1Char('c')));
        if (auto_save) {
            wsm.ws.file_path = QFileInfo(t).dir().filePath(QStringLiteral("sheet.vmr"));
            QCOMPARE(wsm.get_autosave_path(), t);
        }
        wsm.save_ws_to_local_path(t, true, auto_save);
    };
    QTest::newRow("worksheet file") << "sheet.vmr" << Writer([worksheet](const QString &t) { worksheet(t, false); });
    QTest::newRow("auto-save") << ".sheet.autosave.vmr" << Writer([worksheet](const QString &t) { worksheet(t, true); });
    QTest::newRow("log") << "velmora.log" << Writer([](const QString &t) {
        LogManager log;
        log.set_log_file_path(t);
        log.get_logger().error(QString(20000, QLatin1Char('l')));
    });
    // The archive is made here, before the file system fills up, outside it.
    const QString archive = m_root.filePath(QStringLiteral("supporting_files.zip"));
    {
        ZipWriter zip(archive);
        QVERIFY(zip.open());
        QByteArray big;
        while (big.size() < 300000)
            big += QByteArray::number(QRandomGenerator::global()->generate64()) + ',';
        zip.add(QStringLiteral("supporting_files/samples/big.csv"), big, 0);
        zip.commit();
    }
    // Writers whose file lies under the per-user folder: HOME points beside the target.
    auto under_home = [](const QString &t, const QString &rel, const std::function<void()> &write) {
        const QString home = t.chopped(rel.size() + 1);
        const QByteArray old_home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home));
        const auto restore = qScopeGuard([&] { qputenv("HOME", old_home); });
        write();
    };
    QTest::newRow("user-defined function") << ".velmora/udf/udf_big.py" << Writer([under_home](const QString &t) {
        under_home(t, QStringLiteral(".velmora/udf/udf_big.py"), [] {
            DataPrepC::save_udf(QStringLiteral("UDF_big"),
                                QStringLiteral("def UDF_big(a):\n    return a\n# ") + QString(20000, QLatin1Char('u')) + QLatin1Char('\n'));
        });
    });
    // A Cloud Worker whose home is the small file system receives a file; the application
    // downloads a file from a worker whose home is elsewhere.
    const QString source = m_root.filePath(QStringLiteral("worker_source/big.bin"));
    QVERIFY(QDir().mkpath(QFileInfo(source).absolutePath()));
    write_plain(source, noisy_bytes(300000));
    QTest::newRow("file received by a Cloud Worker") << "received.bin" << Writer([this, source](const QString &t) {
        velmoratest::WorkerFixture &w = worker_in(m_mnt);
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        QVERIFY(made.success);
        const OPResult r = api_manager_glbl().upload_file(source, QDir(m_mnt).relativeFilePath(t), client);
        if (!r.success)
            throw IOError(r.msg.value_or(QString()) + QLatin1Char(' ') + r.details.value_or(QString()));
    });
    QTest::newRow("file downloaded from a Cloud Worker") << "big.bin" << Writer([this, source](const QString &t) {
        velmoratest::WorkerFixture &w = worker_in(QFileInfo(source).absolutePath());
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        QVERIFY(made.success);
        DownloadFilesArgs a;
        a.node_path_list = {source};
        a.node_path_to_cut = QFileInfo(source).absolutePath();
        a.client_dir_path = QFileInfo(t).absolutePath();
        a.webs_client = client;
        const OPResult r = api_manager_glbl().download_files(a);
        if (!r.success)
            throw IOError(r.msg.value_or(QString()) + QLatin1Char(' ') + r.details.value_or(QString()));
    });
    QTest::newRow("supporting files") << "samples/big.csv" << Writer([this, archive](const QString &t) {
        // The user's folder (~/velmora) lies on the small file system; ~/.velmora, where the
        // archive is unpacked first, does not, so the copy into place is what fails.
        const QString working = QFileInfo(t).absolutePath().chopped(QStringLiteral("/samples").size());
        QTemporaryDir home(m_root.filePath(QStringLiteral("home-XXXXXX")));
        QVERIFY(QFile::link(working, QDir(home.path()).filePath(QStringLiteral("velmora"))));
        const QByteArray old_home = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home.path()));
        const auto restore = qScopeGuard([&] { qputenv("HOME", old_home); });
        velmora::AppStarter::unpack_supporting_files_if_required(archive);
    });
}

void TestFileWrites::full_disk_keeps_old_file()
{
    using Writer = std::function<void(const QString &target)>;
    QFETCH(QString, file_name);
    QFETCH(Writer, writer);
    // A limit on file sizes holds for this process only, not for a worker's.
    if (!m_mounted && QString::fromLatin1(QTest::currentDataTag()).contains(QStringLiteral("Cloud Worker")))
        VELMORA_PEER_MISSING("No tmpfs could be mounted for the worker's home (it needs root or a user namespace)");
    const QString dir = QDir(m_mnt).filePath(QStringLiteral("row%1").arg(++m_row));
    const QString target = QDir(dir).filePath(file_name);
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    // Settings that read well, so that the settings writer keeps them where they are.
    QByteArray old = "[general]\n";
    for (int i = 0; i < 100; ++i)
        old += "key" + QByteArray::number(i) + " = the good old content\n";
    write_plain(target, old);

    fill_up();
    QString failure;
    const QString told = capture_stderr([&] {
        try {
            writer(target);
        } catch (const VMRError &e) {
            failure = e.message();
        }
    });
    free_filler();

    const QString reason = QString::fromLocal8Bit(std::strerror(m_expected_errno));
    QVERIFY2((failure + told).contains(reason), qPrintable(QStringLiteral("told: ") + failure + told));
    QCOMPARE(read_all(target), old);
    QCOMPARE(temporaries_in(QFileInfo(target).absolutePath()), QStringList());
    // The failure is gone with the full disk: the next write succeeds.
    writer(target);
    QVERIFY(read_all(target) != old);
    QVERIFY(QDir(dir).removeRecursively());
}

void TestFileWrites::killed_write_leaves_old_file_and_next_write_cleans_up()
{
    QTemporaryDir dir;
    // Brackets and a star, which a name pattern would take for wildcards.
    const QString target = dir.filePath(QStringLiteral("data [1]*.csv"));
    write_plain(target, "old\n");
    QProcess *child = start_child(this, SLOW_WRITE_ENV, target);
    const QString tmp = first_line(child);
    QVERIFY2(QFileInfo::exists(tmp), qPrintable(tmp));
    QCOMPARE(temporaries_in(dir.path()), QStringList{QFileInfo(tmp).fileName()});
    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished(velmora_test::wait_ms()));

    QCOMPARE(read_all(target), QByteArray("old\n"));
    QVERIFY(QFileInfo(tmp).size() >= (1 << 20)); // what the killed write left
    write_file_atomically(target, QByteArray("new\n"));
    QCOMPARE(read_all(target), QByteArray("new\n"));
    QCOMPARE(temporaries_in(dir.path()), QStringList());
}

void TestFileWrites::live_temporary_survives_another_write()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("data.csv"));
    AtomicFile first(target);
    first.open();
    first.write(QByteArray("first\n"));
    write_file_atomically(target, QByteArray("second\n"));
    QVERIFY(QFileInfo::exists(first.temp_path()));
    first.commit();
    QCOMPARE(read_all(target), QByteArray("first\n"));
    QCOMPARE(temporaries_in(dir.path()), QStringList());
}

void TestFileWrites::stopped_write_keeps_the_old_file_data()
{
    // stopped: asked as it goes, true at once; else the last look before the rename says no.
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("stopped");
    for (const char *suffix : {"csv", "json", "parquet", "xlsx"}) {
        QTest::addRow("%s, stopped as it goes", suffix) << QString::fromLatin1(suffix) << true;
        QTest::addRow("%s, not kept at its end", suffix) << QString::fromLatin1(suffix) << false;
    }
}

void TestFileWrites::stopped_write_keeps_the_old_file()
{
    QFETCH(QString, suffix);
    QFETCH(bool, stopped);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("data.") + suffix);
    write_plain(target, "old\n");
    // Several of the writer's buffers' worth.
    std::vector<std::int64_t> ids(300000);
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = std::int64_t(i) * 7919;
    const DataFrame df = DataFrame::from_columns({QStringLiteral("id")}, {Column::from_int64(ids)});
    int asked = 0;
    const WriteStop stop{[&] { return ++asked, stopped; }, [&] { return ++asked, false; }};
    WorksheetManager wsm;
    wsm.ws.df = df;
    try {
        if (suffix == QLatin1String("csv"))
            wsm.export_to_csv(target, &stop);
        else if (suffix == QLatin1String("json"))
            wsm.export_to_json(target, &stop);
        else if (suffix == QLatin1String("parquet"))
            wsm.export_to_parquet(target, &stop);
        else
            wsm.export_to_xl(target, {}, std::nullopt, false, &stop);
        QFAIL("the write was not stopped");
    } catch (const WriteCancelled &e) {
        QVERIFY2(e.message().contains(QFileInfo(target).fileName()), qPrintable(e.message()));
    }
    QVERIFY(asked > 0);
    QCOMPARE(read_all(target), QByteArray("old\n"));
    QCOMPARE(temporaries_in(dir.path()), QStringList());
}

void TestFileWrites::long_name_shortens_its_temporary_between_characters()
{
    QTemporaryDir dir;
    // A name of 254 bytes: the temporary's name keeps the start of it that fits, which ends
    // between characters, so the name on disk reads back as it was made.
    const QString grin = QString::fromUtf8("\U0001F600");
    const QString target = dir.filePath("xx" + grin.repeated(62) + ".csv");
    AtomicFile file(target);
    file.open();
    const QString temp_name = QFileInfo(file.temp_path()).fileName();
    QVERIFY2(temp_name.startsWith(".xx" + grin.repeated(58) + ".vmr-tmp-"), qPrintable(temp_name));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{temp_name});
    file.write(QByteArray("a\n"));
    file.commit();
    QCOMPARE(read_all(target), QByteArray("a\n"));
    QCOMPARE(temporaries_in(dir.path()), QStringList());
}

void TestFileWrites::start_empties_stale_temporaries()
{
    const QString tmp = CoreDef::TEMP_DIR();
    QVERIFY(QDir().mkpath(QDir(tmp).filePath(QStringLiteral("run-1-gone/ws-abc"))));
    write_plain(QDir(tmp).filePath(QStringLiteral("run-1-gone/ws-abc/df.parquet")), "x");
    write_plain(QDir(tmp).filePath(QStringLiteral("run-1-gone/.lock")), "");
    QVERIFY(QDir().mkpath(QDir(tmp).filePath(QStringLiteral("ws-old"))));
    write_plain(QDir(tmp).filePath(QStringLiteral(".a.csv.vmr-tmp-abcd1234")), "x");
    ::chmod(QFile::encodeName(CoreDef::CONFIG_DIR()).constData(), 0755);

    QProcess *child = start_child(this, HOLD_TEMP_ENV, QString());
    const QString childs = first_line(child);
    QVERIFY2(QFileInfo(childs).isDir(), qPrintable(childs));
    const QString mine = process_temp_dir();
    AtomicFile live(QDir(tmp).filePath(QStringLiteral("b.csv")));
    live.open();

    prepare_private_folders();
    QCOMPARE(mode_of(CoreDef::CONFIG_DIR()), mode_t(0700));
    QCOMPARE(mode_of(tmp), mode_t(0700));
    QStringList left = QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    left.sort();
    QStringList expected{QFileInfo(childs).fileName(), QFileInfo(mine).fileName(), QFileInfo(live.temp_path()).fileName()};
    expected.sort();
    QCOMPARE(left, expected);

    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished(velmora_test::wait_ms()));
    live.discard();
    prepare_private_folders();
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QFileInfo(mine).fileName()});
}

// A save killed beside a file that is not written again: the next start removes what it
// left; a save still under way in another process keeps its temporary, which no listing shows.
void TestFileWrites::killed_save_leaves_nothing_past_the_next_start()
{
    QTemporaryDir dir;
    const QString killed_target = dir.filePath(QStringLiteral("kept/sales.csv"));
    const QString live_target = dir.filePath(QStringLiteral("live/notes.csv"));
    QVERIFY(QDir().mkpath(QFileInfo(killed_target).absolutePath()) && QDir().mkpath(QFileInfo(live_target).absolutePath()));
    write_plain(killed_target, "old\n");
    // A file of the user's whose name only looks like a temporary is never touched.
    const QString lookalike = dir.filePath(QStringLiteral("kept/.mine.csv.vmr-tmp-abcd1234"));
    write_plain(lookalike, "the user's\n");

    QProcess *killed = start_child(this, SLOW_WRITE_ENV, killed_target);
    QProcess *live = start_child(this, SLOW_WRITE_ENV, live_target);
    const QString killed_tmp = first_line(killed);
    const QString live_tmp = first_line(live);
    QVERIFY2(QFileInfo::exists(killed_tmp) && QFileInfo::exists(live_tmp), qPrintable(killed_tmp + u' ' + live_tmp));
    ::kill(pid_t(killed->processId()), SIGKILL);
    QVERIFY(killed->waitForFinished(velmora_test::wait_ms()));
    const auto end_live = qScopeGuard([&] {
        if (live->state() != QProcess::NotRunning && live->processId() > 0) {
            ::kill(pid_t(live->processId()), SIGKILL);
            live->waitForFinished(30000);
        }
    });

    // The explorer shows neither the killed save's temporary nor the live one's.
    for (const QString &folder : {QFileInfo(killed_target).absolutePath(), QFileInfo(live_target).absolutePath()}) {
        QStringList shown;
        for (const ObjectStorageMeta &m : LocalFileMetaTree().get_tree(folder))
            shown << m.name;
        QVERIFY2(!shown.contains(QFileInfo(killed_tmp).fileName()) && !shown.contains(QFileInfo(live_tmp).fileName()),
                 qPrintable(shown.join(u',')));
    }

    prepare_private_folders(); // the application's start
    QVERIFY(!QFileInfo::exists(killed_tmp));
    QCOMPARE(read_all(killed_target), QByteArray("old\n"));
    QCOMPARE(read_all(lookalike), QByteArray("the user's\n"));
    QVERIFY(QFileInfo::exists(live_tmp)); // its writer is alive
    QStringList left;
    QDirIterator it(CoreDef::TEMP_DIR(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (AtomicFile::is_temp_name(QFileInfo(it.next()).fileName()))
            left << it.filePath();
    QCOMPARE(left, QStringList());

    ::kill(pid_t(live->processId()), SIGKILL);
    QVERIFY(live->waitForFinished(velmora_test::wait_ms()));
    prepare_private_folders();
    QVERIFY(!QFileInfo::exists(live_tmp));
    QCOMPARE(temporaries_in(QFileInfo(live_target).absolutePath()), QStringList());
}

// The worker stopped (SIGTERM) while it writes a workbook into its home: its next start
// removes the half-written temporary, and no listing of the worker ever shows one.
void TestFileWrites::stopped_worker_export_leaves_nothing_past_its_next_start()
{
    QTemporaryDir home;
    QByteArray csv = "id,name,amount\n";
    for (int i = 0; i < 1000000; ++i)
        csv += QByteArray::number(i) + ",name " + QByteArray::number(i % 977) + ',' + QByteArray::number(i * 0.25) + '\n';
    write_plain(home.filePath(QStringLiteral("sales.csv")), csv);
    // Another process's save under way in the home (this one's): kept, and never listed.
    AtomicFile live(home.filePath(QStringLiteral("live.csv")));
    live.open();
    live.write(QByteArray("under way\n"));
    const QString live_tmp = live.temp_path();

    velmoratest::WorkerFixtureOptions opts;
    opts.home = home.path();
    // A stop grace shorter than the export: the worker ends with the workbook half written.
    opts.extra_args = {QStringLiteral("--stop-grace-secs"), QStringLiteral("0.05")};
    QString tmp;
    {
        velmoratest::WorkerFixture w(opts);
        QVERIFY2(w.start(), qPrintable(w.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        QVERIFY(made.success);
        LoadWSRequest load;
        load.conn_conf = NodeFileConnConf(QStringLiteral("sales.csv")).to_dict();
        QVERIFY(api_manager_glbl().get_op_result(client, load).success);
        // Stopped as soon as the workbook's temporary is there.
        const pid_t pid = pid_t(w.pid());
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            for (int i = 0; i < 6000 && !stopped; ++i) {
                for (const QString &n : QDir(home.path()).entryList(QDir::Files | QDir::Hidden))
                    if (n.startsWith(QLatin1String(".out.xlsx.vmr-tmp-")) && QFileInfo(home.filePath(n)).size() > 0) {
                        tmp = home.filePath(n);
                        ::kill(pid, SIGTERM);
                        stopped = true;
                        return;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ExportDataRequest exp;
        exp.conn_conf = NodeFileConnConf(QStringLiteral("out.xlsx")).to_dict();
        const OPResult r = api_manager_glbl().get_op_result(client, exp);
        stopped = true;
        stopper.join();
        QVERIFY2(!tmp.isEmpty(), qPrintable(r.msg.value_or(QStringLiteral("exported"))));
        QVERIFY(!r.success);
    }
    QVERIFY2(QFileInfo::exists(tmp), qPrintable(tmp)); // what the stop left

    velmoratest::WorkerFixture again(opts);
    QVERIFY2(again.start(), qPrintable(again.error()));
    QVERIFY(!QFileInfo::exists(tmp));
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("out.xlsx"))));
    QVERIFY(QFileInfo::exists(live_tmp));
    auto [client, id, made] = api_manager_glbl().create_worker(again.node());
    QVERIFY(made.success);
    GetFileStatusRequest st;
    st.node_path_list = {home.path()};
    st.recursive = true;
    const auto listed = std::dynamic_pointer_cast<GetFileStatusResponse>(api_manager_glbl().get_response(client, st, 60000));
    QVERIFY(listed && listed->op_result.success);
    QStringList names;
    for (const FileStatus &f : listed->file_status_list)
        names << QFileInfo(f.file_path).fileName();
    QVERIFY2(names.contains(QStringLiteral("sales.csv")), qPrintable(names.join(u',')));
    for (const QString &n : names)
        QVERIFY2(!AtomicFile::is_temp_name(n), qPrintable(n));
    live.discard();
}

// A worker killed between two chunks of an upload: its part file goes at the next start, while
// a user's file named like one stays.
void TestFileWrites::killed_upload_leaves_no_part_past_the_next_start()
{
    QTemporaryDir home;
    const QString lookalike = home.filePath(QStringLiteral(".mine.bin.vmrpart-t1"));
    write_plain(lookalike, "the user's\n");
    velmoratest::WorkerFixtureOptions opts;
    opts.home = home.path();
    QStringList parts;
    {
        velmoratest::WorkerFixture w(opts);
        QVERIFY2(w.start(), qPrintable(w.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        QVERIFY(made.success);
        SendFileChunkRequest first;
        first.node_path = QStringLiteral("up.bin");
        first.transfer_id = QStringLiteral("t1");
        first.total_size = 100;
        first.binary = QByteArray("half");
        QVERIFY(api_manager_glbl().get_op_result(client, first).success);
        parts = QDir(home.path()).entryList({QStringLiteral(".up.bin.vmrpart-*")}, QDir::Files | QDir::Hidden);
        w.kill_now();
    }
    QCOMPARE(parts, QStringList{QStringLiteral(".up.bin.vmrpart-t1")});
    QVERIFY(QFileInfo::exists(home.filePath(parts[0]))); // what the kill left
    velmoratest::WorkerFixture again(opts);
    QVERIFY2(again.start(), qPrintable(again.error()));
    QVERIFY(!QFileInfo::exists(home.filePath(parts[0])));
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("up.bin"))));
    QCOMPARE(read_all(lookalike), QByteArray("the user's\n"));
}

// The start removes what this program recorded, known by its path, device and inode: a file
// that only looks like a temporary (the user's, an upload, a name with a newline after it, one
// a relative entry names, one that took a killed save's name since) stays, on the application's
// start and the worker's; the killed save's own temporary goes.
void TestFileWrites::start_removes_only_recorded_temporaries()
{
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("sub"))));
    const QString users = home.filePath(QStringLiteral("sub/.notes.csv.vmr-tmp-abcd1234"));
    write_plain(users, "the user's\n");
    const QString newline = home.filePath(QStringLiteral(".n.csv.vmr-tmp-abcd1234\n"));
    write_plain(newline, "a newline after it\n");
    // An entry that names a file relative to where the start runs, whatever its other parts.
    const QString relative_name = QStringLiteral(".rel.csv.vmr-tmp-abcd1234");
    write_plain(home.filePath(relative_name), "relative\n");
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(home.filePath(relative_name)).constData(), &st), 0);
    QVERIFY(QDir().mkpath(AtomicFile::pending_writes_dir()));
    const QString relative_entry = QDir(AtomicFile::pending_writes_dir())
                                       .filePath(QStringLiteral("write-%1-%2-abcdefgh12345678")
                                                     .arg(qulonglong(st.st_dev), 0, 16)
                                                     .arg(qulonglong(st.st_ino), 0, 16));
    QVERIFY(QFile::link(relative_name, relative_entry));
    // A killed save whose temporary was replaced by a file of the same name.
    QProcess *killed = start_child(this, SLOW_WRITE_ENV, home.filePath(QStringLiteral("taken.csv")));
    const QString taken = first_line(killed);
    ::kill(pid_t(killed->processId()), SIGKILL);
    QVERIFY(killed->waitForFinished(velmora_test::wait_ms()));
    // Made while the temporary still exists, so that it is another file, then moved over it.
    write_plain(home.filePath(QStringLiteral("mine.csv")), "took its name\n");
    QCOMPARE(::rename(QFile::encodeName(home.filePath(QStringLiteral("mine.csv"))).constData(), QFile::encodeName(taken).constData()), 0);
    // And one left as it was.
    QProcess *left = start_child(this, SLOW_WRITE_ENV, home.filePath(QStringLiteral("sales.csv")));
    const QString killed_tmp = first_line(left);
    ::kill(pid_t(left->processId()), SIGKILL);
    QVERIFY(left->waitForFinished(velmora_test::wait_ms()));
    QVERIFY(QFileInfo::exists(killed_tmp));

    const QString start_dir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(home.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(start_dir); });
    velmoratest::WorkerFixtureOptions opts;
    opts.home = home.path();
    {
        // An upload named like a temporary.
        velmoratest::WorkerFixture w(opts);
        QVERIFY2(w.start(), qPrintable(w.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(w.node());
        QVERIFY(made.success);
        const QString source = m_root.filePath(QStringLiteral("upload.csv"));
        write_plain(source, "uploaded\n");
        const OPResult r = api_manager_glbl().upload_file(source, QStringLiteral(".up.csv.vmr-tmp-zz99yy88"), client);
        QVERIFY2(r.success, qPrintable(r.msg.value_or(QString())));
    }
    QVERIFY(!QFileInfo::exists(killed_tmp)); // the worker's start removed it
    velmoratest::WorkerFixture again(opts);
    QVERIFY2(again.start(), qPrintable(again.error()));
    prepare_private_folders(); // the application's start
    QCOMPARE(read_all(users), QByteArray("the user's\n"));
    QCOMPARE(read_all(newline), QByteArray("a newline after it\n"));
    QCOMPARE(read_all(home.filePath(relative_name)), QByteArray("relative\n"));
    QCOMPARE(read_all(taken), QByteArray("took its name\n"));
    QCOMPARE(read_all(home.filePath(QStringLiteral(".up.csv.vmr-tmp-zz99yy88"))), QByteArray("uploaded\n"));
    QVERIFY(!QFileInfo::exists(relative_entry));
    QVERIFY(!AtomicFile::is_temp_name(QStringLiteral(".n.csv.vmr-tmp-abcd1234\n")));
}

// Auto-saves a killed run left: the next run's opening of the worksheet removes those it finds
// as that run wrote them, and keeps every other file of their names: rewritten in place or
// replaced by another program, opened by the user (changed or not, in another run), linked
// by the user, turned into a link, removed and made again, or made by hand. A run after that
// finds nothing more to remove.
void TestFileWrites::left_autosaves_go_only_as_their_run_wrote_them()
{
    QTemporaryDir dir;
    QProcess *earlier = start_child(this, AUTOSAVE_WRITER_ENV, dir.path());
    QByteArray out;
    while (!out.endsWith("done\n") && earlier->state() != QProcess::NotRunning)
        if (earlier->waitForReadyRead(velmora_test::wait_ms()))
            out += earlier->readAllStandardOutput();
    QVERIFY2(out.endsWith("done\n"), "the earlier run ended before it wrote its auto-saves");
    QStringList written = QString::fromLocal8Bit(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    written.removeLast();
    QCOMPARE(written.size(), AUTOSAVES_WRITTEN);
    ::kill(pid_t(earlier->processId()), SIGKILL);
    QVERIFY(earlier->waitForFinished(velmora_test::wait_ms()));

    const QString untouched = written[0], untouched_2 = written[1];
    const QString rewritten = written[2], replaced = written[3], opened_changed = written[4],
                  opened = written[5], linked = written[6], made_link = written[7], made_again = written[8];
    // Another program writes into it in place, and another puts a file of its own in its place.
    {
        QFile f(rewritten);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("another program's");
    }
    write_plain(dir.filePath(QStringLiteral("theirs")), "another program's");
    QCOMPARE(::rename(QFile::encodeName(dir.filePath(QStringLiteral("theirs"))).constData(), QFile::encodeName(replaced).constData()), 0);
    // The user opens two as worksheets in a run of their own, and saves one of them changed.
    claim_user_file(opened_changed);
    claim_user_file(opened);
    write_file_atomically(opened_changed, QByteArray("the user's changes"));
    // The user gives one a second name; one becomes a link to the user's file; one is removed
    // and another file made under its name.
    const QString second_name = dir.filePath(QStringLiteral("kept by the user"));
    QCOMPARE(::link(QFile::encodeName(linked).constData(), QFile::encodeName(second_name).constData()), 0);
    write_plain(dir.filePath(QStringLiteral("notes")), "the user's notes");
    QVERIFY(QFile::remove(made_link));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("notes")), made_link));
    const QByteArray before_again = read_all(made_again);
    QVERIFY(QFile::remove(made_again));
    write_plain(made_again, before_again);
    // A file of the form by hand, of a key whose owner is gone (the earlier run's, another tab).
    const QString by_hand = QString(untouched).replace(QRegularExpression(QStringLiteral("-\\d+\\.")),
                                                       QStringLiteral("-999.") );
    QVERIFY(by_hand != untouched);
    write_plain(by_hand, "by hand");

    QStringList kept{rewritten, replaced, opened_changed, opened, linked, made_link, made_again, by_hand};
    QMap<QString, QByteArray> contents;
    for (const QString &k : kept)
        contents[k] = read_all(k);

    for (int run = 0; run < 2; ++run) {
        QProcess later;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QString::fromLatin1(AUTOSAVE_SWEEP_ENV), dir.path());
        later.setProcessEnvironment(e);
        later.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        later.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY2(later.waitForFinished(velmora_test::wait_ms()), "the later run's sweep did not end");
        QCOMPARE(later.exitCode(), 0);
        QCOMPARE(later.readAllStandardOutput().trimmed(), run == 0 ? QByteArray("2") : QByteArray("0"));
        QVERIFY(!QFileInfo::exists(untouched) && !QFileInfo::exists(untouched_2));
        for (const QString &k : kept)
            QVERIFY2(QFileInfo(k).isSymLink() ? QFileInfo(k).symLinkTarget() == dir.filePath(QStringLiteral("notes"))
                                              : read_all(k) == contents[k],
                     qPrintable(k));
    }
    QCOMPARE(read_all(second_name), read_all(linked));
    QCOMPARE(read_all(dir.filePath(QStringLiteral("notes"))), QByteArray("the user's notes"));
}

void TestFileWrites::start_keeps_a_file_on_a_reused_inode_data()
{
    QTest::addColumn<QString>("birth");
    QTest::newRow("another birth time") << QString();
    // A file system that keeps no birth time records 0: nothing tells the files apart.
    QTest::newRow("no birth time") << QStringLiteral("0");
    QTest::newRow("an entry of the older format") << QStringLiteral("none");
}

// A killed save's temporary removed and a file of the user's made at its path, which the file
// system gave the same device and inode numbers (ext4 reuses them at once): its birth time
// tells it from the recorded one, and where there is none to tell, it is kept all the same;
// the save's own temporary beside it goes.
void TestFileWrites::start_keeps_a_file_on_a_reused_inode()
{
    QFETCH(QString, birth);
    QTemporaryDir dir;
    const auto killed_save = [&](const QString &target) {
        QProcess *p = start_child(this, SLOW_WRITE_ENV, dir.filePath(target));
        const QString tmp = first_line(p);
        ::kill(pid_t(p->processId()), SIGKILL);
        p->waitForFinished(30000);
        return tmp;
    };
    const QString reused = killed_save(QStringLiteral("reused.csv"));
    const QString left = killed_save(QStringLiteral("left.csv"));
    QVERIFY2(QFileInfo::exists(reused) && QFileInfo::exists(left), qPrintable(reused + u' ' + left));
    QString entry;
    const QDir pending(AtomicFile::pending_writes_dir());
    for (const QString &name : pending.entryList({QStringLiteral("write-*")}, QDir::Files | QDir::System))
        if (QFileInfo(pending.filePath(name)).symLinkTarget() == reused)
            entry = name;
    QVERIFY2(!entry.isEmpty(), qPrintable(pending.entryList(QDir::Files | QDir::System).join(u',')));

    QVERIFY(QFile::remove(reused));
    write_plain(reused, "the user's\n");
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(reused).constData(), &st), 0);
    QStringList parts = entry.split(u'-');
    parts[1] = QString::number(qulonglong(st.st_dev), 16);
    parts[2] = QString::number(qulonglong(st.st_ino), 16);
    if (birth == QLatin1String("none"))
        parts.removeAt(3);
    else if (!birth.isEmpty())
        parts[3] = birth;
    QCOMPARE(::rename(QFile::encodeName(pending.filePath(entry)).constData(),
                      QFile::encodeName(pending.filePath(parts.join(u'-'))).constData()),
             0);

    QCOMPARE(AtomicFile::remove_interrupted_writes(), 1);
    QCOMPARE(read_all(reused), QByteArray("the user's\n"));
    QVERIFY(!QFileInfo::exists(left));
    QVERIFY(!QFileInfo::exists(pending.filePath(parts.join(u'-'))));
}

void TestFileWrites::new_settings_file_is_owner_only_from_first_byte()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("settings"));
    FolderConf conf(folder);
    mode_t temp_mode = 0;
    bool target_existed = true;
    AtomicFile::set_commit_observer([&](const QString &temp, const QString &target) {
        temp_mode = mode_of(temp);
        target_existed = QFileInfo::exists(target);
    });
    conf._save_value(QStringLiteral("proxy"), QStringLiteral("password"), QStringLiteral("s3cret"));
    AtomicFile::set_commit_observer({});
    QVERIFY(!target_existed);
    QCOMPARE(temp_mode, mode_t(0600));
    QCOMPARE(mode_of(conf.conf_file_path()), mode_t(0600));
    // A settings file an older version left readable by others is owner-only once written.
    ::chmod(QFile::encodeName(conf.conf_file_path()).constData(), 0644);
    conf._save_value(QStringLiteral("proxy"), QStringLiteral("password"), QStringLiteral("other"));
    QCOMPARE(mode_of(conf.conf_file_path()), mode_t(0600));
}

void TestFileWrites::modes_of_other_files()
{
    // The per-user folder and the log in it, made from nothing.
    QVERIFY(QDir(CoreDef::CONFIG_DIR()).removeRecursively());
    {
        LogManager log;
        log.set_log_file_path(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("logs/velmora.log")));
        log.get_logger().info(QStringLiteral("hello"));
    }
    QCOMPARE(mode_of(CoreDef::CONFIG_DIR()), mode_t(0700));
    QCOMPARE(mode_of(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("logs"))), mode_t(0700));
    QCOMPARE(mode_of(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("logs/velmora.log"))), mode_t(0600));
    // A worksheet auto-saved there.
    WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("sheet"));
    wsm.save_ws_to_local_path(wsm.get_autosave_path(), false, true);
    QCOMPARE(mode_of(CoreDef::AUTOSAVE_PATH()), mode_t(0700));
    QCOMPARE(mode_of(wsm.get_autosave_path()), mode_t(0600));

    // Elsewhere, a new file gets the usual permissions and a replaced one keeps its own.
    QTemporaryDir dir;
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const QString fresh = dir.filePath(QStringLiteral("fresh.csv"));
    write_csv(noisy_frame(3), fresh);
    QCOMPARE(mode_of(fresh), mode_t(0666 & ~mask));
    ::chmod(QFile::encodeName(fresh).constData(), 0640);
    write_csv(noisy_frame(3), fresh);
    QCOMPARE(mode_of(fresh), mode_t(0640));
}

void TestFileWrites::private_folders_made_owner_only_data()
{
    // Each makes a folder under the per-user folder when neither exists yet.
    using Maker = std::function<void()>;
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Maker>("make");
    QTest::newRow("user-defined functions") << "udf" << Maker([] {
        DataPrepC::save_udf(QStringLiteral("UDF_one"), QStringLiteral("def UDF_one(a):\n    return a\n"));
    });
    QTest::newRow("worker connection script") << "instances/w-1" << Maker([] {
        InstanceFilesManager().save_ssh_connection_file(QStringLiteral("w-1"), QStringLiteral("example.com"), false);
    });
    QTest::newRow("folder made from the explorer") << "made/here" << Maker([] {
        QVERIFY(LocalFile::create_folder(QDir(CoreDef::CONFIG_DIR()).filePath(QStringLiteral("made/here"))).success);
    });
}

void TestFileWrites::private_folders_made_owner_only()
{
    QFETCH(QString, folder);
    QFETCH(std::function<void()>, make);
    QVERIFY(QDir(CoreDef::CONFIG_DIR()).removeRecursively());
    const mode_t mask = ::umask(022);
    const auto restore = qScopeGuard([mask] { ::umask(mask); });
    make();
    QCOMPARE(mode_of(CoreDef::CONFIG_DIR()), mode_t(0700));
    QString path = CoreDef::CONFIG_DIR();
    for (const QString &part : folder.split(QLatin1Char('/'))) {
        path += QLatin1Char('/') + part;
        QVERIFY2(mode_of(path) == 0700, qPrintable(path));
    }
}

void TestFileWrites::a_place_not_named_whole_is_refused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("named"); // as the error and the log name it
    QTest::newRow("empty") << QString() << QStringLiteral("it was given no path");
    QTest::newRow("a name alone") << QStringLiteral("sheet.vmr") << QStringLiteral("'sheet.vmr'");
    QTest::newRow("in a folder") << QStringLiteral("sub/sheet.vmr") << QStringLiteral("'sub/sheet.vmr'");
    QTest::newRow("from here") << QStringLiteral("./sheet.vmr") << QStringLiteral("'./sheet.vmr'");
    QTest::newRow("from the folder above") << QStringLiteral("../sheet.vmr") << QStringLiteral("'../sheet.vmr'");
    // A pointer's low bytes, as a path read from freed memory once named a worksheet.
    QTest::newRow("six bytes of a pointer") << QString::fromUtf8("\xc8\x96\x1f\x07O\x7f")
                                            << QString::fromUtf8("'\xc8\x96\\x1f\\x07O\\x7f'");
}

// A write to an empty or relative path would land wherever the process runs: every writer
// refuses it with an error and a log line naming the path, and makes nothing, not even a
// folder, here or in the folder above.
void TestFileWrites::a_place_not_named_whole_is_refused()
{
    QFETCH(QString, path);
    QFETCH(QString, named);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString here = root.filePath(QStringLiteral("here"));
    QVERIFY(QDir().mkpath(here));
    const QString start_dir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(here));
    const auto back = qScopeGuard([&] { QDir::setCurrent(start_dir); });
    const auto listed = [](const QString &dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    const DataFrame df = noisy_frame(3);
    using Writer = std::function<void()>;
    const QList<std::pair<QString, Writer>> writers{
        {QStringLiteral("AtomicFile"), [&] { AtomicFile(path).open(); }},
        {QStringLiteral("write_file_atomically"), [&] { write_file_atomically(path, QByteArray("x")); }},
        {QStringLiteral("CSV export"), [&] { write_csv(df, path); }},
        {QStringLiteral("JSON export"), [&] { write_json(df, path); }},
        {QStringLiteral("Parquet export"), [&] { write_parquet(df, path); }},
        {QStringLiteral("Excel export"), [&] { write_xlsx(df, path); }},
        {QStringLiteral("archive"), [&] {
             ZipWriter zip(path);
             QString err;
             if (!zip.open(&err))
                 throw IOError(err);
         }},
        {QStringLiteral("worksheet file"), [&] {
             WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("sheet"));
             wsm.ws.df = df;
             wsm.save_ws_to_local_path(path, true);
         }},
        {QStringLiteral("auto-save"), [&] {
             WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("sheet"));
             wsm.save_ws_to_local_path(path, false, true);
         }},
        {QStringLiteral("save to a chosen file"), [&] {
             WorksheetManager wsm(nullptr, std::nullopt, QStringLiteral("sheet"));
             wsm.save_ws(LocalFileConnConf(path), true);
         }},
    };
    for (const auto &[what, write] : writers) {
        LogCapture log;
        QString failure;
        try {
            write();
        } catch (const VMRError &e) {
            failure = e.message();
        }
        QVERIFY2(failure.contains(named), qPrintable(what + QStringLiteral(": ") + failure));
        QVERIFY2(log.contains(named, LogLevel::ERROR), qPrintable(what));
        QVERIFY2(listed(here).isEmpty(), qPrintable(what + QStringLiteral(" made ") + listed(here).join(u',')));
        QVERIFY2(listed(root.path()) == QStringList{QStringLiteral("here")}, qPrintable(what + QStringLiteral(" made ") + listed(root.path()).join(u',')));
    }
}

int main(int argc, char **argv)
{
    // A write beyond a file-size limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (qEnvironmentVariableIsSet(SLOW_WRITE_ENV))
        return slow_write(qEnvironmentVariable(SLOW_WRITE_ENV));
    if (qEnvironmentVariableIsSet(HOLD_TEMP_ENV))
        return hold_temp();
    if (qEnvironmentVariableIsSet(AUTOSAVE_WRITER_ENV))
        return write_autosaves(qEnvironmentVariable(AUTOSAVE_WRITER_ENV));
    if (qEnvironmentVariableIsSet(AUTOSAVE_SWEEP_ENV))
        return sweep_autosaves(qEnvironmentVariable(AUTOSAVE_SWEEP_ENV));
    // The small file system is mounted in a namespace of the test's own, so it goes with the
    // test even when the test dies.
    if (::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    QCoreApplication app(argc, argv);
    TestFileWrites t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_file_writes.moc"
