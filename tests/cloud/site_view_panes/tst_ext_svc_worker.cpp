// The external-service tab against the real local Cloud Worker: Debian's notebook server
// through a loopback tunnel, and MLflow missing or played by a small script on the worker's PATH.
#include "app/job_coordination/thread_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/base/log_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace velmora;

namespace {

// The command lines of the running processes that mention the text.
QStringList command_lines_with(const QString &text)
{
    QStringList out;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromUtf8(f.readAll().replace('\0', ' '));
        if (line.contains(text))
            out << line;
    }
    return out;
}

bool accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(1000);
}

} // namespace

class TstExtSvcWorker : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    velmoracore::TCPTunnelManager *tunnels = nullptr;

    std::shared_ptr<ExtSvcTab> open_tab(const QString &svc, const velmoracore::CloudNodePtr &node)
    {
        auto tab = make_tab<ExtSvcTab>(svc, node, 30, node->name + QStringLiteral(" ") + svc);
        win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        tab->open();
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->resize(1000, 700);
        win->show();
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        tunnels = runtime_snapshot_glbl().tcp_tunnel_manager.get();
    }

    void the_notebook_opens_through_a_tunnel_that_outlives_the_tab()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            QSKIP("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        test::ModalBoxDriver boxes;
        velmoracore::LogCapture log;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->name = QStringLiteral("local");
        auto tab = open_tab(QStringLiteral("jupyter_lab"), node);
        QTRY_VERIFY_WITH_TIMEOUT(tab->url_auth_token.has_value() || boxes.count() > 0, 120000);
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->site_view->is_busy(), 60000);
        const QUrl shown = tab->site_view->web_view->url();
        QCOMPARE(shown.host(), QStringLiteral("127.0.0.1"));
        QVERIFY2(shown.path().startsWith(QLatin1String("/tree")), qPrintable(shown.toString()));
        // The server accepted the token: its home page, not its login page.
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->title().contains(QStringLiteral("Home")), 60000);
        const QString token = *tab->url_auth_token;
        QVERIFY(!token.isEmpty());

        const auto open = tunnels->tunnels();
        QCOMPARE(open.size(), 1);
        const int local_port = open.first().local_port;
        QCOMPARE(shown.port(), local_port);
        const QStringList servers = command_lines_with(QStringLiteral("--port=%1").arg(open.first().remote_port));
        QCOMPARE(servers.size(), 1);
        QVERIFY(!servers.first().contains(token));
        QCOMPARE(log.count(token), 0);

        // A second tab of the same worker reuses the one server and tunnel.
        auto again = open_tab(QStringLiteral("jupyter_lab"), node);
        QTRY_VERIFY_WITH_TIMEOUT(again->url_auth_token.has_value(), 60000);
        QCOMPARE(tunnels->tunnels().size(), 1);
        QCOMPARE(*again->url_auth_token, token);

        // Closing the tabs leaves the tunnel; the worker's stop closes it.
        tab->delete_();
        again->delete_();
        QVERIFY(accepts(local_port));
        QCOMPARE(tunnels->disconnect_all_tcp_tunnels(node->instance_id), 1);
        QVERIFY(!accepts(local_port));
        worker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(command_lines_with(QStringLiteral("--port=%1").arg(open.first().remote_port)).isEmpty(),
                                 30000);
    }

    void mlflow_missing_gives_one_popup()
    {
        test::ModalBoxDriver boxes;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("no-mlflow");
        auto tab = open_tab(QStringLiteral("mlflow"), node);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, 60000);
        const auto box = boxes.last();
        QVERIFY(box.text.contains(ExtSvcTab::CONNECT_ERROR));
        QVERIFY((box.text + box.detailed_text).contains(QStringLiteral("MLflow is not installed on this Cloud Worker")));
        QTest::qWait(200);
        QCOMPARE(boxes.count(), 1);
        QVERIFY(tab->site_view->is_busy());
        tab->delete_();
    }

    void mlflow_starts_with_its_settings_in_args_and_environment()
    {
        test::ModalBoxDriver boxes;
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("mlflow.json"));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray(FAKE_MLFLOW_DIR) + ':' + path);
        qputenv("FAKE_MLFLOW_RECORD", record.toUtf8());
        velmoratest::WorkerFixture worker;
        const bool started = worker.start();
        qputenv("PATH", path);
        QVERIFY2(started, qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("with-mlflow");
        // The arguments the tab would add from the settings, as the task hands them on.
        const auto svc = tunnels->get_or_start_known_service(
            QStringLiteral("mlflow"), node, false, true,
            {QStringLiteral("--backend-store-uri"), QStringLiteral("postgresql://u:secret@h/db"),
             QStringLiteral("--default-artifact-root"), QStringLiteral("/srv/a"),
             QStringLiteral("--artifacts-destination"), QStringLiteral("/srv/a")});
        QVERIFY(svc.local_port);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 30000);
        QFile f(record);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject got = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(got.value(QStringLiteral("backend_store_uri")).toString(), QStringLiteral("postgresql://u:secret@h/db"));
        const QStringList args = got.value(QStringLiteral("args")).toVariant().toStringList();
        QVERIFY(!args.join(' ').contains(QStringLiteral("secret")));
        QVERIFY(args.join(' ').endsWith(QStringLiteral("--default-artifact-root /srv/a --artifacts-destination /srv/a")));

        // The tab finds the running service and shows its page through the tunnel.
        auto tab = open_tab(QStringLiteral("mlflow"), node);
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->title() == QStringLiteral("MLflow"), 60000);
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(tab->site_view->web_view->url().port(), *svc.local_port);
        tab->delete_();
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    void cleanupTestCase()
    {
        tunnels->disconnect_all_tcp_tunnels();
        win.reset();
    }
};

int main(int argc, char **argv)
{
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstExtSvcWorker t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_ext_svc_worker.moc"
