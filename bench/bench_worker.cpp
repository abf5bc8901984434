/*
 * Launches a velmora-worker process for a benchmark and turns the one line it prints into a node
 * record that clients can connect to. The caller owns the QProcess and pairs it with the stop
 * guard, whose destructor ends the worker when its scope closes. The process must outlive the
 * guard, which holds only a reference.
 */
#include "bench_worker.h"

#include "core/cloud/cloud_node.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>

#include <cstdio>

velmoracore::CloudNodePtr start_bench_worker(QProcess &worker, const QString &home)
{
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("velmora-worker")),
                 {QStringLiteral("--home"), home, QStringLiteral("--exit-with-parent")});
    worker.waitForStarted(10000);
    while (!worker.canReadLine())
        if (!worker.waitForReadyRead(10000))
            break;
    // A failed start or a ten-second silence leaves no line to read, so nothing matches and the
    // caller gets null.
    const auto m = QRegularExpression(QStringLiteral("port=(\\d+) token=(\\S+)")).match(QString::fromUtf8(worker.readLine()));
    if (!m.hasMatch()) {
        std::fprintf(stderr, "velmora-worker did not start\n");
        return nullptr;
    }
    auto node = std::make_shared<velmoracore::CloudNode>();
    node->uuid = QStringLiteral("bench");
    node->dns_address = QStringLiteral("127.0.0.1");
    node->port = m.captured(1).toInt();
    node->set_access_token(m.captured(2));
    return node;
}

BenchWorkerStop::~BenchWorkerStop()
{
    if (worker.state() == QProcess::NotRunning)
        return;
    worker.terminate();
    if (!worker.waitForFinished(10000)) {
        worker.kill();
        worker.waitForFinished(5000);
    }
}
