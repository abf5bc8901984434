// The embedded web page widget on the offscreen platform against loopback servers: loading,
// navigation, the bearer header rule and downloads.
#include "app/runtime_snapshot/app_state.h"
#include "app/runtime_snapshot/status_bar_iface.h"
#include "appdefs/app_def.h"
#include "app/bounded_text/text_bounds.h"
#include "cloud/site_view/web_page_widget.h"
#include "support/glyph_loads.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "support/scripted_http_server.h"
#include "support/test_waits.h"

#include <QFile>
#include <QLabel>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <QWebEngineHistory>
#include <QWebEngineView>

using namespace velmora;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Gives the body the text/html type so that the browser displays it as a page; the CSV attachment
// in the download test sets its type and headers by hand instead.
ScriptedResponse html(const QByteArray &body)
{
    ScriptedResponse r;
    r.body = body;
    r.content_type = "text/html";
    return r;
}

// A worker whose token the test changes between requests.
class TokenNode : public velmoracore::CloudNode {
public:
    // Read afresh on each call of get_jwt_access_token, so an assignment in a test counts from the
    // next call on, with no need to build the node or the widget again.
    QString token;
    QString get_jwt_access_token() const override { return token; }
};

// Puts the messages of both show calls into one list, in the order they came, each with its
// display time. Clearing leaves the list alone, so a test can still look at a message that was
// shown and cleared since.
class RecordingStatusBar : public StatusBarIface {
public:
    QList<QPair<QString, int>> shown;
    void showMessage(const QString &text, int msecs) override { shown.append({text, msecs}); }
    void showMessage2(const QString &text, int msecs, bool) override { shown.append({text, msecs}); }
    void clearMessage() override {}
    QStatusBar *status_bar() override { return nullptr; }
};

// The latest request for the page itself (late favicon requests of an earlier load are skipped).
std::optional<velmoratest::RecordedRequest> page_request(const ScriptedHttpServer &server)
{
    // Walks one copy of the list from the newest request back. With no request for /m yet the
    // result is empty, which lets the callers poll it as a plain condition before they read a
    // header from it.
    const auto all = server.requests();
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if (it->path == QLatin1String("/m"))
            return *it;
    return std::nullopt;
}

// An HTTPS server with the fixture's self-signed certificate; counts the requests it answered.
class SelfSignedServer : public QObject {
public:
    // Everything runs on signals in the test's own event loop, so the server answers only while a
    // test waits. A request is counted once its head has been read, which needs a finished TLS
    // handshake: a client that turns the certificate down leaves the count at 0.
    SelfSignedServer()
    {
        QFile crt(QStringLiteral(VELMORA_TEST_DATA_DIR "/tls/self_signed.crt"));
        QFile key(QStringLiteral(VELMORA_TEST_DATA_DIR "/tls/self_signed.key"));
        crt.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificate(QSslCertificate(crt.readAll()));
        conf.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
        server.setSslConfiguration(conf);
        // Port 0 lets the system pick a free port; url() reads the chosen one back, so it is of
        // use only after this call.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this]() {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s]() {
                    const QByteArray head = s->readAll();
                    if (!head.contains("\r\n\r\n"))
                        return;
                    ++answered;
                    // Splitting at the line feed leaves the carriage return on each line, and
                    // trimmed() takes it off with the leading space: "Host: localhost:4433\r" is
                    // kept as "localhost:4433".
                    for (const QByteArray &line : head.split('\n'))
                        if (line.toLower().startsWith("host:"))
                            hosts << QString::fromLatin1(line.mid(5).trimmed());
                    const QByteArray body = "<html><head><title>secure</title></head><body>ok</body></html>";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Closes only after the bytes written above have gone out, so the answer is
                    // not cut short.
                    s->disconnectFromHost();
                });
                // The sockets belong to the server object and would otherwise pile up until it is
                // destroyed.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url(const QString &host) const { return QStringLiteral("https://%1:%2/").arg(host).arg(server.serverPort()); }
    int answered_for(const QString &host) const
    {
        // Compares the part before the colon, so "localhost:4433" counts for "localhost" whatever
        // port was picked.
        return int(std::count_if(hosts.begin(), hosts.end(),
                                 [&](const QString &h) { return h.section(QLatin1Char(':'), 0, 0) == host; }));
    }
    QSslServer server;
    int answered = 0;
    // The Host header of each request answered.
    QStringList hosts;
};

// True means only that the widget is no longer busy. A failed load ends the wait as well, so a
// test that needs the page itself has to check its title, address or requests afterwards.
bool wait_loaded(WebPageWidget &w, int msecs = 30000)
{
    return QTest::qWaitFor([&]() { return !w.is_busy(); }, msecs);
}

} // namespace

// The tests share one HTTP server and the tunnel manager in the global snapshot, while each builds
// its own widget and releases it with delete_. Recorded requests carry over from test to test, so
// one that reads them by position clears them first.
class TstWebPageWidget : public QObject {
    Q_OBJECT
    std::unique_ptr<ScriptedHttpServer> server;

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->is_listening());
        server->set_response("GET", QStringLiteral("/a"), html("<html><body><a id=l href='/b'>b</a></body></html>"));
        server->set_response("GET", QStringLiteral("/b"), html("<html><body>b</body></html>"));
        // The bearer test adds and closes its tunnel through this same global object, so it has to
        // exist before that test runs.
        runtime_snapshot_glbl().tcp_tunnel_manager = std::make_shared<velmoracore::TCPTunnelManager>(false);
    }

    void label_shows_until_the_first_load_and_navigation_waits_for_it()
    {
        // The parent is declared before the widget here and in the tests below. Locals are
        // destroyed in reverse order, so the widget leaves its parent first; the other way round
        // the parent would delete a child that lives on the stack.
        QWidget top;
        WebPageWidget w(&top, nullptr, QStringLiteral("Busy here"));
        top.resize(600, 400);
        QVERIFY(w.web_browser_enabled);
        QVERIFY(!w.is_busy()); // not on screen yet
        top.show();
        QVERIFY(w.is_busy());
        QCOMPARE(w.label_working->text(), QStringLiteral("Busy here"));
        // Navigation is refused while the first page loads.
        w.on_reload();
        w.on_back();
        w.display_web_page(server->url_text() + QStringLiteral("/a?token=secret"));
        QVERIFY(wait_loaded(w));
        QVERIFY(w.label_working->isHidden());
        // The label is taken out of the layout, not merely hidden: indexOf gives -1 for a widget
        // the layout does not hold.
        QCOMPARE(w.vbox_layout->indexOf(w.label_working), -1);
        w.display_web_page(server->url_text() + QStringLiteral("/b"));
        QTRY_COMPARE_WITH_TIMEOUT(w.web_view->url().path(), QStringLiteral("/b"), velmora_test::wait_ms());
        // The address and the history are waited for separately because navigation is
        // asynchronous, and on_back needs an entry behind the current page to have any effect.
        QTRY_VERIFY_WITH_TIMEOUT(w.web_view->history()->canGoBack(), velmora_test::wait_ms());
        w.on_back();
        QTRY_COMPARE_WITH_TIMEOUT(w.web_view->url().path(), QStringLiteral("/a"), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(w.web_view->history()->canGoForward(), velmora_test::wait_ms());
        w.on_forward();
        QTRY_COMPARE_WITH_TIMEOUT(w.web_view->url().path(), QStringLiteral("/b"), velmora_test::wait_ms());
        w.delete_();
        // Releasing clears the three web objects but leaves the label, which is still there after
        // the second call too.
        QVERIFY(!w.web_view && !w.page && !w.profile);
        w.delete_(); // a second release does nothing
        QVERIFY(w.label_working);
    }

    void the_query_never_reaches_the_log()
    {
        velmoracore::LogCapture log;
        QWidget top;
        WebPageWidget w(&top);
        top.show();
        w.display_web_page(server->url_text() + QStringLiteral("/a?token=secret"));
        // Looked for straight after the call, with no wait in between, so the line has to be
        // written by display_web_page itself and not by a later load signal.
        QVERIFY(log.contains(QStringLiteral("Opening: ") + server->url_text() + QStringLiteral("/a")));
        // The check above would also pass with the whole address logged, since "/a" is the start
        // of "/a?token=secret". This count is what proves that the query was cut off.
        QCOMPARE(log.count(QStringLiteral("secret")), 0);
        w.delete_();
    }

    void a_failed_load_hides_the_label_too()
    {
        QWidget top;
        WebPageWidget w(&top);
        top.show();
        // A port nothing listens on.
        w.display_web_page(QStringLiteral("http://127.0.0.1:1/nothing"));
        // A failed load has to end the busy state as a good one does; otherwise this wait would
        // run out its 30 seconds and return false.
        QVERIFY(wait_loaded(w));
        w.delete_();
    }

    // A failure's reason may carry a peer's message of any length: the label shows its start,
    // a reason of ours whole.
    void a_failure_shows_a_long_reason_in_part()
    {
        QWidget top;
        top.resize(700, 500);
        WebPageWidget w(&top);
        top.show();
        const QString ours = QStringLiteral("Could not connect.\n\nThe service did not answer through its tunnel (local port 1): "
                                            "the connection was closed without an answer.");
        w.show_failure(ours);
        QCOMPARE(w.label_working->text(), ours);
        // Each round adds a digit and a combining keycap: two code points that make one visible
        // cluster. The 5,000 rounds give 5,000 clusters but 10,000 glyphs, which is why the checks
        // below count the two separately.
        QString peer;
        for (int i = 0; i < 5'000; ++i)
            peer += QString::fromUtf8("1\u20E3");
        // The counter is a running total, so only the difference from this reading belongs to the
        // drawing below.
        const long before = velmora_test::glyph_loads();
        w.show_failure(ours + QLatin1Char(' ') + peer);
        // Each size forces a new layout, and grab() paints it although nobody looks at the window.
        // The limit below covers all three rounds together: laid out whole, the text would load
        // some 30,000 glyphs, and even a single full layout would break it.
        for (const QSize size : {QSize(700, 500), QSize(500, 400), QSize(900, 600)}) {
            top.resize(size);
            QCoreApplication::processEvents();
            top.grab();
        }
        const long loads = velmora_test::glyph_loads() - before;
        // The zero-width spaces that let a wide word break cost no glyph.
        const QString shown = QString(w.label_working->text()).remove(QChar(TextBounds::ZERO_WIDTH_SPACE));
        QVERIFY(shown.startsWith(ours + QLatin1Char(' ') + QString::fromUtf8("1\u20E3")));
        QVERIFY(shown.endsWith(QChar(0x2026)));
        // The one cluster over the limit is the ellipsis that marks the cut. The number printed on
        // a failure is size(), which counts UTF-16 units, two for each keycap.
        QVERIFY2(TextBounds::clusters(shown) <= TextBounds::LINE_CLUSTERS + 1, qPrintable(QString::number(shown.size())));
        // Laid out whole, the keycaps alone load 10,000 glyphs a layout.
        QVERIFY2(loads < 10'000, qPrintable(QString::number(loads)));
        QVERIFY(w.has_failed());
        // An address wider than the window breaks anywhere: the label never widens its window.
        const QString address = QStringLiteral("http://127.0.0.1:1/") + QString(400, QLatin1Char('a'));
        // The address is 19 characters plus 400 letters, one word of 419 with no natural place to
        // break. Unlike the keycaps it is kept whole, as the next check shows once the break marks
        // are removed.
        w.show_failure(ours + QLatin1Char(' ') + address);
        QCOMPARE(QString(w.label_working->text()).remove(QChar(TextBounds::ZERO_WIDTH_SPACE)), ours + QLatin1Char(' ') + address);
        QVERIFY2(w.minimumSizeHint().width() < 700, qPrintable(QString::number(w.minimumSizeHint().width())));
        w.delete_();
    }

    void without_the_web_view_the_label_stays_alone()
    {
        // The switch is shared by every widget and is read while one is built, so it is turned
        // back on right after the constructor; left off, the tests that follow would get no web
        // view.
        WebPageWidget::web_view_switch() = false;
        QWidget top;
        WebPageWidget w(&top, nullptr, QStringLiteral("Waiting"));
        WebPageWidget::web_view_switch() = true;
        top.show();
        QVERIFY(!w.web_browser_enabled);
        QVERIFY(!w.web_view && !w.page && !w.profile);
        // With no view there is no load that could end the busy state, so it lasts through the
        // calls below as well. Waiting for such a widget with wait_loaded would only time out.
        QVERIFY(w.is_busy());
        w.display_web_page(server->url_text() + QStringLiteral("/a")); // ignored with a warning
        w.on_reload();
        QVERIFY(w.is_busy());
        w.delete_();
        w.delete_();
    }

    void the_bearer_header_goes_to_the_displayed_origin_while_its_tunnel_is_open()
    {
        // A second server on another port is another origin. The page at /m takes an image from
        // it, which makes the browser send a request that must not carry the token. What it
        // answers does not matter, only that it is asked.
        ScriptedHttpServer other;
        other.set_fallback(html("<html>font</html>"));
        server->set_response("GET", QStringLiteral("/m"),
                             html("<html><body><img src='" + other.url_text().toUtf8() + "/img.png'></body></html>"));
        auto node = std::make_shared<TokenNode>();
        node->token = QStringLiteral("tok-1");
        auto &tunnels = *runtime_snapshot_glbl().tcp_tunnel_manager;
        // The page server plays the local end of the tunnel: its port is entered as the tunnel's
        // local port, which ties the displayed address to an open tunnel.
        tunnels.add_tunnel({.instance_id = QStringLiteral("i-1"), .service_name = QStringLiteral("mlflow"),
                            .local_port = server->url().port()});
        QWidget top;
        WebPageWidget w(&top, node);
        top.show();
        // Without this, first() below could return a request left by an earlier test.
        server->clear_requests();
        w.display_web_page(server->url_text() + QStringLiteral("/m"), true);
        QVERIFY(w.interceptor);
        QVERIFY(wait_loaded(w));
        // The image may be asked for after the page counts as loaded, and first() on an empty list
        // is not allowed, so the request is waited for before its header is read.
        QTRY_VERIFY_WITH_TIMEOUT(other.request_count() > 0, velmora_test::wait_ms());
        QCOMPARE(server->requests().first().header("Authorization"), QByteArray("Bearer tok-1"));
        QVERIFY(other.requests().first().header("Authorization").isEmpty());
        // The token current at each request.
        node->token = QStringLiteral("tok-2");
        server->clear_requests();
        // Only a reload, with no new display_web_page call: the new token has to be fetched when
        // the request goes out, not kept from the first display.
        w.on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(page_request(*server), velmora_test::wait_ms());
        QCOMPARE(page_request(*server)->header("Authorization"), QByteArray("Bearer tok-2"));
        // A closed tunnel takes no token any more.
        QCOMPARE(tunnels.disconnect_all_tcp_tunnels(QStringLiteral("i-1")), 1);
        server->clear_requests();
        w.on_reload();
        QTRY_VERIFY_WITH_TIMEOUT(page_request(*server), velmora_test::wait_ms());
        QVERIFY(page_request(*server)->header("Authorization").isEmpty());
        w.delete_();
    }

    void the_header_needs_a_worker()
    {
        QWidget top;
        WebPageWidget w(&top);
        top.show();
        server->clear_requests();
        try {
            // The widget was built without a node, so asking for the header throws. The checks
            // after the catch show that the page is still requested, so a caller that catches the
            // error is left with a page that loads.
            w.display_web_page(server->url_text() + QStringLiteral("/a"), true);
            QFAIL("no error");
        } catch (const velmoracore::ValueError &e) {
            QCOMPARE(e.message(), QStringLiteral("To inject auth token a Cloud Worker must be assigned to web page"));
        }
        QVERIFY(!w.interceptor);
        // The page loads all the same, without the header.
        QVERIFY(wait_loaded(w));
        QVERIFY(server->requests().first().header("Authorization").isEmpty());
        w.delete_();
    }

    void downloads_keep_their_own_path_and_report_it()
    {
        ScriptedResponse attachment;
        attachment.body = "a,b\n1,2\n";
        attachment.content_type = "text/csv";
        attachment.headers = {{"Content-Disposition", "attachment; filename=\"data.csv\""}};
        server->set_response("GET", QStringLiteral("/data.csv"), attachment);
        server->set_response("GET", QStringLiteral("/d"),
                             html("<html><body><a id=x href='/data.csv'>x</a></body></html>"));
        RecordingStatusBar bar;
        // The global keeps a bare pointer to this local object, so it is set back to null at the
        // end, before the bar is destroyed.
        runtime_snapshot_glbl().statusbar = &bar;
        QTemporaryDir dir;
        QStringList asked;
        QString answer = dir.filePath(QStringLiteral("saved one.csv"));
        // The lambda holds answer by reference: changing that variable later changes what the next
        // dialog returns, which is how the cancelled case below is made.
        WebPageWidget::save_file_dialog() = [&](QWidget *, const QString &caption, const QString &path,
                                                const QString &filter) {
            asked << caption + QLatin1Char('|') + path + QLatin1Char('|') + filter;
            return answer;
        };
        QWidget top;
        WebPageWidget w(&top);
        top.show();
        QSignalSpy done(w.events, &WebPageWidgetEvents::_on_download_completed);
        w.display_web_page(server->url_text() + QStringLiteral("/d"));
        QVERIFY(wait_loaded(w));
        // The download is started directly on the page, so the link in /d is never clicked.
        w.web_view->page()->download(server->url().resolved(QUrl(QStringLiteral("/data.csv"))));
        QVERIFY(done.wait(velmora_test::wait_ms()));
        QCOMPARE(asked, QStringList{QStringLiteral("Save File|data.csv|*.csv")});
        QCOMPARE(done.first().first().toString(), answer);
        QVERIFY(!w.download_file_path);
        QFile saved(answer);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("a,b\n1,2\n"));
        const QString finished = QStringLiteral("Finished downloading ") + answer;
        // The flag is needed because the loop alone would pass if the message had never been
        // shown. The display time grows with the length of the text, so a long path stays readable
        // for longer.
        bool seen = false;
        for (const auto &[text, msecs] : bar.shown)
            if (text == finished) {
                seen = true;
                QCOMPARE(msecs, int(finished.size() * AppDef::STATUS_DISPLAY_LETTER_PER_MSEC));
            }
        QVERIFY(seen);
        // A file this small may finish before any progress is reported, so no such message is
        // required; one that does come must show the file name alone, not its folder.
        for (const auto &[text, msecs] : bar.shown)
            if (text.startsWith(QLatin1String("Downloading ")))
                QCOMPARE(text, QStringLiteral("Downloading saved one.csv"));

        // A cancelled dialog: no message, no event, no file.
        bar.shown.clear();
        answer.clear();
        w.web_view->page()->download(server->url().resolved(QUrl(QStringLiteral("/data.csv"))));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, velmora_test::wait_ms());
        // Nothing signals that a download did not happen, so a fixed pause gives a wrong message
        // or event the time to turn up.
        QTest::qWait(300);
        QCOMPARE(done.size(), 1);
        QVERIFY(bar.shown.isEmpty());
        // A finished download leaves this optional empty, as checked above, while a cancelled one
        // leaves it holding an empty path.
        QCOMPARE(w.download_file_path, std::optional<QString>(QString()));

        // Two downloads at once: each is reported under its own path.
        int n = 0;
        // Every dialog gets the next number, so the two downloads are saved as copy1.csv and
        // copy2.csv. Had they shared one remembered path, the same name would be reported twice.
        WebPageWidget::save_file_dialog() = [&](QWidget *, const QString &, const QString &, const QString &) {
            return dir.filePath(QStringLiteral("copy%1.csv").arg(++n));
        };
        w.web_view->page()->download(server->url().resolved(QUrl(QStringLiteral("/data.csv"))));
        w.web_view->page()->download(server->url().resolved(QUrl(QStringLiteral("/data.csv"))));
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, velmora_test::wait_ms());
        QStringList paths{done.at(1).first().toString(), done.at(2).first().toString()};
        // The two may finish in either order, so the paths are sorted before they are compared.
        paths.sort();
        QCOMPARE(paths, (QStringList{dir.filePath(QStringLiteral("copy1.csv")), dir.filePath(QStringLiteral("copy2.csv"))}));
        runtime_snapshot_glbl().statusbar = nullptr;
        w.delete_();
    }

    void invalid_certificates_pass_only_with_the_setting_and_only_for_the_displayed_host_data()
    {
        // Qt Test runs the slot of the same name without "_data" once for each row; here the page
        // is expected to load exactly when the setting is on.
        QTest::addColumn<bool>("bypass");
        QTest::addColumn<bool>("loads");
        QTest::newRow("setting off") << false << false;
        QTest::newRow("setting on") << true << true;
    }

    void invalid_certificates_pass_only_with_the_setting_and_only_for_the_displayed_host()
    {
        QFETCH(bool, bypass);
        QFETCH(bool, loads);
        SelfSignedServer tls;
        QVERIFY(tls.server.isListening());
        auto &conf = velmoracore::core_conf_glbl();
        // The widget below is built with this value, and the setting is then flipped before a page
        // is asked for. A widget that read it later would do the opposite of what is expected, in
        // both rows.
        conf.network__bypass_ssl_verification = bypass;
        QWidget top;
        WebPageWidget w(&top);
        // Read once, when the widget is built.
        conf.network__bypass_ssl_verification = !bypass;
        top.show();
        w.display_web_page(tls.url(QStringLiteral("127.0.0.1")));
        QVERIFY(wait_loaded(w));
        // The title can arrive after the load has ended, so it is waited for. In the refused case
        // the count of 0 shows that the browser gave up during the handshake and sent no request.
        if (loads)
            QTRY_COMPARE_WITH_TIMEOUT(w.web_view->title(), QStringLiteral("secure"), velmora_test::wait_ms());
        else
            QCOMPARE(tls.answered, 0);
        w.delete_();

        // With the setting on, another host's certificate error (a frame of the page) stays refused.
        conf.network__bypass_ssl_verification = true;
        // The frame leads to the same server and certificate, but as localhost, while the page is
        // shown from the scripted server. The setting alone would let it through; only the tie to
        // the displayed host keeps it out.
        server->set_response("GET", QStringLiteral("/framed"),
                             html("<html><body><iframe src='" + tls.url(QStringLiteral("localhost")).toUtf8() +
                                  "'></iframe></body></html>"));
        WebPageWidget framed(&top);
        framed.display_web_page(server->url_text() + QStringLiteral("/framed"));
        QVERIFY(wait_loaded(framed));
        // A refused frame gives the test nothing to wait for, so a request gets one second to
        // arrive before none is counted.
        QTest::qWait(1000);
        // Counted by host: the first page's own late requests (its icon) reach the same server.
        QCOMPARE(tls.answered_for(QStringLiteral("localhost")), 0);
        framed.delete_();
        // The configuration is global, so the setting is turned off again for the tests that
        // follow.
        conf.network__bypass_ssl_verification = false;
    }

    void events_disconnect_quietly()
    {
        WebPageWidgetEvents events;
        QObject receiver;
        int calls = 0;
        auto c = events.connect_on_download_completed(&receiver, [&](const QString &) { ++calls; });
        // This event is heard and the one at the end is not, so the total of 1 shows both that the
        // connection worked and that it was removed. In between, a repeated disconnect and one
        // with an empty handle must pass without harm.
        events.on_download_completed(QStringLiteral("/x"));
        events.disconnect_on_download_completed(c);
        events.disconnect_on_download_completed(c);
        events.disconnect_on_download_completed(QMetaObject::Connection());
        events.on_download_completed(QStringLiteral("/x"));
        QCOMPARE(calls, 1);
    }

    void cleanupTestCase()
    {
        // Runs within qExec, while the application object still exists, so the shared objects do
        // not linger until the static ones are destroyed.
        runtime_snapshot_glbl().tcp_tunnel_manager.reset();
        server.reset();
    }
};

// A main of its own, since the browser flags must be in the environment before the web engine
// starts. They are appended to the value already there, which keeps what the runner has set.
int main(int argc, char **argv)
{
    // Chromium in a container: no GPU, and no sandbox as root (the runner sets the latter).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstWebPageWidget t;
    // The tests have finished by the time end_threads gets their result, and what it returns
    // becomes the exit code. The application and the test object are still alive during that call.
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_web_page_widget.moc"
