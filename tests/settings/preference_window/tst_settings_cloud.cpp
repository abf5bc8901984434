// The Cloud tab, the Cloud page, the secure login dialog and the login task against a
// scripted console on loopback (accounts with passwords, the token refresh, the cluster,
// password change and reset codes written to a file the test reads): the address rules,
// the failure texts, the password rule, forgot password, save password, and the account list
// handed to the Cloud Worker manager on Save only.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "settings/preference_jobs/k8s_login_thread.h"
#include "settings/preference_pages/settings_k8s_tab.h"
#include "settings/preference_panels/settings_k8s_login_dialog.h"
#include "settings/preference_panels/settings_node_home_widget.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/url_recorder.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using velmoracore::core_conf_glbl;
using velmoracore::K8sConfig;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedResponse;

namespace {

// The console: accounts by e-mail, refresh and access tokens, the cluster, and password
// change and reset (each code is written to code_file).
class ScriptedConsole {
public:
    // The handler captures this, so a console must keep its address for as long as the server
    // runs; the fixture holds it through a unique_ptr.
    explicit ScriptedConsole(QString code_file) : m_code_file(std::move(code_file))
    {
        http.set_handler([this](const RecordedRequest &r) { return handle(r); });
    }
    // Members die in reverse order, so the mutex and the maps would go before http. Stopping the
    // server first keeps a late request from entering handle() with its state already gone.
    ~ScriptedConsole() { http.stop(); }

    // Adds the account or overwrites its password. The e-mail is the map key exactly as given, so
    // a login has to send the same case and no stray spaces.
    void add_account(const QString &email, const QString &password)
    {
        QMutexLocker lock(&m_mutex);
        m_passwords[email] = password;
    }
    QString password_of(const QString &email)
    {
        QMutexLocker lock(&m_mutex);
        return m_passwords.value(email);
    }
    // Logins fail (500) once a password was changed.
    bool break_logins_after_change = false;
    // Gives each request as method, space and path, for example "POST /api/v1/auth/login", so a
    // test can count how often a route was called.
    QStringList paths() const
    {
        QStringList out;
        for (const auto &r : http.requests())
            out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
        return out;
    }

    // Public because the tests read its address and its request count directly.
    velmoratest::ScriptedHttpServer http;

private:
    static ScriptedResponse answer(int status, const QJsonObject &o)
    {
        return ScriptedResponse::json(status, QJsonDocument(o));
    }
    // Answers one request under the lock from start to end, so add_account() and password_of() see
    // the state either before a request or after it. The routes are tried in turn and an unknown
    // path ends in the 404, so a reply is given in every case.
    std::optional<ScriptedResponse> handle(const RecordedRequest &r)
    {
        QMutexLocker lock(&m_mutex);
        const QJsonObject body = r.json().object();
        const QString email = body.value(QLatin1String("email")).toString();
        const QString bearer = QString::fromUtf8(r.header("Authorization")).mid(7);
        const bool authorised = m_access.contains(bearer);
        if (r.path == QLatin1String("/api/v1/auth/login")) {
            // Tested before the password, so even the correct new password gets the 500. m_changed
            // has to be set as well, which lets the login that comes before the change succeed.
            if (m_changed && break_logins_after_change)
                return answer(500, {{"message", "login service down"}});
            if (!m_passwords.contains(email) || m_passwords[email] != body.value(QLatin1String("password")).toString())
                return answer(401, {{"message", "Wrong e-mail or password"}});
            const QString token = QStringLiteral("rt-%1-%2").arg(email).arg(++m_serial);
            m_refresh.insert(token);
            return answer(200, {{"refresh_token", token}});
        }
        if (r.path == QLatin1String("/api/v1/auth/refresh")) {
            const QString token = body.value(QLatin1String("refresh_token")).toString();
            // Only tokens handed out by a login on this console pass. A made-up one such as
            // "refused-token" gets the 401.
            if (!m_refresh.contains(token))
                return answer(401, {{"message", "refused"}});
            // The access token is derived from the refresh token, so refreshing twice with one
            // token gives the same value, and the set simply keeps it once.
            m_access.insert(QStringLiteral("at-") + token);
            return answer(200, {{"access_token", QStringLiteral("at-") + token}, {"expires_in", 300}});
        }
        if (r.path == QLatin1String("/api/v1/cluster"))
            return authorised ? answer(200, {{"name", "cluster-a"}, {"region_name", "eu-1"}}) : answer(401, {});
        // An empty list is a full answer for an authorised caller, enough for a refresh of a
        // region's workers to finish.
        if (r.path == QLatin1String("/api/v1/workers"))
            return authorised ? answer(200, {{"workers", QJsonArray()}}) : answer(401, {});
        if (r.path == QLatin1String("/api/v1/auth/change_password")) {
            // An access token comes only from a refresh, and a refresh token only from a login, so
            // a client has to log in with the old password before it can change it.
            if (!authorised)
                return answer(401, {});
            if (m_passwords.value(email) != body.value(QLatin1String("old_password")).toString())
                return answer(400, {{"message", "The current password is wrong"}});
            m_passwords[email] = body.value(QLatin1String("new_password")).toString();
            // Set only after the new password is stored; from here on break_logins_after_change
            // takes effect. A reset does not set it.
            m_changed = true;
            return answer(200, {{"message", "Password changed"}});
        }
        if (r.path == QLatin1String("/api/v1/auth/reset_password")) {
            // One route serves both steps. A body without the temp_code key asks for a code; a
            // body with the key, whatever its value, is the reset itself.
            if (!body.contains(QLatin1String("temp_code"))) {
                // Codes share the counter with the refresh tokens: on a new console whose first
                // request asks for a code this is "C0DE-1", and the next login gets token number
                // 2. A second request replaces the earlier code.
                m_code = QStringLiteral("C0DE-%1").arg(++m_serial);
                // f is closed at the end of this block, before the reply leaves the handler, so
                // once the client has its answer the whole code can be read from the file.
                QFile f(m_code_file);
                if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    f.write(m_code.toUtf8());
                return answer(200, {{"message", QStringLiteral("A code was sent to %1").arg(email)}});
            }
            if (body.value(QLatin1String("temp_code")).toString() != m_code)
                return answer(400, {{"message", "The code is wrong"}});
            // Neither the old password nor an access token is asked for here; the code stands in
            // for both.
            m_passwords[email] = body.value(QLatin1String("new_password")).toString();
            return answer(200, {{"message", "Password reset"}});
        }
        return answer(404, {{"message", "no such route"}});
    }

    // Guards the maps, the sets, the code, the counter and m_changed, which the request handler
    // and the test's own calls share.
    QMutex m_mutex;
    QString m_code_file;
    QMap<QString, QString> m_passwords;
    // Filled by logins and never emptied, so an older token of the same account stays usable for
    // the life of the console.
    QSet<QString> m_refresh;
    QSet<QString> m_access;
    QString m_code;
    int m_serial = 0;
    bool m_changed = false;
};

// A file that is missing or cannot be opened reads as an empty string, so a caller that needs
// content has to check for it, as the startsWith test on the reset code does.
QString file_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs f on the login dialog once it is the modal window on top.
void on_login_dialog(std::function<void(SettingsK8sLoginDialog *)> f)
{
    // Call this before the click that opens the dialog, because that click returns only once the
    // dialog is closed. The timer belongs to the application since it has to outlive this
    // function, and whatever f captures by reference must still exist when the dialog appears.
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, f]() {
        // The cast gives null when no modal window is open or when another kind, such as a message
        // box, is on top; the timer then tries again at its next tick.
        if (auto *d = qobject_cast<SettingsK8sLoginDialog *>(QApplication::activeModalWidget())) {
            // Stopped before f runs, because f may click a button that spins the event loop, and a
            // further tick would call f a second time.
            timer->stop();
            timer->deleteLater();
            f(d);
        }
    });
    timer->start(20);
}

// Sets these three fields and leaves the repeated password, the current password and the reset
// code as they were.
void fill(SettingsK8sLoginDialog &d, const QString &host, const QString &email, const QString &password)
{
    d.ui->host_url_line_edit->setText(host);
    d.ui->email_line_edit->setText(email);
    d.ui->password_line_edit->setText(password);
}

} // namespace

// The window is built once and shared by the tests, while the console is replaced before each one.
// The manager and the configuration are process-wide, so tests that store accounts set the list to
// a known state themselves.
class TstSettingsCloud : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    QTemporaryDir tmp;
    std::unique_ptr<ScriptedConsole> console;

    // The path is the same for every console, and a new code truncates the file, so it holds the
    // latest code only.
    QString code_file() const { return tmp.filePath(QStringLiteral("code.txt")); }
    // Shown with show() and not run modally, so the test keeps control, can type and click in
    // sequence, and can read result() and k8s_config afterwards. The caller owns the dialog.
    std::unique_ptr<SettingsK8sLoginDialog> dialog(bool change = false, std::optional<K8sConfig> initial = std::nullopt)
    {
        auto d = std::make_unique<SettingsK8sLoginDialog>(win.get(), initial, QString(), change);
        d->show();
        return d;
    }
    // The click runs the dialog's checks before it returns, so a ModalBoxDriver has to exist
    // before this call whenever a message box can come up.
    static void ok(SettingsK8sLoginDialog &d) { d.ui->button_box->button(QDialogButtonBox::Ok)->click(); }
    // Waits in a running event loop until the login task is over. If the checks refused the input
    // no task was started and this returns at once. A timeout records the failure and leaves only
    // this helper, not the calling test.
    static void wait_done(SettingsK8sLoginDialog &d) { QTRY_VERIFY_WITH_TIMEOUT(!d.k8s_logging_in, velmora_test::wait_ms()); }

private Q_SLOTS:
    void initTestCase()
    {
        win = std::make_unique<test::MainWinFixture>();
        // Has to be set before the singleton is created, since it governs what the constructor
        // starts; otherwise the manager could begin refreshing accounts before there is a console
        // to answer.
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
    }

    // Qt Test calls this before each test function and each data row, so passwords, tokens and
    // request counts start fresh every time.
    void init()
    {
        // The new console is built before the assignment destroys the old one, so for a moment
        // both servers exist.
        console = std::make_unique<ScriptedConsole>(code_file());
        console->add_account(QStringLiteral("ann@example.com"), QStringLiteral("Secret123"));
        // The console's address is new each time, so the setting has to follow it. The Cloud page
        // offers this value as the address of a new login.
        core_conf_glbl().k8s__console_url = console->http.url_text();
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // "" when refused
        QTest::newRow("localhost with port") << "localhost:8080" << "http://localhost:8080";
        QTest::newRow("loopback address") << "127.0.0.1" << "http://127.0.0.1";
        QTest::newRow("other loopback with path") << "127.1.2.3:9/api" << "http://127.1.2.3:9/api";
        QTest::newRow("IPv6 loopback") << "[::1]:8443" << "http://[::1]:8443";
        // This row and the next guard against matching by prefix: "localfoo" is not localhost and
        // "httpbin" has no scheme, so both are remote hosts and get https.
        QTest::newRow("starts with local") << "localfoo.example" << "https://localfoo.example";
        QTest::newRow("starts with http") << "httpbin.example" << "https://httpbin.example";
        QTest::newRow("remote") << "console.example.com" << "https://console.example.com";
        // An address that already has an accepted scheme comes back as typed, including its
        // trailing slash.
        QTest::newRow("https kept") << "https://console.example.com/x/" << "https://console.example.com/x/";
        QTest::newRow("http loopback kept") << "http://127.0.0.1:5000" << "http://127.0.0.1:5000";
        // Plain http is accepted for loopback only. The next row shows that the host is compared
        // as a whole here too.
        QTest::newRow("http remote refused") << "http://console.example.com" << "";
        QTest::newRow("http to localfoo refused") << "http://localfoo.example" << "";
    }
    void addresses()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QString why;
        const auto got = K8sLoginThread::normalise_host_url(typed, &why);
        // A refusal comes back as an empty optional, which value_or turns into the empty string
        // used in the table.
        QCOMPARE(got.value_or(QString()), sent);
        QCOMPARE(why.isEmpty(), !sent.isEmpty());
    }

    void unknown_task_is_refused()
    {
        // The constructor itself has to throw, so no thread with an unknown task ever exists to be
        // started.
        try {
            K8sLoginThread t(win.get(), QStringLiteral("LOGOUT"), QStringLiteral("h"), QStringLiteral("e@x.y"));
            QFAIL("built");
        } catch (const velmoracore::AssertionError &e) {
            QCOMPARE(e.message(), QStringLiteral("Unknown task"));
        }
    }

    void password_rule_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("problem");
        // Seven characters with upper case, lower case and a digit, so only the length rule is
        // broken. The next three rows have eight characters and each lack one class.
        QTest::newRow("seven") << "Abcdef1" << "Password must be at least 8 characters long";
        QTest::newRow("no lowercase") << "ABCDEFG1" << "Password must have at least one lowercase character";
        QTest::newRow("no uppercase") << "abcdefg1" << "Password must have at least one uppercase character";
        QTest::newRow("no digit") << "Abcdefgh" << "Password must have at least one number character";
        // Nine characters with accented letters in both cases and a digit. Only a to z and A to Z
        // satisfy the letter rules, and with both missing the lowercase message is the one
        // reported.
        QTest::newRow("accented letters only") << QString::fromUtf8("ÀÉÎÕÜàéî1") << "Password must have at least one lowercase character";
        QTest::newRow("good") << "Abcdefg1" << "";
    }
    void password_rule()
    {
        QFETCH(QString, password);
        QFETCH(QString, problem);
        // An acceptable password gives an empty optional, compared here as the empty problem text.
        QCOMPARE(SettingsK8sLoginDialog::_complex_password(password).value_or(QString()), problem);
    }

    // What the dialog refuses before sending anything, with its exact titles and texts.
    void refusals_data()
    {
        QTest::addColumn<bool>("change");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("again");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("boxes"); // "title|text"
        // Two boxes in a row: the e-mail check reports the missing @, then the address counts as
        // not entered and the general login message follows.
        QTest::newRow("login, bad e-mail") << false << "h" << "annexample.com" << "x" << "" << ""
                                           << QStringList{"|Please enter a valid email address", "Login error|Please enter all of the information to login"};
        // Titles are compared exactly: this one is "Login error", while the plain http refusal in
        // the next row is "Login Error".
        QTest::newRow("login, no address") << false << "" << "ann@example.com" << "x" << "" << ""
                                           << QStringList{"Login error|Please enter all of the information to login"};
        QTest::newRow("login, plain http remote") << false << "http://console.example.com" << "ann@example.com" << "Secret123" << "" << ""
                                                  << QStringList{"Login Error|" + K8sLoginThread::PLAIN_HTTP_TEXT};
        // The e-mail is bad as well, yet only the address is reported, so in change mode the
        // address is checked first and ends the run.
        QTest::newRow("change, no address") << true << "" << "bad" << "Abcdefg1" << "Abcdefg1" << "x"
                                            << QStringList{"Login Error|Please enter service address"};
        // "a@b" has an @ but no dot in its domain and is still refused. As with a login, the
        // e-mail box is followed by a second one, here with the change mode's own text.
        QTest::newRow("change, bad e-mail") << true << "h" << "a@b" << "Abcdefg1" << "Abcdefg1" << "x"
                                            << QStringList{"|Please enter a valid email address", "Login Error|Please enter email"};
        // Both the password rule and the missing current password would apply; a single box shows
        // that the rule comes first.
        QTest::newRow("change, rule before current") << true << "h" << "ann@example.com" << "short" << "short" << ""
                                                     << QStringList{"Password Error|Password must be at least 8 characters long"};
        // The two new passwords differ only in their first letter's case, so the comparison has to
        // be case-sensitive.
        QTest::newRow("change, case differs") << true << "h" << "ann@example.com" << "Abcdefg1" << "abcdefg1" << "x"
                                              << QStringList{"Password Error|Your new passwords are not the same"};
        QTest::newRow("change, no current") << true << "h" << "ann@example.com" << "Abcdefg1" << "Abcdefg1" << ""
                                            << QStringList{"Login Error|Please enter your current password"};
    }
    void refusals()
    {
        QFETCH(bool, change);
        QFETCH(QString, host);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, again);
        QFETCH(QString, current);
        QFETCH(QStringList, boxes);
        auto d = dialog(change);
        fill(*d, host, email, password);
        d->ui->password_again_line_edit->setText(again);
        d->ui->password_current_line_edit->setText(current);
        // Created before OK is pressed, because each message box blocks the click until something
        // closes it.
        test::ModalBoxDriver driver;
        ok(*d);
        QStringList got;
        // Builds "title|text" for each box, for example "Login Error|Please enter email". A
        // missing title and the default "Error" both become empty, so the table does not depend on
        // which of them a box reports.
        for (const auto &b : driver.records())
            got << (b.title == QLatin1String("Error") || b.title.isEmpty() ? QString() : b.title) + QLatin1Char('|') + b.text;
        // The e-mail box has the default title; compare its text only.
        for (QString &g : got)
            if (g.endsWith(QLatin1String("Please enter a valid email address")))
                g = QStringLiteral("|Please enter a valid email address");
        QCOMPARE(got, boxes);
        // A refusal has to leave the dialog open and idle with no account record, ready for a
        // corrected entry.
        QVERIFY(!d->k8s_logging_in && !d->k8s_config && d->isVisible());
        QCOMPARE(console->http.request_count(), 0);
    }

    // A login: the e-mail normalised, the account record complete, the password kept only when asked.
    void login_data()
    {
        QTest::addColumn<bool>("save_password");
        QTest::newRow("save password") << true;
        QTest::newRow("no password kept") << false;
    }
    void login()
    {
        QFETCH(bool, save_password);
        auto d = dialog();
        fill(*d, console->http.url_text(), QStringLiteral("  Ann@Example.COM "), QStringLiteral("Secret123"));
        d->ui->save_password_checkbox->setChecked(save_password);
        test::ModalBoxDriver driver;
        ok(*d);
        ok(*d); // ignored while the first runs
        wait_done(*d);
        QCOMPARE(driver.count(), 0);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QVERIFY(d->k8s_config);
        QCOMPARE(d->k8s_config->email, QStringLiteral("ann@example.com"));
        QCOMPARE(d->k8s_config->host_url, console->http.url_text());
        // Only the prefix is compared, since the number at the end comes from the console's
        // counter.
        QVERIFY(d->k8s_config->refresh_token().startsWith(QLatin1String("rt-ann@example.com-")));
        QCOMPARE(d->k8s_config->cluster_name, QStringLiteral("cluster-a"));
        QCOMPARE(d->k8s_config->region_name, QStringLiteral("eu-1"));
        QCOMPARE(d->k8s_config->password(), save_password ? QStringLiteral("Secret123") : QString());
        // Both clicks on OK together must have produced a single login request.
        QCOMPARE(console->paths().count(QStringLiteral("POST /api/v1/auth/login")), 1);
    }

    void failed_login_keeps_the_dialog_open()
    {
        auto d = dialog();
        fill(*d, console->http.url_text(), QStringLiteral("ann@example.com"), QStringLiteral("Wrong123"));
        test::ModalBoxDriver driver;
        ok(*d);
        wait_done(*d);
        // Polled, because the box may come up only after the logging-in flag has been cleared.
        QTRY_COMPARE(driver.count(), 1);
        QVERIFY2(driver.last().text.contains(K8sLoginThread::LOGIN_FAILED_TEXT), qPrintable(driver.last().text));
        // The details shown to the user may describe the failure but must not repeat the password
        // that was typed.
        QVERIFY(!driver.last().detailed_text.contains(QStringLiteral("Wrong123")));
        QVERIFY(d->isVisible() && !d->k8s_config);
        // The typed password stays in its field, so a small mistake can be corrected without
        // entering it again.
        QCOMPARE(d->ui->password_line_edit->text(), QStringLiteral("Wrong123"));
        // OK works again at once.
        d->ui->password_line_edit->setText(QStringLiteral("Secret123"));
        ok(*d);
        wait_done(*d);
        QCOMPARE(d->result(), int(QDialog::Accepted));
    }

    void change_password_then_log_in()
    {
        for (const bool login_breaks : {false, true}) {
            // Without this the second run would meet a console whose password is already
            // "Newer4567", and typing "Secret123" as the current one would fail.
            init(); // a console of its own for each run
            console->break_logins_after_change = login_breaks;
            K8sConfig initial;
            initial.host_url = console->http.url_text();
            initial.email = QStringLiteral("ann@example.com");
            auto d = dialog(true, initial);
            QCOMPARE(d->windowTitle(), QStringLiteral("Change Password"));
            // isVisibleTo asks whether the widget would show within the dialog, so the answer does
            // not depend on the state of the dialog's own window.
            QVERIFY(d->ui->password_current_line_edit->isVisibleTo(d.get()) && !d->ui->forgot_password_button->isVisibleTo(d.get()));
            d->ui->password_current_line_edit->setText(QStringLiteral("Secret123"));
            d->ui->password_line_edit->setText(QStringLiteral("Newer4567"));
            d->ui->password_again_line_edit->setText(QStringLiteral("Newer4567"));
            test::ModalBoxDriver driver;
            ok(*d);
            wait_done(*d);
            // Holds in both runs: the change is complete on the server even when the login after
            // it fails.
            QCOMPARE(console->password_of(QStringLiteral("ann@example.com")), QStringLiteral("Newer4567"));
            if (!login_breaks) {
                QCOMPARE(d->result(), int(QDialog::Accepted));
                QCOMPARE(d->k8s_config->cluster_name, QStringLiteral("cluster-a"));
                QCOMPARE(driver.count(), 0);
            } else {
                QTRY_COMPARE(driver.count(), 1);
                // The message has to say that the password did change; a plain login failure would
                // lead the user to go on trying the old one.
                QVERIFY2(driver.last().text.contains(K8sLoginThread::CHANGED_BUT_LOGIN_FAILED_TEXT), qPrintable(driver.last().text));
                QVERIFY(d->isVisible() && !d->k8s_config);
            }
        }
    }

    // Forgot password: checked first, reset mode only after the code was sent, then the code.
    void forgot_password()
    {
        {
            // No address: told, still in login mode, nothing sent.
            auto d = dialog();
            fill(*d, QString(), QStringLiteral("ann@example.com"), QString());
            test::ModalBoxDriver driver;
            d->ui->forgot_password_button->click();
            QCOMPARE(driver.count(), 1);
            QCOMPARE(driver.last().text, QStringLiteral("Please enter service address"));
            QVERIFY(!d->password_reset_code_sent && d->windowTitle() == QLatin1String("Secure Login"));
            // A bad e-mail: its own box only, no question.
            fill(*d, console->http.url_text(), QStringLiteral("ann"), QString());
            d->ui->forgot_password_button->click();
            // The driver's count runs on from the box above, so 2 means that the bad e-mail raised
            // exactly one more.
            QCOMPARE(driver.count(), 2);
            QCOMPARE(driver.last().text, QStringLiteral("Please enter a valid email address"));
            QCOMPARE(console->http.request_count(), 0);
        }
        {
            // An unreachable service: the failure is reported, the dialog stays in login mode.
            auto d = dialog();
            fill(*d, QStringLiteral("http://127.0.0.1:9"), QStringLiteral("ann@example.com"), QString());
            // Yes answers the question of whether to send the code. The second box counted below
            // is then the report of the failure.
            test::ModalBoxDriver driver({test::ModalAction::press(QMessageBox::Yes)});
            d->ui->forgot_password_button->click();
            wait_done(*d);
            QTRY_COMPARE(driver.count(), 2);
            QVERIFY(!d->password_reset_code_sent && d->ui->forgot_password_button->isVisibleTo(d.get()));
        }
        auto d = dialog();
        fill(*d, console->http.url_text(), QStringLiteral("ann@example.com"), QString());
        // The script covers the two questions in turn: No for the first click, Enter for the
        // second. Enter presses the default button, and since the code is sent afterwards that
        // default has to be Yes.
        test::ModalBoxDriver driver({test::ModalAction::press(QMessageBox::No), test::ModalAction::enter()});
        d->ui->forgot_password_button->click();
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().title, QStringLiteral("Forgot password"));
        QCOMPARE(driver.last().text, QStringLiteral("We will send a password reset code to your email ann@example.com\n\nWould you like to continue?"));
        QVERIFY(!d->password_reset_code_sent && console->http.request_count() == 0);
        d->ui->forgot_password_button->click();
        wait_done(*d);
        // Three boxes in all: the question declined, the question accepted, and the notice that
        // the code was sent.
        QTRY_COMPARE(driver.count(), 3);
        QCOMPARE(driver.last().title, QStringLiteral("Password reset"));
        QCOMPARE(driver.last().text, QStringLiteral("Your password reset code has been sent"));
        // The details carry the server's own message, while the main text is the dialog's.
        QCOMPARE(driver.last().detailed_text, QStringLiteral("A code was sent to ann@example.com"));
        QVERIFY(d->password_reset_code_sent && d->isVisible());
        QCOMPARE(d->windowTitle(), QStringLiteral("Reset Password"));
        QVERIFY(d->ui->password_reset_line_edit->isVisibleTo(d.get()) && !d->ui->forgot_password_button->isVisibleTo(d.get()));
        // An empty code is refused under its own title; then the code from the e-mail.
        d->ui->password_line_edit->setText(QStringLiteral("Reset9999"));
        d->ui->password_again_line_edit->setText(QStringLiteral("Reset9999"));
        ok(*d);
        // The comparison is exact, so the two spaces in this title count.
        QCOMPARE(driver.last().title, QStringLiteral("Login  Error"));
        QCOMPARE(driver.last().text, QStringLiteral("Please enter reset email code"));
        // Read after the notice has been seen, so the console has already written and closed the
        // file.
        const QString code = file_text(code_file());
        QVERIFY(code.startsWith(QLatin1String("C0DE-")));
        d->ui->password_reset_line_edit->setText(code);
        ok(*d);
        wait_done(*d);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(console->password_of(QStringLiteral("ann@example.com")), QStringLiteral("Reset9999"));
        // The cluster name comes from an authorised request, so a filled record shows that the
        // dialog went on from the reset to a login with the new password.
        QCOMPARE(d->k8s_config->cluster_name, QStringLiteral("cluster-a"));
    }

    // The Cloud page: add, a repeated login replacing its entry, edit with a new token, delete;
    // Save hands the list to the manager once; Cancel (no save) changes nothing.
    void cloud_page_accounts()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        // The manager is a singleton that outlives each test, so the list is emptied before the
        // page is built from it.
        fleet.set_k8s_config_list({});
        {
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            auto *page = tab.k8s_conf_widget;
            QCOMPARE(page->ui->k8s_group_header->text(), QStringLiteral("Already have an account?"));
            QVERIFY(!page->ui->k8s_cluster_list_widget->isVisibleTo(page) && page->ui->k8s_add_new_button->isVisibleTo(page));
            // The hosted service's address is the default of a new login.
            QString preset;
            // Set up before the click on Add, which does not return until the dialog has closed;
            // that is why the checks can follow the click directly.
            on_login_dialog([&](SettingsK8sLoginDialog *d) {
                preset = d->ui->host_url_line_edit->text();
                d->ui->email_line_edit->setText(QStringLiteral("ann@example.com"));
                d->ui->password_line_edit->setText(QStringLiteral("Secret123"));
                d->ui->button_box->button(QDialogButtonBox::Ok)->click();
            });
            page->ui->k8s_add_new_button->click();
            QCOMPARE(preset, console->http.url_text());
            QCOMPARE(page->ks8_config_list.size(), 1);
            QCOMPARE(page->ui->k8s_cluster_list_widget->item(0)->text(), QStringLiteral("cluster-a (eu-1) - ann@example.com"));
            QCOMPARE(page->ui->k8s_group_header->text(), QStringLiteral("Velmora AI Cloud Services"));
            // The new entry can be edited without being selected by hand, which the edit step
            // further down relies on.
            QVERIFY(page->ui->k8s_edit_button->isEnabled());
            // Logging in again to the same account replaces its entry.
            on_login_dialog([&](SettingsK8sLoginDialog *d) {
                d->ui->email_line_edit->setText(QStringLiteral("ann@example.com"));
                d->ui->password_line_edit->setText(QStringLiteral("Secret123"));
                d->ui->button_box->button(QDialogButtonBox::Ok)->click();
            });
            page->ui->k8s_add_new_button->click();
            QCOMPARE(page->ks8_config_list.size(), 1);
            // Not saved: the manager still has none (this is what Cancel leaves).
            QVERIFY(fleet.get_k8s_config_list().isEmpty());
            tab.on_save();
            QCOMPARE(fleet.get_k8s_config_list().size(), 1);
            // The token and the saved password live in the secret store only.
            const QList<K8sConfig> stored = core_conf_glbl().k8s_config_list;
            // This test never touches the save-password box, so it also covers that box's initial
            // state.
            QCOMPARE(stored.first().password(), QStringLiteral("Secret123"));
            // Searches the settings file and the log for the password and for the start of the
            // refresh token, after both have been stored.
            for (const QString &path : {core_conf_glbl().conf_file_path(), core_conf_glbl().log_path()}) {
                const QString text = file_text(path);
                QVERIFY2(!text.contains(QLatin1String("Secret123")) && !text.contains(QLatin1String("rt-ann")), qPrintable(path));
            }
        }
        // Taken before the next login. With one token per login, the two logins above got numbers
        // 1 and 2, so this one ends in -2 and the edit below receives -3.
        const QString first_token = fleet.get_k8s_config_list().first().refresh_token();
        {
            // Edit: a new token for the same account is stored although its key is the same.
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            auto *page = tab.k8s_conf_widget;
            on_login_dialog([&](SettingsK8sLoginDialog *d) {
                QCOMPARE(d->ui->email_line_edit->text(), QStringLiteral("ann@example.com"));
                d->ui->password_line_edit->setText(QStringLiteral("Secret123"));
                d->ui->button_box->button(QDialogButtonBox::Ok)->click();
            });
            page->ui->k8s_edit_button->click();
            tab.on_save();
            const auto stored = fleet.get_k8s_config_list();
            QCOMPARE(stored.size(), 1);
            // The account's address and e-mail have not changed, so a save that compared only
            // those would take the list as unchanged and keep the old token.
            QVERIFY(stored.first().refresh_token() != first_token);
            const QList<K8sConfig> in_conf = core_conf_glbl().k8s_config_list;
            // The manager and the stored configuration must hold the same token, or the old one
            // would return at the next start.
            QCOMPARE(in_conf.first().refresh_token(), stored.first().refresh_token());
        }
        {
            // Cancelled login and delete without save change nothing; delete and save empties the list.
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            auto *page = tab.k8s_conf_widget;
            on_login_dialog([](SettingsK8sLoginDialog *d) { d->ui->button_box->button(QDialogButtonBox::Cancel)->click(); });
            page->ui->k8s_add_new_button->click();
            // The one entry is the account saved in the block before; this tab is new and took it
            // from the saved list.
            QCOMPARE(page->ks8_config_list.size(), 1);
            page->ui->k8s_delete_button->click();
            QVERIFY(page->ks8_config_list.isEmpty());
            QCOMPARE(page->ui->k8s_group_header->text(), QStringLiteral("Already have an account?"));
            // Delete works on the page's own copy, so the manager keeps the account until
            // on_save() below.
            QCOMPARE(fleet.get_k8s_config_list().size(), 1);
            tab.on_save();
            QVERIFY(fleet.get_k8s_config_list().isEmpty());
        }
    }

    // The four options: fonts, panels, next-step buttons, the account group, the page's flag.
    void cloud_tab_options_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("radio");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("accounts");
        // An empty button name means the option has no next step, so the next-steps area has to be
        // hidden as well.
        QTest::newRow("hosted") << SettingsK8sTab::VMR_CLOUD << "vmr_cloud_radio" << "vmr_cloud_header_widget" << "" << true;
        QTest::newRow("own cloud") << SettingsK8sTab::ENT_CLOUD << "enterprise_license_radio" << "enterprise_license_header_widget" << "ent_cloud_button" << true;
        QTest::newRow("AWS") << SettingsK8sTab::AWS_CLOUD << "aws_mp_radio" << "aws_mp_header_widget" << "aws_button" << false;
        QTest::newRow("containers") << SettingsK8sTab::LOCAL_CLOUD << "local_radio" << "local_header_widget" << "container_button" << false;
    }
    void cloud_tab_options()
    {
        QFETCH(QString, option);
        QFETCH(QString, radio);
        QFETCH(QString, panel);
        QFETCH(QString, button);
        QFETCH(bool, accounts);
        SettingsK8sTab tab(win.get(), [] {});
        tab.show();
        QCOMPARE(tab.objectName(), QStringLiteral("settings_k8s_tab"));
        QCOMPARE(tab._current_cloud_option, SettingsK8sTab::VMR_CLOUD);
        auto &ui = *tab.k8s_conf_widget->ui;
        // The chosen option's font is derived from the regular one, one point larger and bold, so
        // the check holds whatever size the platform uses.
        const int regular = tab._regular_option_font.pointSize();
        QCOMPARE(tab._large_option_font.pointSize(), regular + 1);
        QVERIFY(tab._large_option_font.bold());
        // Widgets are found by object name, so renaming one in the form breaks this test. The
        // hosted row clicks the option that is already current, whose state must survive that.
        tab.findChild<QRadioButton *>(radio)->click();
        QCOMPARE(tab._current_cloud_option, option);
        // Compares every radio button with the chosen one, so an option that kept its bold font
        // after losing the choice would be noticed.
        for (const char *r : {"vmr_cloud_radio", "enterprise_license_radio", "aws_mp_radio", "local_radio"})
            QCOMPARE(tab.findChild<QRadioButton *>(QString::fromLatin1(r))->font().bold(), radio == QLatin1String(r));
        for (const char *p : {"vmr_cloud_header_widget", "enterprise_license_header_widget", "aws_mp_header_widget", "local_header_widget"})
            QCOMPARE(tab.findChild<QWidget *>(QString::fromLatin1(p))->isVisibleTo(&tab), panel == QLatin1String(p));
        for (const char *b : {"ent_cloud_button", "aws_button", "container_button"})
            QCOMPARE(tab.findChild<QWidget *>(QString::fromLatin1(b))->isVisibleTo(&tab), button == QLatin1String(b));
        QCOMPARE(ui.next_steps_widget->isVisibleTo(&tab), !button.isEmpty());
        QCOMPARE(ui.k8s_groupbox->isVisibleTo(&tab), accounts);
        // False for the user's own cloud only; the AWS and container options leave it true
        // although they hide the account group.
        QCOMPARE(tab.k8s_conf_widget->default_to_vmr_cloud, option != SettingsK8sTab::ENT_CLOUD);
        if (option == SettingsK8sTab::ENT_CLOUD) {
            // Created before the click, so the address is recorded when the button asks for it to
            // be opened.
            test::UrlRecorder urls;
            ui.ent_cloud_button->click();
            QCOMPARE(urls.opened, QStringList{velmoracore::CoreDef::CONTACT_US_PAGE_URL()});
        }
    }

    // The Cloud Worker home page: the contact buttons open the contact page each time; the
    // start buttons and save do nothing.
    void node_home_page()
    {
        test::UrlRecorder urls;
        SettingsNodeHomeWidget page(win.get());
        page.show();
        page.ui->aws_button->click();
        page.ui->container_button->click();
        // Checked before the contact buttons are used, so anything recorded by now could only have
        // come from the two start buttons.
        QVERIFY(urls.opened.isEmpty());
        page.ui->saas_button->click();
        page.ui->k8s_button->click();
        page.ui->k8s_button->click();
        // One click on saas_button and two on k8s_button make three entries; a repeated click is
        // not swallowed.
        QCOMPARE(urls.opened, QStringList(3, velmoracore::CoreDef::CONTACT_US_PAGE_URL()));
        // Takes the whole settings file as bytes, so even a rewrite that only reordered it would
        // show. If there is no file yet, both sides are empty and save() must not create one.
        const QByteArray before = [] {
            QFile f(core_conf_glbl().conf_file_path());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        page.save();
        QFile f(core_conf_glbl().conf_file_path());
        QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), before);
    }

    // The Cloud Worker manager's login again opens this dialog (registered by the settings
    // library), filled from the region's account; the new login replaces the account's token.
    void manager_opens_the_secure_login()
    {
        auto &fleet = CloudAppManagerFactory::get_singleton();
        K8sConfig account;
        account.host_url = console->http.url_text();
        account.email = QStringLiteral("ann@example.com");
        // The console never issued this token, so the region's workers can be fetched only with
        // the token from the new login.
        account.set_refresh_token(QStringLiteral("refused-token"));
        fleet.set_k8s_config_list({account});
        auto region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s"));
        region->k8s_config = account;
        QString shown_email;
        on_login_dialog([&](SettingsK8sLoginDialog *d) {
            shown_email = d->ui->email_line_edit->text();
            d->ui->password_line_edit->setText(QStringLiteral("Secret123"));
            d->ui->button_box->button(QDialogButtonBox::Ok)->click();
        });
        // The login refreshes the region's workers; the test ends with that refresh, which would
        // otherwise end after it, its answer gone.
        bool refreshed = false;
        // The lambda refers to local variables, so the connection is removed further down, before
        // they go out of scope.
        const auto nodes = fleet.events->connect_cloud_nodes_changed(qApp, [&](const velmoracore::CloudRegionPtr &r) {
            // Changes to other regions do not count, and once true the flag stays true however
            // many signals follow.
            refreshed = refreshed || r == region;
        });
        fleet.request_k8s_login(region);
        QTRY_VERIFY_WITH_TIMEOUT(refreshed, velmora_test::wait_ms());
        fleet.events->disconnect_cloud_nodes_changed(nodes);
        QCOMPARE(shown_email, QStringLiteral("ann@example.com"));
        // The region's own account must carry the new token, and the next check requires the
        // manager's list to agree with it.
        QVERIFY(region->account().refresh_token().startsWith(QLatin1String("rt-ann@example.com-")));
        QCOMPARE(fleet.get_k8s_config_list().first().refresh_token(), region->account().refresh_token());
        // Leaves the shared manager without accounts for whatever runs next in this process.
        fleet.set_k8s_config_list({});
    }
};

// Supplies main() with a QApplication. The class with Q_OBJECT is defined in a .cpp file, so the
// generated moc code has to be included after it.
QTEST_MAIN(TstSettingsCloud)
#include "tst_settings_cloud.moc"
