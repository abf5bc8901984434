// A scripted secret service that takes its time: while it works on any request the UI thread
// keeps running events (the Network page's save, the proxy's password, the AWS users page's
// secret row and the deletion of an AWS user), and each result arrives once it answers.
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/secret_setting.h"
#include "core/base/secret_store.h"
#include "core/cloud/cloud_conf_manager.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "settings/preference_pages/settings_network_tab.h"
#include "settings/preference_window/settings_dialog.h"
#include "support/main_win_fixture.h"

#include <QNetworkProxy>
#include <QThreadPool>
#include <QtTest>

#include <qt6keychain/keychain.h>

#include <atomic>

using namespace velmora;
using velmoracore::core_conf_glbl;
using velmoracore::SecretStore;

namespace {

// Holds secrets in memory. Each request first posts a probe to the UI thread and waits for
// it to run (at most 10 s), then takes a further 300 ms: a request during which the probe
// never ran had the UI thread waiting on it.
class SlowStore {
public:
    SecretStore::ScriptedService service()
    {
        return [this](SecretStore::Op op, const QString &key, const QString &secret) {
            auto probe = std::make_shared<std::atomic<bool>>(false);
            QMetaObject::invokeMethod(qApp, [probe] { *probe = true; }, Qt::QueuedConnection);
            QDeadlineTimer deadline(10000);
            while (!*probe && !deadline.hasExpired())
                QThread::msleep(5);
            QThread::msleep(300);
            QMutexLocker lock(&m_mutex);
            ++m_requests;
            if (!*probe)
                m_blocked << key;
            SecretStore::ServiceAnswer a;
            if (op == SecretStore::Op::Write)
                m_held[key] = secret;
            else if (op == SecretStore::Op::Remove ? !m_held.remove(key) : !m_held.contains(key))
                a.error = QKeychain::EntryNotFound;
            else if (op == SecretStore::Op::Read)
                a.data = m_held.value(key);
            return a;
        };
    }
    void put(const QString &key, const QString &secret)
    {
        QMutexLocker lock(&m_mutex);
        m_held[key] = secret;
    }
    std::optional<QString> held(const QString &key) const
    {
        QMutexLocker lock(&m_mutex);
        return m_held.contains(key) ? std::optional<QString>(m_held.value(key)) : std::nullopt;
    }
    QStringList blocked() const
    {
        QMutexLocker lock(&m_mutex);
        return m_blocked;
    }
    int requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_held.clear();
        m_blocked.clear();
        m_requests = 0;
    }

private:
    mutable QMutex m_mutex;
    QMap<QString, QString> m_held;
    QStringList m_blocked;
    int m_requests = 0;
};

const int ANSWERED = 20000; // past the probe's wait: a blocked UI shows as a blocked request

} // namespace

class TstSettingsSlowSecretStore : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    SlowStore store;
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
        QTRY_COMPARE_WITH_TIMEOUT(store.held(pwd_key), std::optional<QString>(QStringLiteral("Pr0xy-secret")), ANSWERED);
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
        QTRY_COMPARE_WITH_TIMEOUT(store.requests(), 1, ANSWERED);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);

        velmoracore::secret_store_glbl().reset_for_tests();
        stored_proxy(QStringLiteral("proxy.example.com"));
        QVERIFY(conf.apply_proxy_settings());
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.example.com"));
        QTRY_COMPARE_WITH_TIMEOUT(QNetworkProxy::applicationProxy().password(), QStringLiteral("Stored-secret"), ANSWERED);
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
        QTRY_COMPARE_WITH_TIMEOUT(page.ui->secret_key_value_label->text(), SettingsAWSUserWidget::SECRET_STORED_TEXT, ANSWERED);
        page.on_delete_user();
        QVERIFY(velmoracore::CloudConfManager().get_cloud_config_list(false).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!store.held(added->secret_key()), ANSWERED);
        QCOMPARE(store.blocked(), QStringList());
    }
};

QTEST_MAIN(TstSettingsSlowSecretStore)
#include "tst_settings_slow_secret_store.moc"
