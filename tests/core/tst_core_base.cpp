#include "core/base/conf_base.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/op_result.h"
#include "core/base/text_cut.h"
#include "core/base/timed_lock.h"
#include "core/base/user_node_conf.h"
#include "core/base/vmr_error.h"
#include "core/net/http_json_call.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <new>
#include <stdexcept>
#include <thread>

using namespace velmoracore;

namespace {

class TestConf : public ConfBase {
public:
    explicit TestConf(QString dir, QString def_dir = QString())
        : m_dir(std::move(dir)), m_def(std::move(def_dir)) {}
    QString get_conf_file_name() const override { return QStringLiteral("test.conf"); }
    QString get_config_dir() const override { return m_dir; }
    QString get_default_config_dir() const override { return m_def; }

    ConfSetting<bool> a__flag{this, QStringLiteral("a"), QStringLiteral("flag"), true};
    ConfSetting<int> a__count{this, QStringLiteral("a"), QStringLiteral("count"), 250};
    ConfSetting<QString> b__name{this, QStringLiteral("b"), QStringLiteral("name"), QStringLiteral("none")};

private:
    QString m_dir;
    QString m_def;
};

void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TstCoreBase : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void folders_follow_home()
    {
        QVERIFY(CoreDef::CONFIG_DIR().startsWith(QDir::homePath()));
        QVERIFY(CoreDef::CONFIG_DIR().endsWith(QStringLiteral("/.velmora")));
        QVERIFY(CoreDef::WORKING_DIR().endsWith(QStringLiteral("/velmora")));
        QCOMPARE(CoreDef::APP_FILE_TYPE, QStringLiteral(".vmr"));
    }

    void settings_defaults_and_typed_reads_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("name");
        QTest::newRow("no file") << QByteArray() << true << 250 << "none";
        QTest::newRow("values") << QByteArray("[a]\nflag = False\ncount = -7\n[b]\nname = x y\n") << false << -7 << "x y";
        QTest::newRow("colon and case") << QByteArray("[a]\nFLAG: off\nCount = 12\n") << false << 12 << "none";
        QTest::newRow("unconvertible") << QByteArray("[a]\nflag = maybe\ncount = 2.5\n") << true << 250 << "none";
        QTest::newRow("damaged") << QByteArray("[a]\nflag = False\nthis is not a setting\n") << true << 250 << "none";
        QTest::newRow("not utf-8") << QByteArray("[a]\nflag = \xff\xfe\n") << true << 250 << "none";
    }
    void settings_defaults_and_typed_reads()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, flag);
        QFETCH(int, count);
        QFETCH(QString, name);
        QTemporaryDir dir;
        if (!file.isEmpty())
            write_file(dir.filePath(QStringLiteral("test.conf")), file);
        TestConf conf(dir.path());
        QCOMPARE(bool(conf.a__flag), flag);
        QCOMPARE(int(conf.a__count), count);
        QCOMPARE(conf.b__name.value(), name);
    }

    void user_node_conf_text_is_empty_until_something_is_stored()
    {
        UserNodeConf &conf = user_node_conf_glbl();
        QCOMPARE(conf.get_conf_text(), QString());
        QCOMPARE(int(conf.user_settings__auto_shut_down_minutes), 60);
        conf.user_settings__auto_shut_down_minutes = -1;
        QVERIFY(conf.get_conf_text().contains(QStringLiteral("[user_settings]")));
        QVERIFY(conf.get_conf_text().contains(QStringLiteral("auto_shut_down_minutes = -1")));
    }

    void typed_read_fails_on_missing_or_bad_value()
    {
        QTemporaryDir dir;
        write_file(dir.filePath(QStringLiteral("test.conf")), "[a]\ncount = ten\n");
        TestConf conf(dir.path());
        QVERIFY_THROWS_EXCEPTION(KeyError, conf._get(QStringLiteral("a"), QStringLiteral("x"), ConfBase::ValueType::Int));
        QVERIFY_THROWS_EXCEPTION(KeyError, conf._get(QStringLiteral("zz"), QStringLiteral("x"), ConfBase::ValueType::Text));
        QVERIFY_THROWS_EXCEPTION(ValueError, conf._get(QStringLiteral("a"), QStringLiteral("count"), ConfBase::ValueType::Int));
    }

    void writes_survive_reload_and_use_shipped_default()
    {
        QTemporaryDir dir, shipped;
        write_file(shipped.filePath(QStringLiteral("test.conf")), "[b]\nname = shipped\n");
        {
            TestConf conf(dir.path(), shipped.path());
            QCOMPARE(conf.b__name.value(), QStringLiteral("shipped"));
            conf.a__count = 42;
            conf.a__flag = false;
        }
        TestConf again(dir.path(), shipped.path());
        QCOMPARE(int(again.a__count), 42);
        QCOMPARE(bool(again.a__flag), false);
        QCOMPARE(again.b__name.value(), QStringLiteral("shipped"));
        QVERIFY(read_file(dir.filePath(QStringLiteral("test.conf"))).contains("flag = False"));
        // the shipped default itself is never written
        QVERIFY(!read_file(shipped.filePath(QStringLiteral("test.conf"))).contains("count"));
    }

    void damaged_file_is_kept_aside_not_overwritten()
    {
        QTemporaryDir dir;
        const QByteArray damaged("[a]\ngarbage line\n");
        write_file(dir.filePath(QStringLiteral("test.conf")), damaged);
        LogCapture log;
        TestConf conf(dir.path());
        QVERIFY(conf.load_failed());
        QVERIFY(conf.load_error().contains(QStringLiteral("line 2")));
        conf.a__count = 3;
        const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("test.conf.damaged-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read_file(dir.filePath(aside.first())), damaged);
        QVERIFY(log.contains(QStringLiteral("could not be read"), LogLevel::WARNING));
        TestConf again(dir.path());
        QCOMPARE(int(again.a__count), 3);
    }

    void op_result_forms()
    {
        OPResult undecided;
        QCOMPARE(undecided.status, QStringLiteral("unknown"));
        QVERIFY(!undecided.success);
        QVERIFY(!undecided.msg.has_value());

        OPResult ok({.success = true, .msg = QStringLiteral("done")});
        QVERIFY(ok.success && !ok.error);
        QCOMPARE(ok.status, QStringLiteral("success"));
        QCOMPARE(ok.msgs, QStringList{QStringLiteral("done")});

        OPResult failed({.error = true, .msg = QStringLiteral("bad"), .details = QString()});
        QVERIFY(!failed.success && failed.error);
        QCOMPARE(failed.status, QStringLiteral("error"));
        QVERIFY(failed.details.has_value() && failed.details->isEmpty());

        try {
            throw IOError(QStringLiteral("disk full"));
        } catch (...) {
            // The reason follows what failed; a refusal's details add nothing to it: neither
            // the reason again, its kind nor a trace.
            OPResult r({.msg = QStringLiteral("Could not save"), .exc_info = true});
            QVERIFY(!r.success && r.error);
            QCOMPARE(*r.msg, QStringLiteral("Could not save\n\ndisk full"));
            QVERIFY2(r.details.value_or(QString()).isEmpty(), qPrintable(r.details.value_or(QString())));
            // What the caller gave the details stays, alone.
            QCOMPARE(OPResult({.msg = QStringLiteral("Could not save"), .details = QStringLiteral("to /x"), .exc_info = true}).details,
                     std::optional<QString>(QStringLiteral("to /x")));
            // Without a message the reason is the message; one that holds it already stays.
            QCOMPARE(*OPResult({.exc_info = true}).msg, QStringLiteral("disk full"));
            QCOMPARE(*OPResult({.msg = QStringLiteral("Could not save: disk full"), .exc_info = true}).msg,
                     QStringLiteral("Could not save: disk full"));
            // Kept for the details only, the error is told there whole.
            OPResult hidden({.msg = QStringLiteral("Login failed"), .exc_info = true, .exc_msg_in_details_only = true});
            QCOMPARE(*hidden.msg, QStringLiteral("Login failed"));
            QVERIFY(hidden.details->startsWith(QStringLiteral("IOError: disk full")));
        }
        // Outside a catch block nothing fails and the details get nothing.
        OPResult outside({.exc_info = true});
        QVERIFY(outside.error && outside.details.value_or(QString()).isEmpty());
    }

    // Which errors keep their report in the details: the trace adds to a fault of ours or of
    // the user's own code, not to a refusal told for the user.
    void details_add_a_trace_only_to_faults_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<bool>("traced");
        QTest::newRow("ValueError") << 0 << false;
        QTest::newRow("IOError") << 1 << false;
        QTest::newRow("ConnectionError") << 2 << false;
        QTest::newRow("MemoryError") << 3 << false;
        QTest::newRow("InternalError") << 4 << true;
        QTest::newRow("AssertionError") << 5 << true;
        QTest::newRow("std::out_of_range") << 6 << true;
        QTest::newRow("std::bad_alloc") << 7 << true;
    }
    void details_add_a_trace_only_to_faults()
    {
        QFETCH(int, which);
        QFETCH(bool, traced);
        try {
            switch (which) {
            case 0: throw ValueError(QStringLiteral("the reason"));
            case 1: throw IOError(QStringLiteral("the reason"));
            case 2: throw ConnectionError(QStringLiteral("the reason"));
            case 3: throw MemoryError(QStringLiteral("the reason"));
            case 4: throw InternalError(QStringLiteral("the reason"));
            case 5: throw AssertionError(QStringLiteral("the reason"));
            case 6: throw std::out_of_range("the reason");
            default: throw std::bad_alloc();
            }
        } catch (...) {
            const OPResult r({.msg = QStringLiteral("Load failed"), .exc_info = true});
            const QString details = r.details.value_or(QString());
            QVERIFY(r.msg->startsWith(QStringLiteral("Load failed\n\n")));
            QCOMPARE(Err::is_refusal(std::current_exception()), !traced);
            if (traced) {
                QVERIFY2(details.contains(Err::kind_of(std::current_exception()) + QStringLiteral(": ")), qPrintable(details));
            } else {
                QVERIFY2(details.isEmpty(), qPrintable(details));
            }
        }
    }

    // A refusal that wraps another error tells what it wraps, once; a wrapped fault keeps its trace.
    void refusal_details_tell_their_causes()
    {
        try {
            try {
                throw std::out_of_range("index 9");
            } catch (...) {
                std::throw_with_nested(ValueError(QStringLiteral("Bad file")));
            }
        } catch (...) {
            const QString d = Err::details_of(std::current_exception());
            QVERIFY2(d.startsWith(QStringLiteral("Caused by:\nout_of_range: index 9")), qPrintable(d));
            QVERIFY(!d.contains(QStringLiteral("Bad file")));
        }
        try {
            try {
                throw IOError(QStringLiteral("No such file: /a.csv"));
            } catch (...) {
                std::throw_with_nested(ValueError(QStringLiteral("Could not read the step's file")));
            }
        } catch (...) {
            QCOMPARE(Err::details_of(std::current_exception()), QStringLiteral("Caused by:\nNo such file: /a.csv"));
        }
    }

    void traceback_reports_nested_causes_and_std_errors()
    {
        try {
            try {
                throw std::out_of_range("index 9");
            } catch (...) {
                std::throw_with_nested(IOError(QStringLiteral("Couldn't open file")));
            }
        } catch (...) {
            const QString tb = Err::get_err_traceback();
            QVERIFY(tb.startsWith(QStringLiteral("IOError: Couldn't open file")));
            QVERIFY(tb.contains(QStringLiteral("Caused by:\nout_of_range: index 9")));
            QCOMPARE(Err::kind_of(std::current_exception()), QStringLiteral("IOError"));
        }
    }

    void logger_writes_file_from_many_threads_and_rotates()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("logs/velmora.log"));
        log_manager_glbl().set_log_file_path(path);
        log_manager_glbl().set_max_bytes(4000);
        LogCapture log;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i)
                    get_logger().info(QStringLiteral("line %1-%2").arg(t).arg(i));
            });
        for (auto &th : threads)
            th.join();
        QCOMPARE(log.records(LogLevel::INFO).size(), 200);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".1")));
        QVERIFY(QFileInfo(path).size() <= 4100);
        try {
            throw ValueError(QStringLiteral("oops"));
        } catch (...) {
            get_logger().error(QStringLiteral("failed"), true);
        }
        const auto errors = log.records(LogLevel::ERROR);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().details->startsWith(QStringLiteral("ValueError: oops")));
        log_manager_glbl().set_max_bytes(5 * 1024 * 1024);
        log_manager_glbl().set_log_file_path(QString());
    }

    // A start ends between characters as they are drawn, whatever straddles the bound.
    void text_cut_start_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max_chars");
        QTest::addColumn<QString>("start");
        const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QTest::newRow("short, whole") << "abc" << 5 << "abc";
        QTest::newRow("plain letters") << "abcdef" << 4 << "abcd...";
        QTest::newRow("emoji straddles the bound") << QString::fromUtf8("abc\U0001F600x") << 4 << "abc...";
        QTest::newRow("emoji just fits") << QString::fromUtf8("ab\U0001F600x") << 4 << QString::fromUtf8("ab\U0001F600...");
        QTest::newRow("keycap keeps its mark") << QString::fromUtf8("ab1\u20E3c") << 3 << "ab...";
        QTest::newRow("flag is one character") << QString::fromUtf8("a\U0001F1EB\U0001F1F7b") << 4 << "a...";
        QTest::newRow("family joined by ZWJ") << "a" + family + "b" << 6 << "a...";
        QTest::newRow("letter and its combining mark") << QString::fromUtf8("cafe\u0301s") << 4 << "caf...";
        // One cluster longer than the bound: its start, still never half a surrogate pair.
        QTest::newRow("cluster longer than the bound") << "e" + QString(10, QChar(0x301)) << 4
                                                       << "e" + QString(3, QChar(0x301)) + "...";
        QTest::newRow("family longer than the bound") << family << 4 << family.left(3) + "...";
    }
    void text_cut_start()
    {
        QFETCH(QString, text);
        QFETCH(int, max_chars);
        QFETCH(QString, start);
        QCOMPARE(TextCut::start(text, max_chars, QStringLiteral("...")), start);
    }

    // A start of UTF-8 bytes ends between code points, so it decodes without a replacement.
    void utf8_cut_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("max_bytes");
        QTest::addColumn<int>("kept");
        const QByteArray grin = QString::fromUtf8("a\U0001F600b").toUtf8(); // a, 4 bytes, b
        QTest::newRow("plain") << QByteArray("abcdef") << 4 << 4;
        QTest::newRow("short, whole") << QString::fromUtf8("\u00e9").toUtf8() << 10 << 2;
        QTest::newRow("two-byte letter straddles") << QString::fromUtf8("ab\u00e9c").toUtf8() << 3 << 2;
        QTest::newRow("bound at a lead byte") << QString::fromUtf8("a\u00e9").toUtf8() << 1 << 1;
        QTest::newRow("emoji, bound after its 1st byte") << grin << 2 << 1;
        QTest::newRow("emoji, bound after its 3rd byte") << grin << 4 << 1;
        QTest::newRow("emoji just fits") << grin << 5 << 5;
        QTest::newRow("not UTF-8: cut where asked") << QByteArray(6, char(0x80)) << 3 << 3;
    }
    void utf8_cut()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, max_bytes);
        QFETCH(int, kept);
        QCOMPARE(TextCut::utf8_fitting(bytes, max_bytes), kept);
    }

    // A file still being written may end inside a character: it is left for what follows.
    void utf8_whole_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("kept");
        const QByteArray grin = QString::fromUtf8("a\U0001F600").toUtf8(); // a, 4 bytes
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("plain") << QByteArray("abc") << 3;
        QTest::newRow("ends with a whole emoji") << grin << 5;
        QTest::newRow("ends inside an emoji, 1 byte of 4") << grin.left(2) << 1;
        QTest::newRow("ends inside an emoji, 3 bytes of 4") << grin.left(4) << 1;
        QTest::newRow("ends inside a letter") << QString::fromUtf8("\u00e9").toUtf8().left(1) << 0;
        QTest::newRow("not UTF-8: kept") << QByteArray("a\x80\x80") << 3;
    }
    void utf8_whole()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, kept);
        QCOMPARE(TextCut::utf8_whole(bytes), kept);
    }

    // A server's error text is told by a start that is whole text: cut by its bytes, then by
    // characters, neither leaves half a character.
    void failure_text_is_cut_between_characters_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("told");
        const int max = HttpJsonCall::FAILURE_TEXT_MAX_CHARS;
        const QString grin = QString::fromUtf8("\U0001F600");
        QTest::newRow("emoji at the character bound")
            << (QString(max - 1, 'a') + grin + "bc").toUtf8() << "HTTP 500: " + QString(max - 1, 'a') + "...";
        QTest::newRow("keycap at the character bound")
            << (QString(max - 1, 'a') + QString::fromUtf8("1\u20E3") + "bc").toUtf8()
            << "HTTP 500: " + QString(max - 1, 'a') + "...";
        // A page's markup takes most of the bytes read: the cut by bytes falls in a letter.
        QByteArray page = "<p " + QByteArray(8 * max - 7, 'x') + ">";
        page += QString::fromUtf8("\u00e9\u00e9\u00e9").toUtf8();
        QTest::newRow("bytes cut inside a letter") << page << QString::fromUtf8("HTTP 500: \u00e9");
    }
    void failure_text_is_cut_between_characters()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, told);
        HttpReply reply;
        reply.http_status = 500;
        reply.body = body;
        QCOMPARE(HttpJsonCall::describe_failure(reply), told);
    }

    void timed_lock_times_out()
    {
        QMutex m;
        m.lock();
        std::thread other([&] {
            QElapsedTimer t;
            t.start();
            bool threw = false;
            try {
                TimedLockGuard g(m, 100);
            } catch (const TimeoutError &) {
                threw = true;
            }
            QVERIFY(threw);
            QVERIFY(t.elapsed() >= 90);
        });
        other.join();
        m.unlock();
        TimedLockGuard g(m, 100);
    }
};

QTEST_GUILESS_MAIN(TstCoreBase)
#include "tst_core_base.moc"
