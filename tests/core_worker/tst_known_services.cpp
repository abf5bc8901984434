// The worker's known services against small stand-in programs: a start that never accepts
// is stopped and not handed out again, and the next request starts a fresh instance.
#include "core/base/vmr_error.h"
#include "worker/known_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <optional>

using velmora::worker::KnownServices;

namespace {

QString write_program(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        return {};
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Pids of the running processes whose command line holds the text.
QStringList pids_with(const QString &text)
{
    QStringList out;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly) && QString::fromUtf8(f.readAll().replace('\0', ' ')).contains(text))
            out << pid;
    }
    return out;
}

bool accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(1000);
}

// Asks from a thread of its own, as the worker's requests do, while this thread runs the
// events the processes need. The port, or the failure's text.
struct Attempt {
    std::optional<KnownServices::Running> running;
    QString error;
};

Attempt ask(KnownServices &services)
{
    Attempt got;
    std::unique_ptr<QThread> t(QThread::create([&]() {
        try {
            got.running = services.get_or_start(QStringLiteral("jupyter_lab"), {}, {});
        } catch (const std::exception &e) {
            got.error = QString::fromUtf8(e.what());
        }
    }));
    t->start();
    while (!t->wait(10))
        QCoreApplication::processEvents();
    return got;
}

} // namespace

class TstKnownServices : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString silent;
    QString serving;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Runs but never listens, like a server stuck in its start.
        silent = write_program(dir, QStringLiteral("silent-notebook"), "#!/bin/sh\nexec sleep 600\n");
        // Listens on the port it is given, as the notebook server does.
        serving = write_program(dir, QStringLiteral("serving-notebook"),
                                "#!/usr/bin/python3\n"
                                "import socket, sys, time\n"
                                "port = int([a for a in sys.argv if a.startswith('--port=')][0][7:])\n"
                                "s = socket.socket(); s.bind(('127.0.0.1', port)); s.listen()\n"
                                "while True: s.accept()\n");
        QVERIFY(!silent.isEmpty() && !serving.isEmpty());
    }

    void a_start_that_never_accepts_is_stopped_and_not_reused()
    {
        KnownServices services(dir.path(), 1500);
        KnownServices::jupyter_program() = silent;
        const Attempt hung = ask(services);
        QVERIFY2(hung.error.contains(QStringLiteral("did not start on this Cloud Worker")), qPrintable(hung.error));
        // The hung process was stopped with its failure.
        QVERIFY(pids_with(silent).isEmpty());
        QVERIFY(!services.port_of(QStringLiteral("jupyter_lab")));

        // The next request starts a new instance, one that accepts.
        KnownServices::jupyter_program() = serving;
        const Attempt got = ask(services);
        QVERIFY2(got.running, qPrintable(got.error));
        QVERIFY(accepts(got.running->port));
        QCOMPARE(pids_with(serving).size(), 1);
        QCOMPARE(services.port_of(QStringLiteral("jupyter_lab")), got.running->port);
        // And that one is kept.
        const Attempt again = ask(services);
        QVERIFY(again.running);
        QCOMPARE(again.running->port, got.running->port);
        QCOMPARE(pids_with(serving).size(), 1);
    }

    void a_start_that_ends_before_accepting_is_not_kept()
    {
        KnownServices services(dir.path(), 60000);
        KnownServices::jupyter_program() = write_program(dir, QStringLiteral("failing-notebook"), "#!/bin/sh\nexit 3\n");
        for (int i = 0; i < 2; ++i)
            QVERIFY(ask(services).error.contains(QStringLiteral("did not start on this Cloud Worker")));
        KnownServices::jupyter_program() = serving;
        const Attempt got = ask(services);
        QVERIFY2(got.running, qPrintable(got.error));
        QVERIFY(accepts(got.running->port));
    }

    void cleanupTestCase() { KnownServices::jupyter_program() = QStringLiteral("jupyter-notebook"); }
};

QTEST_GUILESS_MAIN(TstKnownServices)
#include "tst_known_services.moc"
