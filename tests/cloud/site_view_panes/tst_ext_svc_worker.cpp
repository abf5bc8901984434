// The external-service tab against the real local Cloud Worker: Debian's notebook server
// through a loopback tunnel, and MLflow missing or played by a small script on the worker's PATH.
#include "core/base/core_def.h"
#include "app/job_coordination/thread_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "cloud/site_view/web_page_widget.h"
#include "cloud/site_view_panes/ext_svc_tab.h"
#include "core/base/log_manager.h"
#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QDeadlineTimer>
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
    // Reads the argument list the kernel keeps for each process, so a check sees what a server was
    // really started with, not what the application meant to pass.
    QStringList out;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A directory without a readable cmdline, or a process that ended after the listing, is
        // skipped rather than treated as an error.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromUtf8(f.readAll().replace('\0', ' '));
        if (line.contains(text))
            out << line;
    }
    return out;
}

// True when something listens on the loopback port. A closed port is refused and gives false, so
// the same helper proves a tunnel open and, later, gone.
bool accepts(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(velmora_test::wait_ms());
}

} // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first and cleanupTestCase
// last. The window and the tunnel manager are shared by all tests, so a test that checks the
// number of open tunnels relies on earlier ones having disconnected theirs. Tests after the first
// give their node its own instance_id, the key by which tunnels are dropped.
class TstExtSvcWorker : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // Borrowed: the runtime snapshot's shared pointer owns the manager. Set once in initTestCase
    // and valid as long as the snapshot holds that manager.
    velmoracore::TCPTunnelManager *tunnels = nullptr;

    // Returns as soon as the tab has been told to open, so callers must wait for a token, a title
    // or a popup before they check anything. The tab becomes the current page first, so its
    // widgets are really on screen. Callers end it with delete_().
    std::shared_ptr<ExtSvcTab> open_tab(const QString &svc, const velmoracore::CloudNodePtr &node)
    {
        auto tab = make_tab<ExtSvcTab>(svc, node, 30, node->name + QStringLiteral(" ") + svc);
        win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        tab->open();
        return tab;
    }

    // A worker whose MLflow is the recording stand-in, which writes what it was started with to
    // `record`.
    static bool start_with_fake_mlflow(velmoratest::WorkerFixture &worker, const QString &record)
    {
        // The worker inherits this process's environment, so the changed PATH must be in place
        // before start(). The script's directory goes in front, so it is found before an installed
        // MLflow.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray(FAKE_MLFLOW_DIR) + ':' + path);
        qputenv("FAKE_MLFLOW_RECORD", record.toUtf8());
        const bool started = worker.start();
        // Restored whether or not the start succeeded, so that a worker started by a later test
        // does not find the script.
        qputenv("PATH", path);
        return started;
    }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        win->resize(1000, 700);
        // The window must be shown: a widget counts as visible only when its parents are, and a
        // later test checks that a label in a tab is visible.
        win->show();
        // A manager that already exists is kept, so the tabs and the tests look at the same list
        // of tunnels.
        if (!runtime_snapshot_glbl().tcp_tunnel_manager)
            runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
        tunnels = runtime_snapshot_glbl().tcp_tunnel_manager.get();
    }

    void the_notebook_opens_through_a_tunnel_that_outlives_the_tab()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        test::ModalBoxDriver boxes;
        // Capturing begins before the worker starts, so the later check for the token covers the
        // log of the whole start.
        velmoracore::LogCapture log;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->name = QStringLiteral("local");
        auto tab = open_tab(QStringLiteral("jupyter_lab"), node);
        // The wait ends on success or on an error popup. A failure is then reported at once with
        // the popup's own text instead of as a bare timeout.
        QTRY_VERIFY_WITH_TIMEOUT(tab->url_auth_token.has_value() || boxes.count() > 0, velmora_test::wait_ms());
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));
        // The token is known before the page has finished loading, so the address is read only
        // once the view is no longer busy.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->site_view->is_busy(), velmora_test::wait_ms());
        const QUrl shown = tab->site_view->web_view->url();
        QCOMPARE(shown.host(), QStringLiteral("127.0.0.1"));
        QVERIFY2(shown.path().startsWith(QLatin1String("/tree")), qPrintable(shown.toString()));
        // The server accepted the token: its home page, not its login page.
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->title().contains(QStringLiteral("Home")), velmora_test::wait_ms());
        const QString token = *tab->url_auth_token;
        QVERIFY(!token.isEmpty());

        const auto open = tunnels->tunnels();
        QCOMPARE(open.size(), 1);
        const int local_port = open.first().local_port;
        // The page is loaded from the tunnel's local end, which shows that the view does not reach
        // the server by some other way.
        QCOMPARE(shown.port(), local_port);
        // The server listens on its socket, no port of this machine.
        QCOMPARE(open.first().remote_port, 0);
        // The socket path under this configuration directory identifies the server, so a notebook
        // the developer runs elsewhere is not counted.
        const QStringList servers = command_lines_with(
            QStringLiteral("--sock=") + QDir(velmoracore::CoreDef::CONFIG_DIR()).filePath(QStringLiteral("worker_services/jupyter/runtime/notebook.sock")));
        QCOMPARE(servers.size(), 1);
        // Command lines can normally be read by other users of the machine, so the token must not
        // appear there, nor in the log.
        QVERIFY(!servers.first().contains(token));
        QCOMPARE(log.count(token), 0);

        // A second tab of the same worker reuses the one server and tunnel.
        auto again = open_tab(QStringLiteral("jupyter_lab"), node);
        QTRY_VERIFY_WITH_TIMEOUT(again->url_auth_token.has_value(), velmora_test::wait_ms());
        // Still one tunnel and the same token: the second tab did not start a server of its own.
        QCOMPARE(tunnels->tunnels().size(), 1);
        QCOMPARE(*again->url_auth_token, token);

        // Closing the tabs leaves the tunnel; the worker's stop closes it.
        tab->delete_();
        again->delete_();
        // Both tabs are gone here, yet the port still accepts, so the tunnel's life is not tied to
        // a tab.
        QVERIFY(accepts(local_port));
        // Dropping by instance id closes the one tunnel both tabs shared, hence 1. The local port
        // stops accepting while the worker is still running.
        QCOMPARE(tunnels->disconnect_all_tcp_tunnels(node->instance_id), 1);
        QVERIFY(!accepts(local_port));
        worker.stop();
        QTRY_VERIFY_WITH_TIMEOUT(command_lines_with(QStringLiteral("--port=%1").arg(open.first().remote_port)).isEmpty(),
                                 velmora_test::wait_ms());
    }

    void a_notebook_under_spaces_and_accents_opens_through_the_real_server()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        test::ModalBoxDriver boxes;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("spaced-paths");
        // The address checked below holds the notebook's path relative to the home directory, so
        // the node needs a home. The fixture's is used when the worker reported none.
        if (node->home_path.isEmpty())
            node->home_path = worker.home();
        const QString folder = QDir(worker.home()).filePath(QStringLiteral("my data"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/caf\u00e9 x.ipynb");
        QFile nb(path);
        QVERIFY(nb.open(QIODevice::WriteOnly));
        // The smallest valid notebook: no cells, but with the format numbers the server needs to
        // open it.
        nb.write(R"({"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
        nb.close();

        const std::optional<QString> suffix = velmoracore::notebook_url_suffix(*node, path);
        QVERIFY(suffix);
        // Built by hand instead of through open_tab, because the notebook's address suffix has to
        // be passed to the tab.
        auto tab = make_tab<ExtSvcTab>(QStringLiteral("jupyter_lab"), node, 31, QStringLiteral("nb"), *suffix);
        win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
        win->tab_holder->setCurrentWidget(tab->tab_widget);
        tab->open();
        QTRY_VERIFY_WITH_TIMEOUT(tab->url_auth_token.has_value() || boxes.count() > 0, velmora_test::wait_ms());
        QVERIFY2(boxes.count() == 0, qPrintable(boxes.last().text + QStringLiteral(" | ") + boxes.last().detailed_text));
        // The server found the notebook: its page is titled by the notebook's name, not "404".
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->title().contains(QStringLiteral("caf\u00e9 x")), velmora_test::wait_ms());
        const QUrl shown = tab->site_view->web_view->url();
        // QUrl::path() returns the decoded path, so the space and the accent must come back as
        // plain characters.
        QCOMPARE(shown.path(), QStringLiteral("/notebooks/my data/caf\u00e9 x.ipynb"));
        // "%25" is an encoded percent sign and betrays double encoding: a space encoded once is
        // "%20", encoded twice "%2520".
        QVERIFY2(!shown.toString(QUrl::FullyEncoded).contains(QStringLiteral("%25")), qPrintable(shown.toString()));
        tab->delete_();
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    void a_worker_elsewhere_serves_the_notebook_through_its_own_connection()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        // The worker is addressed at 127.0.0.2 while its services bind 127.0.0.1, as a remote
        // worker's services are bound to its own loopback.
        velmoratest::WorkerFixtureOptions opts;
        opts.address = QStringLiteral("127.0.0.2");
        velmoratest::WorkerFixture worker(opts);
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("elsewhere");
        // Asks the manager directly, without a tab, so the test gets the port and token and can
        // speak raw HTTP.
        const auto svc = tunnels->get_or_start_known_service(QStringLiteral("jupyter_lab"), node, false, true, {});
        QVERIFY(svc.local_port);
        const QString token = svc.options.value(QStringLiteral("token")).toString();
        QVERIFY(!token.isEmpty());
        const auto open = tunnels->tunnels();
        QCOMPARE(open.size(), 1);
        // The service is not reachable at the worker's address: only its connection carries it.
        QTcpSocket direct;
        direct.connectToHost(QStringLiteral("127.0.0.2"), quint16(open.first().remote_port));
        QVERIFY(!direct.waitForConnected(2000));

        // The notebook's home page through the tunnel.
        const auto get = [](const QString &host, int port, const QByteArray &head) {
            // Sends one raw request and returns everything received. A failed connection gives "no
            // connection", which fails the callers' checks on the status line with a readable
            // text.
            QTcpSocket s;
            s.connectToHost(host, quint16(port));
            if (!s.waitForConnected(velmora_test::wait_ms()))
                return QByteArray("no connection");
            s.write(head);
            QByteArray got;
            QDeadlineTimer deadline(velmora_test::wait_ms());
            // Reading stops when the peer closes, at the deadline, or after 500 ms of silence once
            // the answer looks complete: a closing html tag, or a 4xx status with its headers
            // finished. The last case is needed for refusals, which may have no page and may leave
            // the connection open.
            while (!deadline.hasExpired() && s.state() == QAbstractSocket::ConnectedState) {
                if (s.waitForReadyRead(500))
                    got += s.readAll();
                else if (got.contains("</html>") || (got.startsWith("HTTP/1.1 4") && got.contains("\r\n\r\n")))
                    break;
            }
            return got + s.readAll();
        };
        const QByteArray page = get(QStringLiteral("127.0.0.1"), *svc.local_port,
                                    "GET /tree?token=" + token.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n");
        QVERIFY2(page.startsWith("HTTP/1.1 200"), page.left(300).constData());
        QVERIFY(page.contains("<title>Home"));

        // The worker's service road refuses a connection without the worker's token, or with
        // another one, and names no service it does not run.
        const QByteArray road = "GET /vmr-service/jupyter_lab HTTP/1.1\r\nHost: 127.0.0.2\r\n"
                                "Upgrade: velmora-service\r\nConnection: Upgrade\r\n";
        // The shared request text lacks the blank line that ends the headers, so each case can add
        // its own. Here only that line is added, which sends no token at all.
        QVERIFY(get(node->dns_address, node->port, road + "\r\n").startsWith("HTTP/1.1 401"));
        // This is the notebook's token, valid for the service but not for the worker, so it must
        // be refused like a missing one.
        QVERIFY(get(node->dns_address, node->port, road + "Authorization: Bearer " + token.toUtf8() + "\r\n\r\n")
                    .startsWith("HTTP/1.1 401"));
        const QByteArray other = "GET /vmr-service/mlflow HTTP/1.1\r\nHost: 127.0.0.2\r\nUpgrade: velmora-service\r\n"
                                 "Connection: Upgrade\r\nAuthorization: Bearer " + node->access_token().toUtf8() + "\r\n\r\n";
        // With the worker's own token the request passes the token check, and the answer changes
        // from 401 to 404 because MLflow is not running here.
        QVERIFY(get(node->dns_address, node->port, other).startsWith("HTTP/1.1 404"));
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    void mlflow_missing_gives_one_popup()
    {
        test::ModalBoxDriver boxes;
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("no-mlflow");
        auto tab = open_tab(QStringLiteral("mlflow"), node);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 1, velmora_test::wait_ms());
        const auto box = boxes.last();
        QVERIFY(box.text.contains(ExtSvcTab::CONNECT_ERROR));
        // The worker's refusal is the box's reason, in its text; no stack trace comes with it.
        QVERIFY2(box.text.contains(QStringLiteral("MLflow is not installed on this Cloud Worker")), qPrintable(box.text));
        QVERIFY2(box.detailed_text.isEmpty(), qPrintable(box.detailed_text));
        // Keeps the event loop running a little longer, so a second popup arriving late would be
        // counted by the next check.
        QTest::qWait(200);
        QCOMPARE(boxes.count(), 1);
        // The tab is left failed with the reason, no longer preparing.
        QVERIFY(!tab->site_view->is_busy());
        QVERIFY(tab->site_view->has_failed());
        QCOMPARE(tab->state(), TabState::ERROR);
        const QString shown = tab->site_view->label_working->text();
        QVERIFY2(shown.contains(QStringLiteral("MLflow is not installed on this Cloud Worker")), qPrintable(shown));
        // The failure reason must replace the loading message, not be added to it.
        QVERIFY(!shown.contains(tab->loading_msg()));
        QVERIFY(tab->site_view->label_working->isVisible());
        tab->delete_();
    }

    void mlflow_starts_with_its_settings_in_args_and_environment()
    {
        test::ModalBoxDriver boxes;
        // Declared before the worker, so it is destroyed after it: the directory exists for as
        // long as the worker may write the record.
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("mlflow.json"));
        velmoratest::WorkerFixture worker;
        QVERIFY2(start_with_fake_mlflow(worker, record), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("with-mlflow");
        // The arguments the tab would add from the settings, as the task hands them on.
        const auto svc = tunnels->get_or_start_known_service(
            QStringLiteral("mlflow"), node, false, true,
            {QStringLiteral("--backend-store-uri"), QStringLiteral("postgresql://u:secret@h/db"),
             QStringLiteral("--default-artifact-root"), QStringLiteral("/srv/a"),
             QStringLiteral("--artifacts-destination"), QStringLiteral("/srv/a")});
        QVERIFY(svc.local_port);
        // The service can be reported as started before the script has written its record, so the
        // file is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), velmora_test::wait_ms());
        QFile f(record);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject got = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(got.value(QStringLiteral("backend_store_uri")).toString(), QStringLiteral("postgresql://u:secret@h/db"));
        const QStringList args = got.value(QStringLiteral("args")).toVariant().toStringList();
        // The database address carries a password. It must reach MLflow through the environment,
        // and the joined arguments are searched so that no part of it slips through.
        QVERIFY(!args.join(' ').contains(QStringLiteral("secret")));
        // Of the six arguments passed in, the database pair has been taken out and the other four
        // end the command line in their original order.
        QVERIFY(args.join(' ').endsWith(QStringLiteral("--default-artifact-root /srv/a --artifacts-destination /srv/a")));

        // The tab finds the running service and shows its page through the tunnel.
        auto tab = open_tab(QStringLiteral("mlflow"), node);
        QTRY_VERIFY_WITH_TIMEOUT(tab->site_view->web_view->title() == QStringLiteral("MLflow"), velmora_test::wait_ms());
        QCOMPARE(boxes.count(), 0);
        // The same local port as the direct request got, so the tab reused the running service and
        // its tunnel.
        QCOMPARE(tab->site_view->web_view->url().port(), *svc.local_port);
        tab->delete_();
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    // A request names what to start: the token, the address and the port stay the worker's.
    // The arguments the application adds from its settings still start the service.
    void start_arguments_beyond_the_applications_refused()
    {
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("mlflow.json"));
        velmoratest::WorkerFixture worker;
        QVERIFY2(start_with_fake_mlflow(worker, record), qPrintable(worker.error()));
        auto node = worker.node();
        node->instance_id = QStringLiteral("guarded-args");
        // One argument carries its value after an equals sign, the other as a separate item, so
        // both spellings are tried.
        const std::pair<QString, QStringList> refused[] = {{QStringLiteral("jupyter_lab"), {QStringLiteral("--NotebookApp.token=")}},
                                                           {QStringLiteral("mlflow"), {QStringLiteral("--host"), QStringLiteral("0.0.0.0")}}};
        for (const auto &[svc, args] : refused) {
            // Stays empty when nothing is thrown, so an argument that was wrongly accepted fails
            // the check on the message.
            QString why;
            try {
                tunnels->get_or_start_known_service(svc, node, false, true, args);
            } catch (const velmoracore::VMRError &e) {
                why = e.message();
            }
            // The message names the argument without its value: "--NotebookApp.token=" is cut to
            // "--NotebookApp.token", while "--host" has no equals sign and stays whole.
            const QString arg = args.first().section(QLatin1Char('='), 0, 0);
            QVERIFY2(why.startsWith(QStringLiteral("The Cloud Worker does not start %1 with the argument \"%2\": it sets the "
                                                   "service's token, address and port itself").arg(svc, arg)),
                     qPrintable(why));
        }
        // A refusal must come before anything is launched: no record from the script, no notebook
        // process and no tunnel.
        QVERIFY(!QFile::exists(record));
        QVERIFY(command_lines_with(QStringLiteral("--NotebookApp.token")).isEmpty());
        QVERIFY(tunnels->tunnels().isEmpty());

        auto &conf = velmoracore::core_conf_glbl();
        conf.mlflow__artifacts_uri = dir.filePath(QStringLiteral("artifacts"));
        const std::optional<QStringList> own = ExtSvcTab::_get_additional_start_args(QStringLiteral("mlflow"), conf);
        // The configuration is global, so it is reset before the next check: a failing QVERIFY
        // leaves the function at once and would skip a later reset.
        conf.mlflow__artifacts_uri = QString();
        QVERIFY(own);
        // The same worker that refused the earlier requests must still accept the application's
        // own arguments.
        const auto svc = tunnels->get_or_start_known_service(QStringLiteral("mlflow"), node, false, true, *own);
        QVERIFY(svc.local_port);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), velmora_test::wait_ms());
        QFile f(record);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList args = QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("args")).toVariant().toStringList();
        // The application's arguments arrive unchanged and last, after those the worker adds
        // itself.
        QVERIFY2(args.join(' ').endsWith(own->join(' ')), qPrintable(args.join(' ')));
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    void cleanupTestCase()
    {
        // Without an id this drops the tunnels of every node, including those of a test that
        // failed and returned before its own disconnect.
        tunnels->disconnect_all_tcp_tunnels();
        win.reset();
    }
};

int main(int argc, char **argv)
{
    // Chromium reads these flags when the web engine starts, so they are set before the
    // application exists. Flags already in the environment are kept. The tests then run without a
    // GPU, and also as root, where Chromium's sandbox refuses to start.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstExtSvcWorker t;
    // The tests run first and their result is handed through end_threads, so the worker threads
    // are ended while the application object still exists.
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_ext_svc_worker.moc"
