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

// Run alone, each in a child of the test below: the first is meant to fail.
class UiThreadSecretChild : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void ui_thread_reads()
    {
        QWidget w;
        w.show();
        answer_at_once();
        QCOMPARE(velmoracore::secret_store_glbl().read(QStringLiteral("probe/key")), std::optional<QString>(QStringLiteral("held-secret")));
    }
    void test_checks_what_was_stored()
    {
        answer_at_once();
        QCOMPARE(velmoratest::stored_secret(QStringLiteral("probe/key")), std::optional<QString>(QStringLiteral("held-secret")));
        QVERIFY(velmoracore::secret_store_glbl().main_thread_waits().isEmpty());
    }
};

class TstUiThreadSecretCheck : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void a_wait_on_the_ui_thread_fails_its_test()
    {
        const Run read = run_alone("ui_thread_reads");
        QVERIFY2(read.exit_code > 0, qPrintable(read.output));
        QVERIFY2(read.output.contains(QStringLiteral("FAIL!  : UiThreadSecretChild::ui_thread_reads() The UI thread "
                                                      "waited on the secret store for probe/key")),
                 qPrintable(read.output));

        const Run checked = run_alone("test_checks_what_was_stored");
        QVERIFY2(checked.exit_code == 0, qPrintable(checked.output));
        QVERIFY(checked.output.contains(QStringLiteral("PASS   : UiThreadSecretChild::test_checks_what_was_stored()")));
    }
};

// The child runs the child's functions only, so neither shows in the parent's run as a skip.
int main(int argc, char *argv[])
{
    QTEST_MAIN_SETUP()
    QTEST_SET_MAIN_SOURCE_PATH
    if (is_child()) {
        UiThreadSecretChild child;
        return velmoracore::end_threads(QTest::qExec(&child, argc, argv));
    }
    TstUiThreadSecretCheck test;
    return velmoracore::end_threads(QTest::qExec(&test, argc, argv));
}

#include "tst_ui_thread_secret_check.moc"
