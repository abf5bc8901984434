// The Network and MLflow pages with no secret service: the secrets are kept for this run, the
// user is told once, and neither settings file nor log gets a secret.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"
#include "settings/preference_pages/settings_mlflow_tab.h"
#include "settings/preference_pages/settings_network_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "support/main_win_fixture.h"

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
        QCOMPARE(told, QStringList{velmoracore::SecretStore::UNAVAILABLE_TEXT});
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
};

QTEST_MAIN(TstSettingsNoSecretStore)
#include "tst_settings_no_secret_store.moc"
