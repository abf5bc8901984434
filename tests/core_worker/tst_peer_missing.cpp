// A peer that install-deps.sh installs and that does not start fails its test by name where CI
// is set (as .ci/run and CI services set it), and skips on a developer's machine.
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

namespace {
// The binary starts itself again as a child process and judges the missing-peer macro by that
// child's exit code and output, because a failure raised in the parent would fail the parent's own
// test. The parent sets the variable named here, and main() runs the child's class when it finds
// it.
const char *CHILD_ENV = "VELMORA_TEST_PEER_MISSING_CHILD";

// The child: one test whose peer is missing.
class PeerMissingChild : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The parent searches the child's output for this message and for this class and method name,
    // so they change together.
    void needs_its_peer() { VELMORA_PEER_MISSING("postgres could not start: no initdb"); }
};
} // namespace

class TstPeerMissing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fails_under_ci_skips_elsewhere_data()
    {
        QTest::addColumn<QString>("ci");
        QTest::addColumn<bool>("fails");
        QTest::newRow("true") << QStringLiteral("true") << true;
        QTest::newRow("TRUE") << QStringLiteral("TRUE") << true;
        QTest::newRow("1") << QStringLiteral("1") << true;
        QTest::newRow("yes") << QStringLiteral("yes") << true;
        // A null string leaves CI out of the child's environment, while the empty string in the
        // next row sets CI to an empty value.
        QTest::newRow("unset") << QString() << false;
        QTest::newRow("empty") << QStringLiteral("") << false;
        QTest::newRow("false") << QStringLiteral("false") << false;
        QTest::newRow("0") << QStringLiteral("0") << false;
    }
    void fails_under_ci_skips_elsewhere()
    {
        QFETCH(QString, ci);
        QFETCH(bool, fails);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(CHILD_ENV), QStringLiteral("1"));
        // Without this, a CI inherited from the surrounding run would decide the "unset" row.
        env.remove(QStringLiteral("CI"));
        if (!ci.isNull())
            env.insert(QStringLiteral("CI"), ci);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
        const QString out = QString::fromUtf8(child.readAll());
        QVERIFY2(out.contains(QStringLiteral("postgres could not start: no initdb")), qPrintable(out));
        // QTest does not count a skip as a failure: the "0" row expects exit code 0 and a SKIP
        // line, the "yes" row a non-zero code and a FAIL! line.
        QCOMPARE(child.exitCode() != 0, fails);
        QCOMPARE(out.contains(QStringLiteral("FAIL!  : PeerMissingChild::needs_its_peer()")), fails);
        QCOMPARE(out.contains(QStringLiteral("SKIP   : PeerMissingChild::needs_its_peer()")), !fails);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Tested before the parent's class is run, since a child that ran that class would start
    // further children without end.
    if (qEnvironmentVariableIsSet(CHILD_ENV)) {
        PeerMissingChild child;
        return velmoracore::end_threads(QTest::qExec(&child, argc, argv));
    }
    TstPeerMissing t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}
#include "tst_peer_missing.moc"
