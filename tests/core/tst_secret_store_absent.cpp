// The secret store with no secret service (no session bus): secrets live for this run only,
// the user is told once, and no secret reaches a settings file.
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

using namespace velmoracore;

class TstSecretStoreAbsent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secrets_are_kept_for_the_run_and_the_user_told_once()
    {
        QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
        SecretStore &store = secret_store_glbl();
        // The main thread never waits on the service: its refusal is known once it answers.
        store.write(QStringLiteral("k/1"), QStringLiteral("first-secret"));
        QTRY_VERIFY(!store.is_available());
        QCOMPARE(store.read(QStringLiteral("k/1")), std::optional<QString>(QStringLiteral("first-secret")));
        QVERIFY(!store.write(QStringLiteral("k/2"), QStringLiteral("second")));
        store.remove(QStringLiteral("k/2"));
        QVERIFY(!store.read(QStringLiteral("k/2")));

        // A notice found before the application listens is passed on when it does, once.
        QStringList told;
        store.set_unavailable_notice([&](const QString &t) { told << t; });
        QTRY_COMPARE(told, QStringList{SecretStore::UNAVAILABLE_TEXT});
        QCOMPARE(told[0], QStringLiteral("No secret store is available: this password is kept until the application closes."));
        store.write(QStringLiteral("k/3"), QStringLiteral("third"));
        store.read(QStringLiteral("k/4"));
        QCOMPARE(told.size(), 1);

        // The accounts' tokens stay out of core.conf and are read back in this run.
        K8sConfig c;
        c.host_url = QStringLiteral("https://console.example.org");
        c.email = QStringLiteral("u@x");
        c.set_refresh_token(QStringLiteral("refresh-secret"));
        c.set_password(QStringLiteral("password-secret"));
        core_conf_glbl().k8s_config_list = QList<K8sConfig>{c};
        QFile f(core_conf_glbl().conf_file_path());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("console.example.org"));
        QVERIFY(!text.contains("refresh-secret") && !text.contains("password-secret"));
        const QList<K8sConfig> back = core_conf_glbl().k8s_config_list;
        QCOMPARE(back.size(), 1);
        QCOMPARE(back[0].refresh_token(), QStringLiteral("refresh-secret"));
        QCOMPARE(back[0].password(), QStringLiteral("password-secret"));
        QCOMPARE(told.size(), 1);
    }
};

QTEST_MAIN(TstSecretStoreAbsent)
#include "tst_secret_store_absent.moc"
