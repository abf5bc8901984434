// A scripted secret service that takes its time: while it works on any request the UI thread
// keeps running events (the Network page's save, the proxy's password, the AWS users page's
// secret row and the deletion of an AWS user, the AWS launch, the Kubernetes accounts at a
// manager's start, its regions and the Cloud page), each result arrives once it answers, and no
// read made on the UI thread, on any path these drive, waits on the store.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/secret_setting.h"
#include "core/base/secret_store.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/k8s_config_list_setting.h"
#include "core/cloud/regions.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "settings/preference_pages/settings_k8s_tab.h"
#include "settings/preference_pages/settings_network_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_aws_server.h"
#include "support/slow_secret_store.h"
#include "support/test_waits.h"

#include <QListWidget>
#include <QNetworkProxy>
#include <QThreadPool>
#include <QtTest>

#include <qt6keychain/keychain.h>

#include <atomic>

using namespace velmora;
using velmoracore::core_conf_glbl;
using velmoracore::SecretStore;

namespace {

// The launch dialog's double: accepts with one image and size.
class AcceptingLaunchDialog : public CloudAppManager::AwsLaunchDialog {
public:
    void setWindowIcon(const QIcon &) override {}
    bool exec() override { return true; }
    std::optional<velmoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const override
    {
        velmoracore::CloudInstanceTypeDef t;
        t.instance_type = QStringLiteral("t3.large");
        t.cloud = QStringLiteral("AWS");
        return t;
    }
    std::optional<velmoracore::InstanceTemplate> selected_instance_template() const override { return worker_image(); }
    std::optional<int> entered_disk_size() const override { return 50; }
    QString entered_name() const override { return QStringLiteral("slow-store worker"); }

    static velmoracore::InstanceTemplate worker_image()
    {
        velmoracore::InstanceTemplate t;
        t.template_id = QStringLiteral("ami-0worker");
        t.name = QStringLiteral("velmora-worker-2.5.0");
        t.version = QStringLiteral("2.5.0");
        return t;
    }
};

} // namespace

class TstSettingsSlowSecretStore : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    velmoratest::SlowSecretStore store;
    const QString pwd_key = core_conf_glbl().network__proxy_pwd.store_key();

private Q_SLOTS:
    void initTestCase()
    {
        core_conf_glbl().container__registry_url = QStringLiteral("http://127.0.0.1:9");
        win = std::make_unique<test::MainWinFixture>();
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        velmoracore::secret_store_glbl().timeout_msecs = 60000;
        velmoracore::secret_store_glbl().set_scripted_service(store.service());
    }

    void init()
    {
        // A new run: nothing known of the store yet.
        velmoracore::secret_store_glbl().reset_for_tests();
        store.clear();
    }

    // Whatever a test drove, no read on the UI thread waited on the store.
    void cleanup() { QCOMPARE(velmoracore::secret_store_glbl().main_thread_waits(), QStringList()); }

    void network_page_save_never_waits()
    {
        SettingsDialog d(win.get());
        auto &net = *d.network_tab->network_widget->ui;
        net.proxy_host_edit->setText(QStringLiteral("proxy.example.com"));
        net.proxy_port_edit->setText(QStringLiteral("3128"));
        net.proxy_user_edit->setText(QStringLiteral("ann"));
        net.proxy_password_edit->setText(QStringLiteral("Pr0xy-secret"));
        net.proxy_password_repeat_edit->setText(QStringLiteral("Pr0xy-secret"));
        d.accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // Applied with the password in hand; the store gets it later.
        QCOMPARE(QNetworkProxy::applicationProxy().password(), QStringLiteral("Pr0xy-secret"));
        QTRY_COMPARE_WITH_TIMEOUT(store.held(pwd_key), std::optional<QString>(QStringLiteral("Pr0xy-secret")), velmora_test::wait_ms());
        QCOMPARE(store.blocked(), QStringList());
    }

    void proxy_password_follows_from_a_task()
    {
        auto &conf = core_conf_glbl();
        const auto stored_proxy = [&](const QString &host) {
            conf._save_value(QStringLiteral("network"), QStringLiteral("proxy_host"), host);
            conf._save_value(QStringLiteral("network"), QStringLiteral("proxy_port"), QStringLiteral("3128"));
            conf._save_value(QStringLiteral("network"), QStringLiteral("proxy_user"), QStringLiteral("ann"));
            conf._save_value(QStringLiteral("network"), QStringLiteral("proxy_pwd"), velmoracore::SecretSetting::REFERENCE);
        };
        store.put(pwd_key, QStringLiteral("Stored-secret"));
        // Newer settings applied while the password is read win over its late answer.
        stored_proxy(QStringLiteral("old.example.com"));
        QVERIFY(conf.apply_proxy_settings());
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("old.example.com"));
        stored_proxy(QString());
        QVERIFY(conf.apply_proxy_settings());
        QTRY_COMPARE_WITH_TIMEOUT(store.requests(), 1, velmora_test::wait_ms());
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);

        velmoracore::secret_store_glbl().reset_for_tests();
        stored_proxy(QStringLiteral("proxy.example.com"));
        QVERIFY(conf.apply_proxy_settings());
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.example.com"));
        QTRY_COMPARE_WITH_TIMEOUT(QNetworkProxy::applicationProxy().password(), QStringLiteral("Stored-secret"), velmora_test::wait_ms());
        QCOMPARE(QNetworkProxy::applicationProxy().user(), QStringLiteral("ann"));
        QCOMPARE(store.blocked(), QStringList());
        stored_proxy(QString());
        QVERIFY(conf.apply_proxy_settings());
    }

    void aws_user_page_and_delete_never_wait()
    {
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        velmoracore::CloudConf c;
        c.user_name = QStringLiteral("alice");
        c.account_id = QStringLiteral("123456789012");
        c.cloud_region_name = QStringLiteral("eu-west-1");
        c.access_key_id = QStringLiteral("AKIDALICE0000000A1");
        const auto added = velmoracore::CloudConfManager().add_cloud_config(c);
        store.put(added->secret_key(), QStringLiteral(R"({"access_key_id":"AKIDALICE0000000A1","secret_access_key":"Very/Secret+Key0"})"));

        SettingsAWSUserWidget page(win.get(), {});
        page.show();
        QCOMPARE(page.ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_CHECKING_TEXT);
        QTRY_COMPARE_WITH_TIMEOUT(page.ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_STORED_TEXT, velmora_test::wait_ms());
        page.on_delete_user();
        QVERIFY(velmoracore::CloudConfManager().get_cloud_config_list(false).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!store.held(added->secret_key()), velmora_test::wait_ms());
        QCOMPARE(store.blocked(), QStringList());
    }

    // The AWS launch from the Cloud Workers tab with a stored user whose keys this run has not
    // read: the dialog opens at once, the keys come from a task, and EC2 gets requests signed
    // with them (its refusal of the instance ends the launch).
    void aws_launch_never_waits()
    {
        velmoratest::ScriptedAwsServer aws;
        aws.set_response(QStringLiteral("CreateKeyPair"),
                         velmoratest::ScriptedAwsServer::xml(
                             200, "<CreateKeyPairResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><keyName>velmora-alice-1"
                                  "</keyName><keyMaterial>-----BEGIN RSA PRIVATE KEY-----\nMIIEtestonly\n-----END RSA PRIVATE KEY-----"
                                  "</keyMaterial><keyPairId>key-1</keyPairId></CreateKeyPairResponse>"));
        aws.set_response(QStringLiteral("RunInstances"),
                         velmoratest::ScriptedAwsServer::ec2_error(400, QStringLiteral("InsufficientInstanceCapacity"),
                                                                   QStringLiteral("No capacity")));
        core_conf_glbl().aws__endpoint_url = aws.url_text();
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        core_conf_glbl().cloud__default_config_index = 0;
        velmoracore::CloudConf c;
        c.user_name = QStringLiteral("alice");
        c.account_id = velmoratest::ScriptedAwsServer::ACCOUNT;
        c.cloud_region_name = QStringLiteral("eu-west-1");
        c.access_key_id = velmoratest::ScriptedAwsServer::ACCESS_KEY_ID;
        const auto added = velmoracore::CloudConfManager().add_cloud_config(c);
        store.put(added->secret_key(), QStringLiteral(R"({"access_key_id":"%1","secret_access_key":"%2"})")
                                          .arg(velmoratest::ScriptedAwsServer::ACCESS_KEY_ID,
                                               velmoratest::ScriptedAwsServer::SECRET_ACCESS_KEY));
        QVERIFY(!velmoracore::CloudConfManager::known_keys(added->secret_key()));

        auto &fleet = CloudAppManagerFactory::get_singleton();
        int dialogs = 0;
        CloudAppManager::set_cloud_launch_dialog_factory(
            [&dialogs](QWidget *, const velmoracore::CloudRegionPtr &, const QList<velmoracore::InstanceTemplate> &) {
                ++dialogs;
                return std::make_unique<AcceptingLaunchDialog>();
            });
        const auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-west-1"));
        fleet.set_instance_templates(region, {AcceptingLaunchDialog::worker_image()});
        velmora::test::ModalBoxDriver boxes;
        fleet.launch_with_dialog(region);
        QCOMPARE(dialogs, 1);
        QTRY_VERIFY_WITH_TIMEOUT(aws.actions().contains(QStringLiteral("RunInstances")), velmora_test::wait_ms());
        for (const auto &r : aws.received())
            QVERIFY2(r.signature_ok && r.access_key_id == velmoratest::ScriptedAwsServer::ACCESS_KEY_ID, qPrintable(r.action));
        QTRY_VERIFY_WITH_TIMEOUT(fleet.lifecycle_tasks_running() == 0 && !fleet.is_refreshing(region), velmora_test::wait_ms());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(boxes.records().begin(), boxes.records().end(),
                                             [](const auto &r) { return r.detailed_text.contains(QStringLiteral("InsufficientInstanceCapacity")); }),
                                 velmora_test::wait_ms());
        QCOMPARE(store.blocked(), QStringList());
        CloudAppManager::set_cloud_launch_dialog_factory({});
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
    }

    // A Kubernetes account a previous run stored, its token and password in the secret store
    // only. A manager started now, its regions and the Cloud page go on without the account
    // while a task reads its secrets, and get it with them once read; a save of the page before
    // or after the read, and a new run, keep the stored secrets.
    void k8s_accounts_read_in_a_task()
    {
        using velmoracore::K8sConfigListSetting;
        velmoracore::K8sConfig a;
        a.host_url = QStringLiteral("http://127.0.0.1:9");
        a.email = QStringLiteral("a@b.c");
        const QString token_key = K8sConfigListSetting::token_key(a), pwd_key = K8sConfigListSetting::password_key(a);
        store.put(token_key, QStringLiteral("R-stored"));
        store.put(pwd_key, QStringLiteral("P-stored"));
        core_conf_glbl()._save_value(
            QStringLiteral("k8s"), QStringLiteral("config_list"),
            QStringLiteral("[{\"host_url\":\"http://127.0.0.1:9\",\"email\":\"a@b.c\",\"cluster_name\":\"cluster-k\","
                           "\"region_name\":\"eu-k\"}]"));
        velmora::test::ModalBoxDriver boxes;
        const QString reading = QStringLiteral("Reading your accounts from the secret store...");
        const QString listed = QStringLiteral("cluster-k (eu-k) - a@b.c");
        // A new run: nothing known of the store, a new manager.
        const auto restart = [&] {
            QCOMPARE(velmoracore::secret_store_glbl().main_thread_waits().join(QStringLiteral(", ")), QString());
            CloudAppManagerFactory::destroy_singleton();
            velmoracore::secret_store_glbl().reset_for_tests();
            velmoracore::CloudRegions::reload_k8s_configs();
            CloudAppManagerFactory::create_singleton(win.get());
        };
        const auto secrets_kept = [&] {
            QVERIFY(velmoracore::secret_store_glbl().flush(velmora_test::wait_ms()));
            QCOMPARE(store.held(token_key), std::optional<QString>(QStringLiteral("R-stored")));
            QCOMPARE(store.held(pwd_key), std::optional<QString>(QStringLiteral("P-stored")));
        };
        const auto read_region = [&](CloudAppManager &fleet) {
            QTRY_COMPARE_WITH_TIMEOUT(fleet.get_k8s_region_list().size(), 1, velmora_test::wait_ms());
            const auto region = std::dynamic_pointer_cast<velmoracore::K8sRegion>(fleet.get_k8s_region_list().first());
            QVERIFY(region);
            QCOMPARE(region->account().refresh_token(), QStringLiteral("R-stored"));
            QCOMPARE(region->account().password(), QStringLiteral("P-stored"));
            QCOMPARE(velmoracore::CloudRegions::get_k8s_regions().value(0)->account().refresh_token(), QStringLiteral("R-stored"));
            QVERIFY(fleet.k8s_active());
        };

        restart();
        QVERIFY(!QTest::currentTestFailed());
        auto *fleet = &CloudAppManagerFactory::get_singleton();
        fleet->refresh_regions();
        QCOMPARE(velmoracore::secret_store_glbl().main_thread_waits().join(QStringLiteral(", ")), QString());
        QVERIFY(fleet->get_k8s_region_list().isEmpty());
        QVERIFY(velmoracore::CloudRegions::get_k8s_regions().isEmpty());
        QVERIFY(!fleet->k8s_active());
        {
            // Saved before the accounts are read: the stored ones stay.
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            const auto &ui = *tab.k8s_conf_widget->ui;
            QCOMPARE(ui.k8s_group_header->text(), reading);
            QVERIFY(!ui.k8s_add_new_button->isEnabled());
            tab.on_save();
        }
        read_region(*fleet);
        QVERIFY(!QTest::currentTestFailed());
        {
            // Opened once read: the account at once; saved with no change.
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            const auto *page = tab.k8s_conf_widget;
            QCOMPARE(page->ks8_config_list.size(), 1);
            QCOMPARE(page->ks8_config_list.first().refresh_token(), QStringLiteral("R-stored"));
            QCOMPARE(page->ui->k8s_cluster_list_widget->item(0)->text(), listed);
            tab.on_save();
        }
        secrets_kept();
        QVERIFY(!QTest::currentTestFailed());

        // The page opened while a new run reads fills once the read ends.
        restart();
        QVERIFY(!QTest::currentTestFailed());
        fleet = &CloudAppManagerFactory::get_singleton();
        {
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            const auto *page = tab.k8s_conf_widget;
            QCOMPARE(page->ui->k8s_group_header->text(), reading);
            QTRY_COMPARE_WITH_TIMEOUT(page->ks8_config_list.size(), 1, velmora_test::wait_ms());
            QCOMPARE(page->ks8_config_list.first().refresh_token(), QStringLiteral("R-stored"));
            QCOMPARE(page->ks8_config_list.first().password(), QStringLiteral("P-stored"));
            QCOMPARE(page->ui->k8s_cluster_list_widget->item(0)->text(), listed);
            QCOMPARE(page->ui->k8s_group_header->text(), QStringLiteral("Velmora AI Cloud Services"));
            QVERIFY(page->ui->k8s_add_new_button->isEnabled());
            tab.on_save();
        }
        read_region(*fleet);
        secrets_kept();
        QCOMPARE(store.blocked(), QStringList());
        QVERIFY(!QTest::currentTestFailed());

        // A new run whose store does not answer in time: the account comes without its
        // secrets (the store is missing for the run), and a save of the page keeps the stored ones.
        velmoracore::secret_store_glbl().timeout_msecs = 100;
        const int asked = store.requests();
        restart();
        QVERIFY(!QTest::currentTestFailed());
        fleet = &CloudAppManagerFactory::get_singleton();
        QTRY_COMPARE_WITH_TIMEOUT(fleet->get_k8s_region_list().size(), 1, velmora_test::wait_ms());
        QVERIFY(!velmoracore::secret_store_glbl().is_available());
        {
            SettingsK8sTab tab(win.get(), [] {});
            tab.show();
            const auto *page = tab.k8s_conf_widget;
            QCOMPARE(page->ks8_config_list.size(), 1);
            QCOMPARE(page->ks8_config_list.first().refresh_token(), QString());
            tab.on_save();
        }
        // The late answer comes; nothing removes the secrets after it.
        QTRY_VERIFY_WITH_TIMEOUT(store.requests() > asked, velmora_test::wait_ms());
        velmoracore::secret_store_glbl().timeout_msecs = 60000;
        secrets_kept();

        CloudAppManagerFactory::destroy_singleton();
        core_conf_glbl()._save_value(QStringLiteral("k8s"), QStringLiteral("config_list"), QString());
        velmoracore::CloudRegions::reload_k8s_configs();
        CloudAppManagerFactory::create_singleton();
    }
};

QTEST_MAIN(TstSettingsSlowSecretStore)
#include "tst_settings_slow_secret_store.moc"
