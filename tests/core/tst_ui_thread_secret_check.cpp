// The shared check linked into every test: a widget test in which the UI thread waits on the
// secret store fails, and a test's own check of what was stored does not.

#include "core/base/secret_store.h"
#include "support/stored_secret.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QProcess>
#include <QtTest>
#include <QWidget>

using velmoracore::SecretStore;

namespace {
bool is_child() { return qEnvironmentVariableIsSet("VELMORA_SECRET_CHECK_CHILD"); }

void answer_at_once()
{
    velmoracore::secret_store_glbl().set_scripted_service([](SecretStore::Op op, const QString &, const QString &) {
        SecretStore::ServiceAnswer a;
        if (op == SecretStore::Op::Read)
            a.data = QStringLiteral("held-secret");
        return a;
    });
}

struct Run {
    int exit_code = -1;
    QString output;
};

Run run_alone(const char *function)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_SECRET_CHECK_CHILD"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(function)});
    if (!p.waitForFinished(velmora_test::wait_ms()))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}
} // namespace

class TstUiThreadSecretCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_wait_on_the_ui_thread_fails_its_test()
    {
        if (is_child())
            QSKIP("run by the parent test");
        const Run read = run_alone("ui_thread_reads");
        QVERIFY2(read.exit_code > 0, qPrintable(read.output));
        QVERIFY2(read.output.contains(QStringLiteral("FAIL!  : TstUiThreadSecretCheck::ui_thread_reads() The UI thread "
                                                      "waited on the secret store for probe/key")),
                 qPrintable(read.output));

        const Run checked = run_alone("test_checks_what_was_stored");
        QVERIFY2(checked.exit_code == 0, qPrintable(checked.output));
        QVERIFY(checked.output.contains(QStringLiteral("PASS   : TstUiThreadSecretCheck::test_checks_what_was_stored()")));
    }

    // Run alone by the test above.
    void ui_thread_reads()
    {
        if (!is_child())
            QSKIP("run alone by a_wait_on_the_ui_thread_fails_its_test");
        QWidget w;
        w.show();
        answer_at_once();
        QCOMPARE(velmoracore::secret_store_glbl().read(QStringLiteral("probe/key")), std::optional<QString>(QStringLiteral("held-secret")));
    }
    void test_checks_what_was_stored()
    {
        if (!is_child())
            QSKIP("run alone by a_wait_on_the_ui_thread_fails_its_test");
        answer_at_once();
        QCOMPARE(velmoratest::stored_secret(QStringLiteral("probe/key")), std::optional<QString>(QStringLiteral("held-secret")));
        QVERIFY(velmoracore::secret_store_glbl().main_thread_waits().isEmpty());
    }
};

QTEST_MAIN(TstUiThreadSecretCheck)
#include "tst_ui_thread_secret_check.moc"
