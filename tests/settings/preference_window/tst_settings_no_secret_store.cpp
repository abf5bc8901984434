// The Network and MLflow pages with no secret service: the secrets are kept for this run, the
// user is told once, and neither settings file nor log gets a secret.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"
#include "core/cloud/cloud_conf_manager.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "settings/preference_pages/settings_mlflow_tab.h"
#include "settings/preference_pages/settings_network_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"

#include <QFile>
#include <QtTest>

using namespace velmora;
using velmoracore::core_conf_glbl;

class TstSettingsNoSecretStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secrets_stay_off_disk()
    {
        QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        test::MainWinFixture win;
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        QStringList told;
        velmoracore::secret_store_glbl().set_unavailable_notice([&](const QString &t) { told << t; });
        {
            // Saving without secrets never asks the missing store, so the user is not told.
            SettingsDialog d(&win);
            d.accept();
            QCOMPARE(d.result(), int(QDialog::Accepted));
            QVERIFY(told.isEmpty());
        }
        {
            SettingsDialog d(&win);
            auto &net = *d.network_tab->network_widget->ui;
            net.proxy_password_edit->setText(QStringLiteral("Pr0xy-secret"));
            net.proxy_password_repeat_edit->setText(QStringLiteral("Pr0xy-secret"));
            d.mlflow_tab->mlflow_conf_widget->ui->db_connection_str_line_edit->setText(QStringLiteral("postgresql://u:Db-secret@h/db"));
            d.accept();
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
        QTRY_COMPARE(told, QStringList{velmoracore::SecretStore::UNAVAILABLE_TEXT});
        for (const QString &path : {core_conf_glbl().conf_file_path(), core_conf_glbl().log_path()}) {
            QFile f(path);
            const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            QVERIFY2(!text.contains("Pr0xy-secret") && !text.contains("Db-secret"), qPrintable(path));
        }
        // Read back in this run.
        SettingsDialog again(&win);
        QTRY_COMPARE(again.network_tab->network_widget->ui->proxy_password_edit->text(), QStringLiteral("Pr0xy-secret"));
        QTRY_COMPARE(again.mlflow_tab->mlflow_conf_widget->ui->db_connection_str_line_edit->text(), QStringLiteral("postgresql://u:Db-secret@h/db"));
    }

    // The AWS page's secret row tells what the store holds: the asterisks for keys kept in
    // this run, and that the secret is missing once they are gone (as after a restart).
    void aws_secret_row_follows_the_store()
    {
        test::MainWinFixture win;
        velmoracore::CloudConf c;
        c.user_name = QStringLiteral("alice");
        c.account_id = QStringLiteral("123456789012");
        c.cloud_region_name = QStringLiteral("eu-west-1");
        c.access_key_id = QStringLiteral("AKIDALICE0000000A1");
        c.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(
            velmoracore::AwsCredentials{c.access_key_id, QStringLiteral("Very/Secret+Key0"), {}});
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        const auto added = velmoracore::CloudConfManager().add_cloud_config(c);
        {
            SettingsAWSUserWidget page(&win, {});
            QTRY_COMPARE(page.ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_STORED_TEXT);
        }
        // A new run: the record is there, the secret kept only by the last run is not.
        velmoracore::CloudConfManager::forget_keys(added->secret_key());
        velmoracore::secret_store_glbl().reset_for_tests();
        SettingsAWSUserWidget page(&win, {});
        QTRY_COMPARE(page.ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_MISSING_TEXT);
        QCOMPARE(page.ui->access_key_value_label->text(), QStringLiteral("AKI...0A1"));
    }

    // The application's own notice: one box at the first secret saved in a run, no more after.
    void notice_is_one_box_per_run()
    {
        test::MainWinFixture win;
        CloudAppManagerFactory::destroy_singleton();
        velmoracore::secret_store_glbl().reset_for_tests(); // a new run
        CloudAppManagerFactory::create_singleton();
        test::ModalBoxDriver boxes;
        for (const QString &pwd : {QStringLiteral("first-secret"), QStringLiteral("second-secret")}) {
            SettingsDialog d(&win);
            auto &net = *d.network_tab->network_widget->ui;
            net.proxy_password_edit->setText(pwd);
            net.proxy_password_repeat_edit->setText(pwd);
            d.accept();
            QCOMPARE(d.result(), int(QDialog::Accepted));
            QTRY_COMPARE(boxes.count(), 1);
        }
        QTest::qWait(300);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, velmoracore::SecretStore::UNAVAILABLE_TEXT);
    }
};

QTEST_MAIN(TstSettingsNoSecretStore)
#include "tst_settings_no_secret_store.moc"
