// The Container page and its checks against scripted "docker" and "podman" command lines put
// first on PATH, a scripted registry and a recording terminal launcher: running, not running
// and failing checks, the local versions (escaped), the newer-version question, the pull as
// an argument list, a slow check superseded by a later one, and an engine change.
#include "app/preferences_store/app_conf.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/container_helper.h"
#include "core/os/process_launcher.h"
#include "settings/preference_pages/settings_container_tab.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"
#include "support/url_recorder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QVersionNumber>
#include <QtTest>

#include "appdefs/app_def.h"

using namespace velmora;
using velmoracore::core_conf_glbl;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

class TstSettingsContainer : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    std::unique_ptr<test::MainWinFixture> win;
    std::unique_ptr<ScriptedHttpServer> registry;
    QList<QStringList> launched;
    bool launch_ok = true;
    QString suitable, newer;

    void answer(const QString &engine, const QString &cmd, int rc, const QString &out = {}, int sleep_secs = 0)
    {
        auto put = [&](const QString &ext, const QString &text) {
            QFile f(dir.filePath(engine + "-" + cmd + ext));
            if (text.isNull()) {
                f.remove();
                return;
            }
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text.toUtf8());
        };
        put(".rc", QString::number(rc));
        put(".out", out.isEmpty() ? QString() : out);
        put(".sleep", sleep_secs ? QString::number(sleep_secs) : QString());
    }
    QStringList calls(const QString &engine)
    {
        QFile f(dir.filePath(engine + ".calls"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void registry_tags(const QStringList &tags)
    {
        registry->set_response("GET", QStringLiteral("/v2/velmora/worker/tags/list"),
                               ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"tags", QJsonArray::fromStringList(tags)}})));
    }
    std::unique_ptr<SettingsContainerTab> tab() { return std::make_unique<SettingsContainerTab>(win.get(), [] {}); }
    QString repo() const { return QStringLiteral("127.0.0.1:%1/velmora/worker").arg(registry->url().port()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const QString bin = dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        for (const char *name : {"docker", "podman"}) {
            const QString target = bin + "/" + name;
            QVERIFY(QFile::copy(QStringLiteral(VELMORA_SCRIPTED_ENGINE), target));
            QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toUtf8());
        qputenv("SCRIPTED_ENGINE_DIR", dir.path().toUtf8());
        registry = std::make_unique<ScriptedHttpServer>();
        QVERIFY(registry->is_listening());
        core_conf_glbl().container__registry_url = registry->url_text();
        const QVersionNumber app = QVersionNumber::fromString(AppDef::APP_VERSION());
        suitable = QStringLiteral("%1.%2.3").arg(app.majorVersion()).arg(app.minorVersion());
        newer = QStringLiteral("%1.%2.0").arg(app.majorVersion()).arg(app.minorVersion() + 1);
        registry_tags({suitable, QStringLiteral("latest")});
        velmoracore::ProcessLauncher::set_handler([this](const QString &program, const QStringList &args) {
            launched << (QStringList{program} + args);
            return launch_ok;
        });
        win = std::make_unique<test::MainWinFixture>();
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        core_conf_glbl().cloud__local_container_enabled = true;
    }

    void engine_running_not_running_and_failing()
    {
        core_conf_glbl().container__engine = QStringLiteral("docker");
        answer("docker", "images", 0);
        answer("docker", "info", 0);
        {
            auto t = tab();
            auto &ui = *t->container_conf_widget->ui;
            // Nothing is claimed before a check answers.
            QVERIFY(!ui.container_header_ok_img_label->isVisibleTo(t.get()));
            QVERIFY(!ui.container_not_ready_widget->isVisibleTo(t.get()));
            QTRY_VERIFY(t->container_conf_widget->container_status_known.has_value());
            QVERIFY(t->container_conf_widget->container_is_running);
            QVERIFY(ui.container_header_ok_img_label->isVisibleTo(t.get()));
            QVERIFY(ui.container_ready_label->isVisibleTo(t.get()));
            QVERIFY(!ui.container_not_ready_widget->isVisibleTo(t.get()));
            // The switch hides the engine row and the ticks, and brings them back without a check.
            const int before = calls("docker").size();
            ui.enable_containers_check->click();
            QVERIFY(!ui.container_engine_widget->isVisibleTo(t.get()));
            QVERIFY(!ui.vmr_image_groupbox->isVisibleTo(t.get()));
            QVERIFY(!ui.container_header_ok_img_label->isVisibleTo(t.get()));
            ui.enable_containers_check->click();
            QVERIFY(ui.container_header_ok_img_label->isVisibleTo(t.get()));
            QCOMPARE(calls("docker").size(), before);
            QVERIFY(core_conf_glbl().cloud__local_container_enabled); // stored only by save
        }
        answer("docker", "info", 1);
        {
            auto t = tab();
            auto &ui = *t->container_conf_widget->ui;
            QTRY_VERIFY(t->container_conf_widget->container_status_known.has_value());
            QVERIFY(!t->container_conf_widget->container_is_running);
            QVERIFY(ui.container_not_ready_widget->isVisibleTo(t.get()));
            QVERIFY(!ui.container_ready_label->isVisibleTo(t.get()));
            QVERIFY(!ui.container_header_ok_img_label->isVisibleTo(t.get()));
        }
        // An engine the page does not know: logged, the checks fail and change nothing.
        core_conf_glbl().container__engine = QStringLiteral("Docker");
        velmoracore::LogCapture log;
        auto t = tab();
        QCOMPARE(log.count(QStringLiteral("Unknown engine Docker in core.conf"), velmoracore::LogLevel::ERROR), 1);
        QTRY_COMPARE(log.count(QStringLiteral("CheckContainerStatusThread failed. "), velmoracore::LogLevel::ERROR), 1);
        QTRY_COMPARE(log.count(QStringLiteral("CheckVmrContainerImagesThread failed. "), velmoracore::LogLevel::ERROR), 1);
        QVERIFY(!t->container_conf_widget->container_status_known);
        QCOMPARE(t->container_conf_widget->ui->container_eng_combo->currentText(), QStringLiteral("Docker"));
        t->on_save();
        QCOMPARE(QString(core_conf_glbl().container__engine), QStringLiteral("docker"));
    }

    void local_versions_none_one_several_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << "" << "";
        QTest::newRow("untagged only") << "<none>" << "";
        QTest::newRow("one") << "1.2.0" << "1.2.0";
        QTest::newRow("several, one crafted") << "1.2.0\n<b>1.0</b>\n1.1.0" << "1.2.0, &lt;b&gt;1.0&lt;/b&gt;, 1.1.0";
    }
    void local_versions_none_one_several()
    {
        QFETCH(QString, out);
        QFETCH(QString, shown);
        core_conf_glbl().container__engine = QStringLiteral("docker");
        answer("docker", "info", 0);
        answer("docker", "images", 0, out);
        QFile::remove(dir.filePath("docker.calls"));
        auto t = tab();
        auto *page = t->container_conf_widget;
        const QString original = page->vmr_container_image_label_original_text;
        QVERIFY(original.contains(QStringLiteral("No Velmora AI container image found.")));
        QTRY_VERIFY(calls("docker").contains(QStringLiteral("images --format {{.Tag}} ") + repo()));
        if (shown.isEmpty()) {
            QTest::qWait(200);
            QCOMPARE(page->ui->vmr_container_image_label->text(), original);
            QCOMPARE(page->ui->pull_button->text(), page->pull_button_original_text);
            QVERIFY(!page->ui->vmr_container_header_ok_img_label->isVisibleTo(t.get()));
            return;
        }
        QTRY_VERIFY(page->ui->vmr_container_image_label->text().contains(QStringLiteral("You have successfully pulled image(s): ") + shown + "</p>"));
        QVERIFY(!page->ui->vmr_container_image_label->text().contains(QStringLiteral("<b>1.0")));
        QCOMPARE(page->ui->pull_button->text(), QStringLiteral(" Pull a fresh container image"));
        QVERIFY(page->ui->vmr_container_header_ok_img_label->isVisibleTo(t.get()));
    }

    void newer_version_question_and_pull()
    {
        core_conf_glbl().container__engine = QStringLiteral("docker");
        answer("docker", "info", 0);
        answer("docker", "images", 0);
        registry_tags({suitable, newer, QStringLiteral("latest")});
        test::UrlRecorder urls;
        test::ModalBoxDriver boxes({test::ModalAction::press(QMessageBox::Yes)});
        auto t = tab();
        auto *page = t->container_conf_widget;
        QCOMPARE(page->ui->pull_command_label->text(), QStringLiteral("docker pull ") + repo() + QStringLiteral(":latest"));
        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("New version available"));
        QCOMPARE(boxes.last().text, QStringLiteral("A newer Velmora AI Cloud Worker version ") + newer +
                                        QStringLiteral(" is available and it is not compatible with your app version ") + AppDef::APP_VERSION() +
                                        QStringLiteral("\n\nWould you like to open the download page to update your app?"));
        QTRY_COMPARE(urls.opened, QStringList{QStringLiteral("https://velmora.example.com/get-started/")});
        QCOMPARE(page->ui->pull_command_label->text(), QStringLiteral("docker pull ") + repo() + ":" + suitable);

        // The pull runs as an argument list in a terminal window.
        launched.clear();
        launch_ok = true;
        page->ui->pull_button->click();
        QCOMPARE(launched, (QList<QStringList>{{"gnome-terminal", "--", "docker", "pull", repo() + ":" + suitable}}));
        QCOMPARE(boxes.last().title, QStringLiteral("Starting pull"));
        QVERIFY(boxes.last().text.startsWith(QStringLiteral("Opening a terminal window to start pulling the container image.")));
        // A window that cannot start: the user gets the command to run by hand.
        launch_ok = false;
        page->ui->pull_button->click();
        launch_ok = true;
        QCOMPARE(boxes.last().text, QStringLiteral("An error occurred:\n\nCould not open the terminal window to pull container image.\n\nPlease open a new terminal window and run the below command:\n\ndocker pull ") +
                                        repo() + ":" + suitable);
        registry_tags({suitable, QStringLiteral("latest")});
    }

    void pull_refuses_what_is_not_an_engine_or_image()
    {
        using velmoracore::ContainerHelper;
        launched.clear();
        const QString ok = QStringLiteral("registry.example.com/velmora/worker:1.2.3");
        ContainerHelper::pull_image(QStringLiteral("podman"), ok);
        QCOMPARE(launched.last(), (QStringList{"gnome-terminal", "--", "podman", "pull", ok}));
        for (const QString &ref : {QStringLiteral("registry.example.com/velmora/worker:1.2;rm -rf ~"), QStringLiteral("-v/velmora/worker:1"),
                                   QStringLiteral("registry.example.com/velmora/worker"), QStringLiteral("registry.example.com/velmora/worker:$(id)")})
            QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, ContainerHelper::pull_image(QStringLiteral("docker"), ref));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, ContainerHelper::pull_image(QStringLiteral("sh"), ok));
        QCOMPARE(launched.size(), 1);
    }

    void a_slow_check_is_superseded_by_a_later_one()
    {
        core_conf_glbl().container__engine = QStringLiteral("docker");
        answer("docker", "images", 0);
        answer("docker", "info", 1, {}, 2); // slow: not running
        auto t = tab();
        auto *page = t->container_conf_widget;
        answer("docker", "info", 0); // fast: running
        page->ui->refresh_container_status_button->click();
        QTRY_VERIFY(page->container_status_known.has_value());
        QVERIFY(page->container_is_running);
        QTest::qWait(2500); // the slow one has ended by now on any machine that is not stalled
        QVERIFY(page->container_is_running);
        QVERIFY(!page->ui->container_not_ready_widget->isVisibleTo(t.get()));
    }

    void an_engine_change_is_stored_at_once_and_rechecked()
    {
        core_conf_glbl().container__engine = QStringLiteral("podman");
        answer("podman", "info", 0);
        answer("podman", "images", 0, QStringLiteral("1.0.0"));
        QFile::remove(dir.filePath("docker.calls"));
        QFile::remove(dir.filePath("podman.calls"));
        auto t = tab();
        auto *page = t->container_conf_widget;
        QCOMPARE(page->ui->container_eng_combo->currentText(), QStringLiteral("Podman"));
        QTRY_VERIFY(page->container_status_known.has_value());
        QTRY_VERIFY(page->ui->pull_command_label->text().startsWith(QStringLiteral("podman pull ")));
        QVERIFY(calls("docker").isEmpty());
        answer("docker", "info", 1);
        answer("docker", "images", 0);
        page->ui->container_eng_combo->setCurrentText(QStringLiteral("Docker"));
        QCOMPARE(QString(core_conf_glbl().container__engine), QStringLiteral("docker"));
        QTRY_VERIFY(calls("docker").contains(QStringLiteral("info")));
        QTRY_VERIFY(!page->container_is_running && page->ui->container_not_ready_widget->isVisibleTo(t.get()));
        QTRY_VERIFY(page->ui->pull_command_label->text().startsWith(QStringLiteral("docker pull ")));
    }
};

QTEST_MAIN(TstSettingsContainer)
#include "tst_settings_container.moc"
