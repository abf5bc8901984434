// Linked into every test: in a test that runs the application's widgets, a read of the
// secret store that makes the UI thread wait on the service fails the test function it
// happens in (outside one, the whole run), whichever road made it. A test checks what was
// stored through velmoratest::stored_secret(), which reads off the UI thread.

#include "core/base/secret_store.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtTest/QTest>

#include <cstdio>
#include <cstdlib>

namespace {

QStringList &reads_outside_a_test()
{
    static QStringList keys;
    return keys;
}

void fail_for_reads_outside_a_test()
{
    const QStringList &keys = reads_outside_a_test();
    if (keys.isEmpty())
        return;
    std::fprintf(stderr, "FAIL!  : the UI thread waited on the secret store outside a test function for %s\n",
                 qPrintable(keys.join(QStringLiteral(", "))));
    std::fflush(stderr);
    std::_Exit(1);
}

void watch_the_ui_thread()
{
    if (!QCoreApplication::instance()->inherits("QApplication"))
        return;
    velmoracore::secret_store_glbl().set_main_thread_wait_observer([](const QString &key) {
        if (!QTest::currentTestFunction()) {
            reads_outside_a_test() << key;
            return;
        }
        const QByteArray message = "The UI thread waited on the secret store for " + key.toUtf8() +
                                   ": the application reads secrets in a task or from the store's cache";
        QTest::qFail(message.constData(), __FILE__, __LINE__);
    });
    qAddPostRoutine(fail_for_reads_outside_a_test);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watch_the_ui_thread)
