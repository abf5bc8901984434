// The Settings dialog with its General, Network and MLflow tabs on a fresh HOME and a private
// secret service: what each page reads and writes, Save verifying every tab before saving
// any, Cancel writing nothing, the secrets only in the secret store, and view_tab.
#include "app/pane_hub/tab_creators.h"
#include "app/glyph_library/icon_manager.h"
#include "app/preferences_store/app_conf.h"
#include "cloud/account_enrolment/add_cloud_user_dialog.h"
#include "forms/account_enrolment_form/account_enrolment_form.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "settings/preference_pages/settings_container_tab.h"
#include "settings/preference_pages/settings_k8s_tab.h"
#include "settings/preference_pages/settings_general_tab.h"
#include "settings/preference_pages/settings_mlflow_tab.h"
#include "settings/preference_pages/settings_network_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QtTest>

using namespace velmora;
using velmoracore::core_conf_glbl;

namespace {
QByteArray file_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
QByteArray core_conf_text() { return file_text(core_conf_glbl().conf_file_path()); }
QByteArray log_text() { return file_text(core_conf_glbl().log_path()); }
} // namespace

class TstSettingsDialog : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;

    std::unique_ptr<SettingsDialog> dialog(const QString &view = {})
    {
        return std::make_unique<SettingsDialog>(win.get(), QString(), view);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The Container tab's checks find no engine and no registry, at once.
        core_conf_glbl().container__registry_url = QStringLiteral("http://127.0.0.1:9");
        win = std::make_unique<test::MainWinFixture>();
        // Before the Cloud Worker manager exists no page can be built: one box per tab, in order.
        {
            test::ModalBoxDriver boxes;
            SettingsDialog d(win.get());
            QCOMPARE(boxes.count(), 6);
            const QStringList what{"cloud", "cloud user", "container", "mlflow", "network", "general"};
            for (int i = 0; i < 6; ++i) {
                // What failed, then why; a fault of ours keeps its report in the details.
                QVERIFY2(boxes.records()[i].text.startsWith(
                             QStringLiteral("An error occurred:\n\nCould not initialize %1 settings. If you manually changed .conf files, please revert your changes.\n\n").arg(what[i])),
                         qPrintable(boxes.records()[i].text));
                QVERIFY(boxes.records()[i].text.contains(QStringLiteral("Cloud App manager is None")));
                QVERIFY(boxes.records()[i].detailed_text.contains(QStringLiteral("InternalError: Cloud App manager is None\nStack trace:")));
            }
            QCOMPARE(d.ui->tab_holder->count(), 0);
            QVERIFY(d.tab_list.isEmpty() && !d.general_tab && !d.network_tab && !d.mlflow_tab && !d.container_tab && !d.fleet_pane && !d.k8s_tab);
        }
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        icons_glbl().reset_icons();
    }

    void mlflow_fields_open_empty_without_values()
    {
        auto d = dialog();
        auto &ui = *d->mlflow_tab->mlflow_conf_widget->ui;
        QVERIFY(ui.db_connection_str_line_edit->text().isEmpty());
        QVERIFY(!ui.db_connection_str_line_edit->placeholderText().isEmpty());
        QVERIFY(QString(core_conf_glbl().mlflow__artifacts_uri).isNull());
        QVERIFY(QString(core_conf_glbl().mlflow__db_conn_str).isNull());
        d->accept();
        // Saved untouched: both now hold the empty text, not "no value".
        QVERIFY(!QString(core_conf_glbl().mlflow__artifacts_uri).isNull());
        QVERIFY(QString(core_conf_glbl().mlflow__artifacts_uri).isEmpty());
        QVERIFY(!QString(core_conf_glbl().mlflow__db_conn_str).isNull());
        QVERIFY(QString(core_conf_glbl().mlflow__db_conn_str).isEmpty());
    }

    void tabs_in_order_with_titles_icons_and_pages()
    {
        auto d = dialog();
        QTabWidget *holder = d->ui->tab_holder;
        QStringList titles;
        for (int i = 0; i < holder->count(); ++i) {
            titles << holder->tabText(i);
            QVERIFY(!holder->tabIcon(i).isNull());
        }
        QCOMPARE(titles, (QStringList{"Cloud", "AWS", "Container", "Mlflow", "Network", "Other"}));
        QCOMPARE(d->tab_list, (QList<SettingsTab *>{d->k8s_tab, d->fleet_pane, d->container_tab, d->mlflow_tab, d->network_tab, d->general_tab}));
        QCOMPARE(d->fleet_pane->objectName(), QStringLiteral("settings_fleet_pane"));
        QCOMPARE(d->fleet_pane->main_vertical_layout->itemAt(0)->alignment(), Qt::AlignTop);
        QCOMPARE(d->fleet_pane->main_vertical_layout->itemAt(1)->spacerItem(), d->fleet_pane->spacer);
        QCOMPARE(d->container_tab->objectName(), QStringLiteral("settings_container_tab"));
        QCOMPARE(holder->currentIndex(), 0);
        QCOMPARE(d->general_tab->objectName(), QStringLiteral("settings_general_tab"));
        QCOMPARE(d->network_tab->objectName(), QStringLiteral("settings_network_tab"));
        QCOMPARE(d->mlflow_tab->objectName(), QStringLiteral("settings_mlflow_tab"));
        // The page at the top, a spacer below it; the tab remembers the dialog.
        QCOMPARE(d->general_tab->main_vertical_layout->count(), 2);
        QCOMPARE(d->general_tab->main_vertical_layout->itemAt(0)->widget(), d->general_tab->settings_general_widget);
        QVERIFY(d->general_tab->main_vertical_layout->itemAt(1)->spacerItem());
        QCOMPARE(d->general_tab->parent.data(), d.get());
        QCOMPARE(d->network_tab->network_widget->parentWidget(), d->network_tab);
        QVERIFY(!d->windowIcon().isNull());
    }

    void general_page_traffic_and_debug_mode_data()
    {
        QTest::addColumn<QString>("traffic");
        QTest::addColumn<bool>("threading");
        QTest::addColumn<bool>("debug_box");
        QTest::addColumn<int>("stored");
        QTest::addColumn<bool>("debug_mode");
        QTest::addColumn<bool>("logged");
        QTest::newRow("0, debug box on") << "0" << false << true << 0 << true << false;
        QTest::newRow("0, debug box off") << "0" << false << false << 0 << false << false;
        QTest::newRow("spaces around 12") << " 12 " << false << false << 12 << true << false;
        QTest::newRow("-5 does not force") << "-5" << false << false << -5 << false << false;
        QTest::newRow("1.5") << "1.5" << false << false << 0 << false << true;
        QTest::newRow("empty") << "" << false << true << 0 << true << true;
        QTest::newRow("a word") << "many" << false << false << 0 << false << true;
        QTest::newRow("threading forces") << "0" << true << false << 0 << true << false;
    }
    void general_page_traffic_and_debug_mode()
    {
        QFETCH(QString, traffic);
        QFETCH(bool, threading);
        QFETCH(bool, debug_box);
        QFETCH(int, stored);
        QFETCH(bool, debug_mode);
        QFETCH(bool, logged);
        core_conf_glbl().verbose_logging__log_websocket_traffic_kb = 99;
        preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(true);
        auto d = dialog();
        auto &ui = *d->general_tab->settings_general_widget->ui;
        QCOMPARE(ui.verbose_logging_log_websocket_traffic_kb_edit->text(), QStringLiteral("99"));
        ui.verbose_logging_log_websocket_traffic_kb_edit->setText(traffic);
        ui.verbose_logging_threading_check_box->setChecked(threading);
        ui.verbose_logging_networking_check_box->setChecked(false);
        ui.debug_mode_check_box->setChecked(debug_box);
        ui.warn_for_unsaved_checkbox->setChecked(false);
        velmoracore::LogCapture log;
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(int(core_conf_glbl().verbose_logging__log_websocket_traffic_kb), stored);
        QCOMPARE(bool(core_conf_glbl().debug_mode), debug_mode);
        QCOMPARE(bool(core_conf_glbl().verbose_logging__threading), threading);
        QCOMPARE(preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(), false);
        QCOMPARE(log.count(QStringLiteral("Cold not get verbose_logging_log_websocket_traffic_kb"), velmoracore::LogLevel::ERROR),
                 logged ? 1 : 0);
        // The next opening shows what was stored, debug mode included.
        auto again = dialog();
        QCOMPARE(again->general_tab->settings_general_widget->ui->debug_mode_check_box->isChecked(), debug_mode);
    }

    void network_verify_refuses_and_stores_nothing_data()
    {
        QTest::addColumn<QString>("pwd");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("error");
        const QString differ = SettingsNetworkWidget::PASSWORDS_DIFFER_TEXT;
        const QString port = SettingsNetworkWidget::BAD_PORT_TEXT;
        QTest::newRow("equal, port empty") << "pw" << "pw" << "" << "";
        QTest::newRow("equal, 8080") << "pw" << "pw" << "8080" << "";
        QTest::newRow("both empty") << "" << "" << "65535" << "";
        QTest::newRow("different") << "pw" << "px" << "8080" << differ;
        QTest::newRow("case only") << "Pw" << "pw" << "8080" << differ;
        QTest::newRow("port 0") << "pw" << "pw" << "0" << port;
        QTest::newRow("port 65536") << "pw" << "pw" << "65536" << port;
        QTest::newRow("port 80a") << "pw" << "pw" << "80a" << port;
        QTest::newRow("port +80") << "pw" << "pw" << "+80" << port;
    }
    void network_verify_refuses_and_stores_nothing()
    {
        QFETCH(QString, pwd);
        QFETCH(QString, repeat);
        QFETCH(QString, port);
        QFETCH(QString, error);
        core_conf_glbl().network__proxy_host = QStringLiteral("old.example.com");
        core_conf_glbl().verbose_logging__networking = false;
        const QByteArray before = core_conf_text();
        auto d = dialog();
        QTRY_VERIFY(d->network_tab->network_widget->proxy_pwd_loader->loaded()); // the user edits a filled page
        auto &net = *d->network_tab->network_widget->ui;
        net.proxy_host_edit->setText(QStringLiteral("proxy.example.com"));
        net.proxy_port_edit->setText(port);
        net.proxy_user_edit->setText(QStringLiteral("ann"));
        net.proxy_password_edit->setText(pwd);
        net.proxy_password_repeat_edit->setText(repeat);
        d->general_tab->settings_general_widget->ui->verbose_logging_networking_check_box->setChecked(true);
        test::ModalBoxDriver boxes;
        d->accept();
        if (!error.isEmpty()) {
            // No tab is saved, the General tab after it included; the dialog stays open.
            QCOMPARE(boxes.count(), 1);
            QCOMPARE(boxes.last().text, error);
            QCOMPARE(d->result(), int(QDialog::Rejected));
            QCOMPARE(core_conf_text(), before);
            return;
        }
        QCOMPARE(boxes.count(), 0);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(QString(core_conf_glbl().network__proxy_host), QStringLiteral("proxy.example.com"));
        QCOMPARE(int(core_conf_glbl().network__proxy_port), port.isEmpty() ? 0 : port.toInt());
        QCOMPARE(QString(core_conf_glbl().network__proxy_pwd), pwd);
        QVERIFY(core_conf_glbl().verbose_logging__networking);
    }

    void network_proxy_applied_with_password_from_store_only()
    {
        auto d = dialog();
        auto &net = *d->network_tab->network_widget->ui;
        net.proxy_host_edit->setText(QStringLiteral("proxy.example.com"));
        net.proxy_port_edit->setText(QStringLiteral("3128"));
        net.proxy_user_edit->setText(QStringLiteral("ann"));
        net.proxy_password_edit->setText(QStringLiteral("Pr0xy-secret"));
        net.proxy_password_repeat_edit->setText(QStringLiteral("Pr0xy-secret"));
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.hostName(), QStringLiteral("proxy.example.com"));
        QCOMPARE(proxy.port(), quint16(3128));
        QCOMPARE(proxy.password(), QStringLiteral("Pr0xy-secret"));
        QVERIFY(!core_conf_text().contains("Pr0xy-secret"));
        QVERIFY(!log_text().contains("Pr0xy-secret"));
        QVERIFY(velmoracore::secret_store_glbl().is_available());
        QCOMPARE(velmoracore::secret_store_glbl().read(core_conf_glbl().network__proxy_pwd.store_key()),
                 std::optional<QString>(QStringLiteral("Pr0xy-secret")));
        // Shown again, masked, in both edits.
        auto again = dialog();
        auto &ui2 = *again->network_tab->network_widget->ui;
        QTRY_COMPARE(ui2.proxy_password_edit->text(), QStringLiteral("Pr0xy-secret"));
        QCOMPARE(ui2.proxy_password_repeat_edit->text(), QStringLiteral("Pr0xy-secret"));
        QCOMPARE(ui2.proxy_password_edit->echoMode(), QLineEdit::Password);
        QCOMPARE(ui2.proxy_port_edit->text(), QStringLiteral("3128"));
        // Clearing the host clears the proxy.
        ui2.proxy_host_edit->clear();
        again->accept();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    }

    void network_host_never_touches_bypass_and_percent_round_trips()
    {
        auto &lc = velmoracore::cloud_lifecycle_conf_glbl();
        for (const bool stored : {false, true}) {
            lc.network__bypass_ssl_verification = stored;
            auto d = dialog();
            auto &net = *d->network_tab->network_widget->ui;
            QCOMPARE(net.bypass_ssl_verification->isChecked(), stored);
            for (const char *host : {"192.0.2.10", "192.0.2.10:8080", "proxy-name", "...", ""}) {
                QTest::keyClicks(net.proxy_host_edit, QStringLiteral("x"));
                net.proxy_host_edit->setText(QString::fromLatin1(host));
                QCOMPARE(net.bypass_ssl_verification->isChecked(), stored);
            }
        }
        lc.network__bypass_ssl_verification = false;
        auto d = dialog();
        auto &net = *d->network_tab->network_widget->ui;
        net.proxy_custom_ssh_edit->setText(QStringLiteral("-o ProxyCommand=nc %h %p 100%"));
        net.aws_vpc_edit->setText(QStringLiteral(" vpc-1 "));
        net.bypass_ssl_verification->setChecked(true);
        d->accept();
        QCOMPARE(QString(core_conf_glbl().network__proxy_custom_ssh), QStringLiteral("-o ProxyCommand=nc %%h %%p 100%%"));
        QCOMPARE(QString(core_conf_glbl().network__aws_custom_vpc), QStringLiteral(" vpc-1 "));
        QVERIFY(lc.network__bypass_ssl_verification);
        auto again = dialog();
        QCOMPARE(again->network_tab->network_widget->ui->proxy_custom_ssh_edit->text(), QStringLiteral("-o ProxyCommand=nc %h %p 100%"));
        lc.network__bypass_ssl_verification = false;
    }

    void mlflow_page_keeps_the_connection_string_secret()
    {
        const QString conn = QStringLiteral("postgresql://ml:Db-secret@db.example.com:5432/mlflow");
        auto d = dialog();
        auto &ui = *d->mlflow_tab->mlflow_conf_widget->ui;
        ui.db_connection_str_line_edit->setText(conn);
        ui.s3_uri_line_edit->setText(QStringLiteral(" s3://bucket/a "));
        d->accept();
        QCOMPARE(QString(core_conf_glbl().mlflow__db_conn_str), conn);
        QCOMPARE(QString(core_conf_glbl().mlflow__artifacts_uri), QStringLiteral(" s3://bucket/a "));
        QVERIFY(!core_conf_text().contains("Db-secret"));
        QVERIFY(!log_text().contains("Db-secret"));
        auto again = dialog();
        QTRY_COMPARE(again->mlflow_tab->mlflow_conf_widget->ui->db_connection_str_line_edit->text(), conn);
    }

    // The secret fields are filled by a task: building the pages never waits on the store, a
    // Save before the answer keeps the stored secrets, and what is typed first wins.
    void secret_fields_fill_from_a_task()
    {
        core_conf_glbl().network__proxy_pwd = QStringLiteral("Kept-secret");
        core_conf_glbl().mlflow__db_conn_str = QStringLiteral("postgresql://u:Kept-db@h/db");
        {
            auto d = dialog();
            auto *net = d->network_tab->network_widget;
            auto *ml = d->mlflow_tab->mlflow_conf_widget;
            QVERIFY(!net->proxy_pwd_loader->loaded() && !ml->db_conn_str_loader->loaded());
            QVERIFY(net->ui->proxy_password_edit->text().isEmpty());
            d->accept(); // before the answer
        }
        QCOMPARE(QString(core_conf_glbl().network__proxy_pwd), QStringLiteral("Kept-secret"));
        QCOMPARE(QString(core_conf_glbl().mlflow__db_conn_str), QStringLiteral("postgresql://u:Kept-db@h/db"));
        {
            auto d = dialog();
            auto *net = d->network_tab->network_widget;
            net->ui->proxy_password_edit->setText(QStringLiteral("Typed-secret"));
            net->ui->proxy_password_repeat_edit->setText(QStringLiteral("Typed-secret"));
            QTRY_VERIFY(net->proxy_pwd_loader->loaded() && d->mlflow_tab->mlflow_conf_widget->db_conn_str_loader->loaded());
            QCOMPARE(net->ui->proxy_password_edit->text(), QStringLiteral("Typed-secret"));
            QCOMPARE(d->mlflow_tab->mlflow_conf_widget->ui->db_connection_str_line_edit->text(),
                     QStringLiteral("postgresql://u:Kept-db@h/db"));
            d->accept();
        }
        QCOMPARE(QString(core_conf_glbl().network__proxy_pwd), QStringLiteral("Typed-secret"));
        QCOMPARE(QString(core_conf_glbl().mlflow__db_conn_str), QStringLiteral("postgresql://u:Kept-db@h/db"));
        QVERIFY(!core_conf_text().contains("Typed-secret") && !core_conf_text().contains("Kept-db"));
        core_conf_glbl().network__proxy_pwd = QString();
        core_conf_glbl().mlflow__db_conn_str = QString();
    }

    void cancel_writes_nothing()
    {
        const QByteArray before = core_conf_text();
        const bool warn = preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing();
        auto d = dialog();
        d->general_tab->settings_general_widget->ui->warn_for_unsaved_checkbox->setChecked(!warn);
        d->general_tab->settings_general_widget->ui->verbose_logging_log_websocket_traffic_kb_edit->setText(QStringLiteral("7"));
        d->mlflow_tab->mlflow_conf_widget->ui->s3_uri_line_edit->setText(QStringLiteral("s3://other"));
        d->network_tab->network_widget->ui->proxy_host_edit->setText(QStringLiteral("h.example.com"));
        QTimer::singleShot(0, d.get(), [&]() { d->ui->button_box->button(QDialogButtonBox::Cancel)->click(); });
        QCOMPARE(d->exec(), int(QDialog::Rejected));
        QCOMPARE(core_conf_text(), before);
        QCOMPARE(preferences_store_glbl().confirmation_settings__warn_for_unsaved_while_closing(), warn);
    }

    void a_failing_save_is_reported_and_keeps_the_dialog_open()
    {
        // A settings file that cannot be written: the first tab's save raises. A folder holds
        // its place, which no rename replaces, whoever runs the test (root writes into a
        // read-only folder).
        auto d = dialog();
        d->mlflow_tab->mlflow_conf_widget->ui->s3_uri_line_edit->setText(QStringLiteral("s3://x"));
        const QString path = core_conf_glbl().conf_file_path();
        const QString aside = path + QStringLiteral(".aside");
        const bool had_file = QFileInfo::exists(path);
        QVERIFY(!had_file || QFile::rename(path, aside));
        QVERIFY(QDir().mkpath(path + QStringLiteral("/in-the-way")));
        test::ModalBoxDriver boxes;
        d->accept();
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(!had_file || QFile::rename(aside, path));
        QCOMPARE(boxes.count(), 1);
        QVERIFY2(boxes.last().text.startsWith(QStringLiteral("An error occurred:\n\nCould not save the Container settings.\n\n"
                                                             "Could not write '%1': ").arg(path)),
                 qPrintable(boxes.last().text));
        QCOMPARE(d->result(), int(QDialog::Rejected));
        d->accept();
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(QString(core_conf_glbl().mlflow__artifacts_uri), QStringLiteral("s3://x"));
    }

    void view_tab_by_object_and_name()
    {
        auto d = dialog();
        d->view_tab(d->general_tab);
        QCOMPARE(d->ui->tab_holder->currentWidget(), d->general_tab);
        QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError, d->view_tab());
        try {
            d->view_tab();
        } catch (const velmoracore::AssertionError &e) {
            QCOMPARE(e.message(), QStringLiteral("One of tab_widget or tab_name must be provided"));
        }
        try {
            d->view_tab(d->network_tab, QStringLiteral("k8s_tab"));
            QFAIL("no assertion");
        } catch (const velmoracore::AssertionError &e) {
            QCOMPARE(e.message(), QStringLiteral("Only one of tab_widget or tab_name must be provided"));
        }
        QCOMPARE(d->ui->tab_holder->currentWidget(), d->general_tab);
        velmoracore::LogCapture log;
        d->view_tab(nullptr, QStringLiteral("Container_tab"));
        QCOMPARE(log.count(QStringLiteral("Auto open tab code for Container_tab not implemented yet"), velmoracore::LogLevel::ERROR), 1);
        QCOMPARE(d->ui->tab_holder->currentWidget(), d->general_tab);
        auto container = dialog(QStringLiteral("container_tab"));
        QCOMPARE(container->ui->tab_holder->currentWidget(), container->container_tab);
        auto aws = dialog(QStringLiteral("fleet_pane"));
        QCOMPARE(aws->ui->tab_holder->currentWidget(), aws->fleet_pane);
        auto cloud = dialog(QStringLiteral("k8s_tab"));
        QCOMPARE(cloud->ui->tab_holder->currentWidget(), cloud->k8s_tab);
        // The Cloud page's next-step buttons bring the AWS and Container tabs to the front.
        cloud->k8s_tab->k8s_conf_widget->ui->aws_button->click();
        QCOMPARE(cloud->ui->tab_holder->currentWidget(), cloud->fleet_pane);
        cloud->k8s_tab->k8s_conf_widget->ui->container_button->click();
        QCOMPARE(cloud->ui->tab_holder->currentWidget(), cloud->container_tab);
        // Constructed with an unknown name: logged once, the first tab current.
        velmoracore::LogCapture log2;
        auto named = dialog(QStringLiteral("Network"));
        QCOMPARE(log2.count(QStringLiteral("Auto open tab code for Network not implemented yet")), 1);
        QCOMPARE(named->ui->tab_holder->currentIndex(), 0);
        log2.clear();
        named->_on_ui_changed();
        QCOMPARE(log2.count(QStringLiteral("Adjusting size"), velmoracore::LogLevel::DEBUG), 1);
    }

    void auto_config_reader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("outcome"); // none, rejected, read
        QTest::addColumn<QStringList>("keys"); // region, access, secret; "-" for absent
        QTest::addColumn<bool>("region_logged");
        const QStringList absent{"-", "-", "-"};
        QTest::newRow("empty") << "" << "none" << absent << false;
        QTest::newRow("comments, blanks, no comment inside a value")
            << "# c\n  ; c\n\n[add_cloud_config]\naccess_key = AK # kept\n" << "read" << QStringList{"-", "AK # kept", "-"} << false;
        QTest::newRow("only DEFAULT") << "[DEFAULT]\ncloud_region = eu-west-1\naccess_key = a\nsecret_key = s\n" << "none" << absent << false;
        QTest::newRow("header in other case") << "[Add_cloud_config]\naccess_key = a\n" << "none" << absent << false;
        QTest::newRow("header with blanks") << "[ add_cloud_config ]\naccess_key = a\n" << "none" << absent << false;
        QTest::newRow("key in capitals") << "[add_cloud_config]\nCLOUD_REGION = eu-west-1\n" << "read" << QStringList{"eu-west-1", "-", "-"} << false;
        QTest::newRow("no keys") << "[add_cloud_config]\n" << "read" << absent << false;
        QTest::newRow("empty value is not absent") << "[add_cloud_config]\naccess_key =\n" << "read" << QStringList{"-", "", "-"} << false;
        QTest::newRow("region from DEFAULT") << "[DEFAULT]\ncloud_region = us-east-1\n[add_cloud_config]\n" << "read" << QStringList{"us-east-1", "-", "-"} << false;
        QTest::newRow("continuation") << "[add_cloud_config]\nsecret_key = abc\n  def\n\n" << "read" << QStringList{"-", "-", "abc\ndef"} << false;
        QTest::newRow("colon form, text after ]") << "[add_cloud_config] tail\naccess_key: a:b\n" << "read" << QStringList{"-", "a:b", "-"} << false;
        QTest::newRow("region followed by ;") << "[add_cloud_config]\ncloud_region = eu-west-1 ; note\n" << "read" << QStringList{"eu-west-1 ; note", "-", "-"} << false;
        QTest::newRow("further sections") << "[other]\nx = 1\n[add_cloud_config]\naccess_key = k\n[more]\ny = 2\n" << "read" << QStringList{"-", "k", "-"} << false;
        QTest::newRow("expansion and %%")
            << "[DEFAULT]\nbase = eu\n[add_cloud_config]\ncloud_region = %(BASE)s-west-1\naccess_key = 100%%\n" << "read" << QStringList{"eu-west-1", "100%", "-"} << false;
        QTest::newRow("lone % in region") << "[add_cloud_config]\ncloud_region = eu%west\naccess_key = a\n" << "read" << QStringList{"-", "a", "-"} << true;
        QTest::newRow("unknown name in region") << "[add_cloud_config]\ncloud_region = %(nope)s\n" << "read" << absent << true;
        QTest::newRow("lone % in secret") << "[add_cloud_config]\nsecret_key = S3cr3t%value\n" << "rejected" << absent << false;
        QTest::newRow("key before any header") << "access_key = a\n[add_cloud_config]\n" << "rejected" << absent << false;
        QTest::newRow("key twice after lower-casing") << "[add_cloud_config]\naccess_key = a\nACCESS_KEY = b\n" << "rejected" << absent << false;
        QTest::newRow("section twice") << "[add_cloud_config]\n[add_cloud_config]\n" << "rejected" << absent << false;
        QTest::newRow("not a key line") << "[add_cloud_config]\njustaname\n" << "rejected" << absent << false;
        QTest::newRow("empty key name") << "[add_cloud_config]\n = x\n" << "rejected" << absent << false;
    }
    void auto_config_reader()
    {
        QFETCH(QString, text);
        QFETCH(QString, outcome);
        QFETCH(QStringList, keys);
        QFETCH(bool, region_logged);
        velmoracore::LogCapture log;
        std::optional<AutoConfigRequest> got;
        bool rejected = false;
        try {
            got = SettingsDialog::read_auto_config(text);
        } catch (const velmoracore::VMRError &) {
            rejected = true;
        }
        QCOMPARE(rejected, outcome == "rejected");
        QCOMPARE(got.has_value(), outcome == "read");
        QCOMPARE(log.count(QStringLiteral("Could not read cloud region from auto config file. Will skip."), velmoracore::LogLevel::ERROR),
                 region_logged ? 1 : 0);
        for (const auto &r : log.records())
            QVERIFY(!r.text.contains("west") && !r.details.value_or(QString()).contains("west"));
        if (!got)
            return;
        auto shown = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("-"); };
        QCOMPARE((QStringList{shown(got->cloud_region), shown(got->access_key), shown(got->secret_key)}), keys);
    }

    void auto_config_on_the_show_road_logs_no_value()
    {
        velmoracore::LogCapture log;
        // The request opens the add-cloud-user dialog over this one, pre-filled, nothing logged.
        SettingsDialog d(win.get(), QStringLiteral("[add_cloud_config]\ncloud_region = eu-west-1\naccess_key = AKIA-VALUE\nsecret_key = S3cr3t-VALUE\n"));
        test::ModalBoxDriver boxes;
        QString region_text, key, secret;
        boxes.push_dialog(test::DialogAction::reject(QStringLiteral("AddCloudUserDialog"), [&](QDialog *dialog) {
            auto *add = qobject_cast<AddCloudUserDialog *>(dialog);
            region_text = add->ui->cloud_region_combo->currentText();
            key = add->ui->aws_access_key_edit->text();
            secret = add->ui->aws_secret_key_edit->text();
        }));
        QVERIFY(QMetaObject::invokeMethod(&d, "show", Qt::DirectConnection));
        QVERIFY(d.isVisible());
        QCOMPARE(boxes.dialog_records().size(), 1);
        QCOMPARE(region_text, QStringLiteral("Europe (Ireland)  [eu-west-1] "));
        QCOMPARE(key, QStringLiteral("AKIA-VALUE"));
        QCOMPARE(secret, QStringLiteral("S3cr3t-VALUE"));
        QCOMPARE(log.count(QStringLiteral("Could not handle auto config file"), velmoracore::LogLevel::ERROR), 0);
        QCOMPARE(boxes.count(), 0);
        // An unknown region: logged without the value, the dialog opens without a region.
        SettingsDialog unknown(win.get(), QStringLiteral("[add_cloud_config]\ncloud_region = VALUE-north-9\n"));
        boxes.push_dialog(test::DialogAction::reject(QStringLiteral("AddCloudUserDialog"), [&](QDialog *dialog) {
            region_text = qobject_cast<AddCloudUserDialog *>(dialog)->ui->cloud_region_combo->currentText();
        }));
        unknown.show();
        QCOMPARE(boxes.dialog_records().size(), 2);
        QCOMPARE(region_text, QStringLiteral("Please select"));
        QCOMPARE(log.count(QStringLiteral("Could not read cloud region from auto config file. Will skip."), velmoracore::LogLevel::ERROR), 1);
        // A damaged text: one line, without the text, and no dialog.
        SettingsDialog bad(win.get(), QStringLiteral("secret_key = S3cr3t-VALUE\n"));
        bad.show();
        QCOMPARE(log.count(QStringLiteral("Could not handle auto config file"), velmoracore::LogLevel::ERROR), 1);
        QCOMPARE(boxes.dialog_records().size(), 2);
        // The exec road never reads the text.
        SettingsDialog modal(win.get(), QStringLiteral("[add_cloud_config]\n"));
        QTimer::singleShot(0, &modal, [&]() { modal.reject(); });
        modal.exec();
        QCOMPARE(log.count(QStringLiteral("Could not handle auto config file")), 1);
        QCOMPARE(boxes.dialog_records().size(), 2);
        for (const auto &r : log.records())
            QVERIFY(!r.text.contains("VALUE") && !r.details.value_or(QString()).contains("VALUE"));
        QVERIFY(!log_text().contains("VALUE"));
        QVERIFY(!core_conf_text().contains("VALUE"));
        d.close();
        unknown.close();
        bad.close();
    }

    // Larger than the screen's room (the offscreen screen is smaller than the form): the
    // dialog opens inside it with Save and Cancel in view, and the pages scroll.
    void fits_a_small_screen()
    {
        auto d = dialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QRect area = d->screen()->availableGeometry();
        QVERIFY(d->height() < 800);
        QVERIFY(area.contains(d->frameGeometry()));
        for (const auto button : {QDialogButtonBox::Save, QDialogButtonBox::Cancel}) {
            QPushButton *b = d->ui->button_box->button(button);
            QVERIFY(area.contains(QRect(b->mapToGlobal(QPoint(0, 0)), b->size())));
        }
        d->close();
    }

    void the_tab_manager_builds_this_dialog()
    {
        const TabCreators creators = default_tab_creators();
        QVERIFY(creators.settings_dialog);
        std::unique_ptr<QDialog> d(creators.settings_dialog({.parent = win.get()}));
        auto *settings = qobject_cast<SettingsDialog *>(d.get());
        QVERIFY(settings);
        QCOMPARE(settings->parentWidget(), win.get());
        QCOMPARE(settings->tab_list.size(), 6);
    }
};

QTEST_MAIN(TstSettingsDialog)
#include "tst_settings_dialog.moc"
