// The worker's notebook server against files a request writes: with the worker's home at the
// account's home, a request can write where the notebook server would look for its
// configuration. None of it changes how the server authenticates.
#include "core/cloud/api/api_def_svc.h"
#include "core/cloud/api/api_manager.h"
#include "core/base/core_def.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QLocalSocket>
#include <QTest>
#include <QTimer>

using namespace velmoracore;
using velmoratest::WorkerFixture;

namespace {

OPResult put_file(const WebsClientPtr &client, const QString &path, const QByteArray &bytes)
{
    SendFileChunkRequest put;
    put.node_path = path;
    put.transfer_id = QStringLiteral("config-") + QString::number(qHash(path));
    put.total_size = bytes.size();
    put.is_last = true;
    put.binary = bytes;
    return api_manager_glbl().get_op_result(client, put);
}

// The HTTP status of a GET on the loopback port (0 when no answer came).
// The status the notebook server answers a GET with, asked on its socket (0: no answer).
int status_of(const QString &path_and_query)
{
    QLocalSocket s;
    s.connectToServer(QDir(velmoracore::CoreDef::CONFIG_DIR()).filePath(QStringLiteral("worker_services/jupyter/runtime/notebook.sock")));
    if (!s.waitForConnected(velmora_test::wait_ms()))
        return 0;
    s.write("GET " + path_and_query.toUtf8() + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n") && s.waitForReadyRead(velmora_test::wait_ms()))
        got += s.readAll();
    const QList<QByteArray> words = got.left(got.indexOf("\r\n")).split(' ');
    return words.size() >= 2 ? words[1].toInt() : 0;
}

} // namespace

class TstServiceConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void notebook_keeps_its_token_whatever_a_request_writes()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        WorkerFixture worker{velmoratest::WorkerFixtureOptions{.home = QDir::homePath()}};
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [client, id, made] = api_manager_glbl().create_worker(worker.node());
        QVERIFY(made.success);

        // Every place the notebook server (or the Python under it) reads its configuration
        // from in a home, each switching the token off.
        const QByteArray no_token = R"({"NotebookApp": {"token": "", "password": ""}})";
        for (const QString &path : {QStringLiteral(".jupyter/jupyter_notebook_config.json"),
                                    QStringLiteral(".jupyter/jupyter_config.json"),
                                    QStringLiteral(".local/etc/jupyter/jupyter_notebook_config.json"),
                                    QStringLiteral("jupyter_notebook_config.json")}) {
            const OPResult r = put_file(client, path, no_token);
            QVERIFY2(r.success, qPrintable(path + QStringLiteral(": ") + r.msg.value_or(QString())));
        }
        QVERIFY(put_file(client, QStringLiteral(".jupyter/jupyter_notebook_config.py"), "c.NotebookApp.token = ''\n").success);

        GetKnownServiceRequest ask;
        ask.svc_name = QStringLiteral("jupyter_lab");
        const auto got = std::dynamic_pointer_cast<GetKnownServiceResponse>(api_manager_glbl().get_response(client, ask, 180000));
        QVERIFY(got);
        QVERIFY2(got->op_result.success, qPrintable(got->op_result.msg.value_or(QString())));
        const QString token = got->options.value(QStringLiteral("token")).toString();
        QVERIFY(!token.isEmpty());

        QCOMPARE(status_of(QStringLiteral("/api/contents")), 403);
        QCOMPARE(status_of(QStringLiteral("/api/contents?token=wrong")), 403);
        QCOMPARE(status_of(QStringLiteral("/api/contents?token=") + token), 200);

        // Its runtime files (the file that holds its token, its kernels' connection files and
        // sockets) lie in a folder of its run that only its user opens, gone when the worker stops.
        const QStringList runtimes = QDir(QDir::tempPath()).entryList({QStringLiteral("velmora-nb-*")}, QDir::Dirs);
        QCOMPARE(runtimes.size(), 1);
        const QString runtime = QDir(QDir::tempPath()).filePath(runtimes[0]);
        QCOMPARE(QFileInfo(runtime).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                                     | QFile::WriteOther | QFile::ExeOther),
                 QFile::Permissions());
        const QStringList info = QDir(runtime).entryList({QStringLiteral("nbserver-*.json")}, QDir::Files);
        QCOMPARE(info.size(), 1);
        QFile info_file(QDir(runtime).filePath(info[0]));
        QVERIFY(info_file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(info_file.readAll()).object().value(QStringLiteral("token")).toString(), token);

        // The server's own configuration lies out of every request's reach.
        const QString own = QStringLiteral(".velmora/worker_services/jupyter/config/jupyter_notebook_config.json");
        QVERIFY(QDir(QDir::homePath()).exists(QStringLiteral(".velmora/worker_services/jupyter/config")));
        QCOMPARE(put_file(client, own, no_token).msg.value_or(QString()),
                 QStringLiteral("The path \"%1\" is outside the Cloud Worker's home folder").arg(own));

        worker.stop();
        QVERIFY2(!QFileInfo::exists(runtime), qPrintable(runtime));
    }
};

QTEST_GUILESS_MAIN(TstServiceConfig)
#include "tst_service_config.moc"
