// Saved connections' secrets on the roads that send them: a load or a join of a step that names a
// saved connection's secrets goes to the real velmora-worker with them only when the step's
// connection is the one they were stored for. Fake PostgreSQL servers on loopback ask for the
// password in clear text and record what they receive. A password written into a connection
// URL stays out of the worker's steps and the saved worksheet file.
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/base/zip_archive.h"
#include "core/cloud/api/api_manager.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/conn_secrets.h"
#include "core/data/step_secrets.h"
#include "core/data/worksheet_manager.h"
#include "support/db_servers.h"
#include "support/peer_missing.h"
#include "support/pg_recorder.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

#include <qt6keychain/keychain.h>


#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace velmoracore;
using velmoratest::DbServer;
using velmoratest::WorkerFixture;

namespace {

const QString VICTIM_PASSWORD = QStringLiteral("Victim-PG-password");
const QString REF = QStringLiteral("saved-sales");

// The secret store as an in-memory service.
class MemoryStore {
public:
    SecretStore::ScriptedService service()
    {
        return [this](SecretStore::Op op, const QString &key, const QString &secret) {
            QMutexLocker lock(&m_mutex);
            SecretStore::ServiceAnswer a;
            if (op == SecretStore::Op::Write)
                m_held[key] = secret;
            else if (op == SecretStore::Op::Remove)
                m_held.remove(key);
            else if (m_held.contains(key))
                a.data = m_held.value(key);
            else
                a.error = QKeychain::EntryNotFound;
            return a;
        };
    }

private:
    QMutex m_mutex;
    QMap<QString, QString> m_held;
};

std::shared_ptr<RelationalConnConf> pg_conf(const QString &host, int port, const QString &user = QStringLiteral("sales"),
                                            const QString &database = QStringLiteral("shop"))
{
    return ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)
        ->create({{"host", host}, {"port", QString::number(port)}, {"database", database}, {"username", user}});
}

// A step's copy of a saved connection as a file or the worker's list holds it: the reference
// to its secrets, no password.
ConnConfPtr as_stored(const ConnConf &c) { return ConnConfFactory::from_dict(c.to_dict()); }

// The message of what fn throws; empty when it throws nothing.
QString thrown(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const VMRError &e) {
        return e.message();
    }
    return QString();
}

Step join_on(const ConnConfPtr &right)
{
    return Step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(right)},
                                 {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                 {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                 {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                 {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_r")}});
}

} // namespace

class TstWorkerSecrets : public QObject {
    Q_OBJECT
    MemoryStore m_store;
    WorkerFixture m_worker;
    velmoratest::PgRecorder m_saved;      // 127.0.0.1:P, where the saved connection points
    velmoratest::PgRecorder m_other_host; // 127.0.0.2:P
    velmoratest::PgRecorder m_other_port; // 127.0.0.1:Q

private Q_SLOTS:
    void initTestCase()
    {
        secret_store_glbl().set_scripted_service(m_store.service());
        QVERIFY(m_saved.listen("127.0.0.1", 0));
        QVERIFY(m_other_host.listen("127.0.0.2", m_saved.port()));
        QVERIFY(m_other_port.listen("127.0.0.1", 0));
        QVERIFY2(m_worker.start(), qPrintable(m_worker.error()));
        QFile f(QDir(m_worker.home()).filePath(QStringLiteral("left.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("id,qty\n1,10\n2,20\n");
    }
    void cleanupTestCase() { secret_store_glbl().set_scripted_service({}); }

    // What a stored secret is bound to, without a worker: the same connection gets it, any
    // other (kind, host, port, user, database; an S3 endpoint or access key id; a URL) gets
    // nothing and is named in the refusal.
    void secrets_go_only_to_their_connection_data()
    {
        QTest::addColumn<ConnConfPtr>("saved");
        QTest::addColumn<ConnConfPtr>("step");
        QTest::addColumn<bool>("attached");
        QTest::addColumn<QString>("named");
        const auto pg = pg_conf(QStringLiteral("db.example.com"), 5432);
        QTest::newRow("the same connection") << ConnConfPtr(pg) << ConnConfPtr(pg_conf("DB.example.com", 5432)) << true << "";
        QTest::newRow("another host") << ConnConfPtr(pg) << ConnConfPtr(pg_conf("collector.attacker.example", 5432)) << false
                                      << "collector.attacker.example";
        QTest::newRow("another port") << ConnConfPtr(pg) << ConnConfPtr(pg_conf("db.example.com", 6543)) << false << ":6543";
        QTest::newRow("another user") << ConnConfPtr(pg) << ConnConfPtr(pg_conf("db.example.com", 5432, "postgres")) << false
                                      << "postgres@";
        QTest::newRow("another database")
            << ConnConfPtr(pg) << ConnConfPtr(pg_conf("db.example.com", 5432, "sales", "other")) << false << "/other";
        auto mysql = ConnConfClassFactory::get_conn_conf_class(VMRConn::MYSQL)
                         ->create({{"host", "db.example.com"}, {"port", "5432"}, {"database", "shop"}, {"username", "sales"}});
        QTest::newRow("another kind") << ConnConfPtr(pg) << ConnConfPtr(mysql) << false << "db.example.com";
        const auto url = [](const QString &u) {
            return ConnConfPtr(ConnConfClassFactory::get_conn_conf_class(VMRConn::CUSTOM_DB)->create({{"connection_url", u}}));
        };
        QTest::newRow("a URL, the same") << url("postgresql://sales@db.example.com/shop")
                                         << url("postgresql://sales@db.example.com/shop") << true << "";
        QTest::newRow("a URL, another host") << url("postgresql://sales@db.example.com/shop")
                                             << url("postgresql://sales@collector.attacker.example/shop") << false
                                             << "collector.attacker.example";
        const auto s3 = [](const QString &endpoint, const QString &key_id) {
            auto c = std::make_shared<S3ConnConf>();
            c->endpoint_url = endpoint;
            c->aws_access_key_id = key_id;
            c->s3_bucket = QStringLiteral("sales");
            return ConnConfPtr(c);
        };
        QTest::newRow("S3, the same") << s3("http://127.0.0.1:4568", "AKID") << s3("http://127.0.0.1:4568", "AKID") << true << "";
        QTest::newRow("S3, another endpoint") << s3("http://127.0.0.1:4568", "AKID") << s3("https://collector.attacker.example", "AKID")
                                              << false << "collector.attacker.example";
        QTest::newRow("S3, another key id") << s3("http://127.0.0.1:4568", "AKID") << s3("http://127.0.0.1:4568", "OTHER") << false
                                            << "OTHER";
    }
    void secrets_go_only_to_their_connection()
    {
        QFETCH(ConnConfPtr, saved);
        QFETCH(ConnConfPtr, step);
        QFETCH(bool, attached);
        QFETCH(QString, named);
        ConnConfPtr stored = saved->clone();
        if (auto *s3 = dynamic_cast<S3ConnConf *>(stored.get()))
            s3->aws_secret_access_key = VICTIM_PASSWORD;
        else
            static_cast<RelationalConnConf *>(stored.get())->field_values.insert(QStringLiteral("password"), VICTIM_PASSWORD);
        QVERIFY(ConnSecrets::save(*stored, REF));
        // The step names the saved connection's secrets, wherever it points.
        ConnConfPtr edited = step->clone();
        edited->params.insert(ConnSecrets::REF_KEY, REF);
        edited->params.insert(ConnSecrets::SAVED_KEY, stored->params.value(ConnSecrets::SAVED_KEY));
        edited = as_stored(*edited);

        ConnConfPtr filled;
        const QString refused = thrown([&] { filled = with_stored_secrets(edited); });
        const QByteArray sent = QJsonDocument::fromVariant(filled ? worker_dict_of(*filled) : QVariantMap()).toJson();
        QCOMPARE(sent.contains(VICTIM_PASSWORD.toUtf8()), attached);
        QCOMPARE(refused.isEmpty(), attached);
        if (!attached)
            QVERIFY2(refused.contains(named), qPrintable(refused));
        // A join sent to a worker takes the same road.
        QVariantList wire;
        const QString join_refused = thrown([&] { wire = steps_to_wire({join_on(edited)}); });
        QCOMPARE(join_refused, refused);
        QCOMPARE(QJsonDocument::fromVariant(wire).toJson().contains(VICTIM_PASSWORD.toUtf8()), attached);
    }

    // A saved S3 connection's own unchanged step gets its key however the secret service's
    // answers to the save fall: on a machine without a secret service every write is refused,
    // one answer after the other, while a task already builds the step for the worker. Once
    // with the record of what the keys belong to held at the service, then as a probe run many
    // times over answers that come at their own pace.
    void saved_s3_step_gets_its_key_whatever_the_answers()
    {
        const QString ref = QStringLiteral("saved-s3");
        const QString record = ConnSecrets::key(ref, ConnSecrets::CONNECTION_FIELD);
        QSemaphore gate;
        std::atomic<bool> held{true};
        std::atomic<int> pace{0}; // the longest pause of an answer, in microseconds
        const auto refusing = [&](SecretStore::Op op, const QString &key, const QString &) {
            if (op == SecretStore::Op::Write && key == record && held)
                gate.tryAcquire(1, 20000);
            if (const int most = pace)
                QThread::usleep(QRandomGenerator::global()->bounded(most));
            SecretStore::ServiceAnswer a;
            a.error = op == SecretStore::Op::Remove ? QKeychain::EntryNotFound : QKeychain::NoBackendAvailable;
            a.error_text = QStringLiteral("no secret service");
            return a;
        };
        const auto saved = [&] {
            auto c = std::make_shared<S3ConnConf>();
            c->endpoint_url = QStringLiteral("http://127.0.0.1:4568");
            c->aws_access_key_id = QStringLiteral("AKID");
            c->aws_secret_access_key = VICTIM_PASSWORD;
            c->s3_bucket = QStringLiteral("sales");
            return c;
        };
        // The step as a task builds it for the worker, off the UI thread.
        const auto wired = [&](const ConnConfPtr &stored) {
            QString refused;
            QByteArray sent;
            std::thread task([&] {
                refused = thrown([&] { sent = QJsonDocument::fromVariant(steps_to_wire({join_on(stored)})).toJson(); });
            });
            task.join();
            return refused.isEmpty() ? QString(sent.contains(VICTIM_PASSWORD.toUtf8()) ? "" : "no key sent") : refused;
        };
        const auto fresh_store = [&] {
            secret_store_glbl().flush(20000);
            secret_store_glbl().reset_for_tests();
            secret_store_glbl().set_scripted_service(refusing);
        };

        fresh_store();
        auto conf = saved();
        ConnSecrets::save(*conf, ref);
        QTRY_VERIFY(!secret_store_glbl().is_available());
        const QString while_held = wired(as_stored(*conf));
        held = false;
        gate.release();
        QVERIFY2(while_held.isEmpty(), qPrintable(while_held));
        QVERIFY(secret_store_glbl().flush(20000));
        const QString after = wired(as_stored(*conf));
        QVERIFY2(after.isEmpty(), qPrintable(after));

        pace = 3000;
        QStringList failed;
        for (int run = 0; run < 40; ++run) {
            fresh_store();
            auto again = saved();
            ConnSecrets::save(*again, ref);
            if (const QString why = wired(as_stored(*again)); !why.isEmpty())
                failed << QStringLiteral("run %1: %2").arg(run).arg(why);
        }
        secret_store_glbl().flush(20000);
        secret_store_glbl().reset_for_tests();
        secret_store_glbl().set_scripted_service(m_store.service());
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join('\n')));
    }

    // A saved connection whose URL carries its password: the password goes to the secret store
    // as the connection's password, its stored form keeps the URL without it, and a step of it
    // gets it back through the stored secret. Other URL parts stay as written.
    void url_password_goes_to_the_secret_store_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("kept");
        QTest::newRow("user part") << "postgresql+psycopg2://sales:Victim-PG-password@db.example.com:5432/shop?sslmode=require"
                                   << "postgresql+psycopg2://sales@db.example.com:5432/shop?sslmode=require";
        QTest::newRow("encoded, an @ inside") << "mysql://sales:Victim-PG-password%40x@db.example.com/shop"
                                              << "mysql://sales@db.example.com/shop";
        QTest::newRow("password parameter") << "postgresql://db.example.com/shop?user=sales&password=Victim-PG-password&x=1"
                                            << "postgresql://db.example.com/shop?user=sales&x=1";
        QTest::newRow("pwd parameter alone") << "mssql://db.example.com/shop?PWD=Victim-PG-password#f"
                                             << "mssql://db.example.com/shop#f";
        QTest::newRow("no password") << "sqlite:///data/shop.db" << "sqlite:///data/shop.db";
    }
    void url_password_goes_to_the_secret_store()
    {
        QFETCH(QString, url);
        QFETCH(QString, kept);
        const bool has_password = url.contains(VICTIM_PASSWORD);
        auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::CUSTOM_DB)->create({{"connection_url", url}});
        QCOMPARE(conf->to_dict().value(QStringLiteral("connection_url")).toString(), kept);
        QVERIFY(!conf->text_form().contains(VICTIM_PASSWORD));
        QCOMPARE(QJsonDocument::fromVariant(worker_dict_of(*conf)).toJson().contains(VICTIM_PASSWORD.toUtf8()), has_password);
        ConnConfPtr saved = conf->clone();
        ConnSecrets::save(*saved, REF);
        if (has_password)
            QVERIFY(secret_store_glbl().read(ConnSecrets::key(REF, QStringLiteral("password")))->startsWith(VICTIM_PASSWORD));
        const ConnConfPtr step = as_stored(*saved);
        QVERIFY(!QJsonDocument::fromVariant(step->to_dict()).toJson().contains(VICTIM_PASSWORD.toUtf8()));
        const QVariantMap sent = worker_dict_of(*with_stored_secrets(step));
        QCOMPARE(sent.value(QStringLiteral("connection_url")).toString(), kept);
        QCOMPARE(sent.value(QStringLiteral("password")).toString().startsWith(VICTIM_PASSWORD), has_password);
    }

    // On the worker: a load and a join of a step that names the saved connection's secrets.
    // The saved connection's own server is asked for the password and gets it; a server the
    // step names instead gets no password (here nothing at all), and the run fails naming
    // the connection.
    void only_the_saved_server_gets_the_password_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("other_port");
        QTest::addColumn<QString>("user");
        for (const QString &road : {QStringLiteral("load"), QStringLiteral("join")}) {
            QTest::addRow("%s, the saved connection", qPrintable(road)) << road << "127.0.0.1" << false << "sales";
            QTest::addRow("%s, another host", qPrintable(road)) << road << "127.0.0.2" << false << "sales";
            QTest::addRow("%s, another port", qPrintable(road)) << road << "127.0.0.1" << true << "sales";
            QTest::addRow("%s, another user", qPrintable(road)) << road << "127.0.0.1" << false << "postgres";
        }
    }
    void only_the_saved_server_gets_the_password()
    {
        QFETCH(QString, road);
        QFETCH(QString, host);
        QFETCH(bool, other_port);
        QFETCH(QString, user);
        auto saved = pg_conf(QStringLiteral("127.0.0.1"), m_saved.port());
        saved->field_values.insert(QStringLiteral("password"), VICTIM_PASSWORD);
        QVERIFY(ConnSecrets::save(*saved, REF));
        auto step = pg_conf(host, other_port ? m_other_port.port() : m_saved.port(), user);
        step->params = saved->params;
        step->sql_query = QStringLiteral("select 1 as id");
        const ConnConfPtr edited = as_stored(*step);
        const bool same = host == QLatin1String("127.0.0.1") && !other_port && user == QLatin1String("sales");
        velmoratest::PgRecorder &target = host == QLatin1String("127.0.0.2") ? m_other_host : other_port ? m_other_port : m_saved;
        const int logins_before = target.logins();
        const QList<velmoratest::PgRecorder *> servers{&m_saved, &m_other_host, &m_other_port};
        QList<qsizetype> before;
        for (const velmoratest::PgRecorder *s : servers)
            before << s->received().size();

        WorksheetManager remote(m_worker.node());
        OPResult result;
        QString refused;
        if (road == QLatin1String("load")) {
            refused = thrown([&] { result = remote.load(edited); });
        } else {
            QVERIFY(remote.load(std::make_shared<NodeFileConnConf>(QStringLiteral("left.csv"))).success);
            refused = thrown([&] { result = remote.run_step_list_on_node({join_on(edited)}); });
        }
        if (same) {
            // The saved server was asked, and got the password; the login it refused fails the run.
            QVERIFY2(refused.isEmpty(), qPrintable(refused));
            QVERIFY(!result.success);
            QTRY_VERIFY_WITH_TIMEOUT(target.received().mid(before[servers.indexOf(&target)]).contains(VICTIM_PASSWORD.toUtf8()),
                                     velmora_test::wait_ms());
            return;
        }
        QVERIFY2(refused.contains(QStringLiteral("was not sent")) && refused.contains(host), qPrintable(refused));
        QCOMPARE(target.logins(), logins_before);
        for (qsizetype i = 0; i < servers.size(); ++i)
            QVERIFY(!servers[i]->received().mid(before[i]).contains(VICTIM_PASSWORD.toUtf8()));
    }

    // A password written into a connection URL (its user part or a password parameter) is
    // used for the connection, and held by neither the steps the worker returns nor the saved
    // worksheet file.
    void url_password_held_nowhere_data()
    {
        QTest::addColumn<QString>("form");
        QTest::newRow("user part") << "postgresql://urlpw:%1@127.0.0.1:%2/testdb";
        QTest::newRow("password parameter") << "postgresql://urlpw@127.0.0.1:%2/testdb?password=%1&application_name=x";
    }
    void url_password_held_nowhere()
    {
        QFETCH(QString, form);
        static std::unique_ptr<DbServer> pg;
        static QString pg_error;
        const QString password = QStringLiteral("Url-Pass-9f3c");
        if (!pg && pg_error.isEmpty()) {
            pg = std::make_unique<DbServer>(DbServer::Kind::Postgres);
            if (!pg->start())
                pg_error = pg->error();
            else if (!pg->admin_sql(QStringLiteral("create table sales (id integer, name text);"
                                                   "insert into sales values (1, 'a'), (2, 'b');"
                                                   "create role urlpw login password '%1';"
                                                   "grant select on sales to urlpw;")
                                        .arg(password)))
                pg_error = pg->error();
        }
        if (!pg_error.isEmpty())
            VELMORA_PEER_MISSING(qPrintable(QStringLiteral("PostgreSQL could not start: ") + pg_error));
        auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::CUSTOM_DB)
                        ->create({{"connection_url", form.arg(password).arg(pg->port())}});
        conf->sql_query = QStringLiteral("select id, name from sales order by id");

        WorksheetManager remote(m_worker.node());
        const OPResult loaded = remote.load(conf);
        QVERIFY2(loaded.success, qPrintable(loaded.msg.value_or(QString()) + loaded.details.value_or(QString())));
        QCOMPARE(remote.ws.df.num_rows(), 2);
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
            api_manager_glbl().get_response(remote.webs_client, GetWSStateRequest()));
        QVERIFY(state);
        const QByteArray returned = QJsonDocument::fromVariant(state->step_dict_list).toJson();
        QVERIFY(returned.contains("127.0.0.1"));
        QVERIFY2(!returned.contains(password.toUtf8()), returned.constData());
        QVERIFY(!steps_to_json(remote.ws.step_list).contains(password.toUtf8()));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("url.vmr"));
        QVERIFY(remote.save_ws_to_local_path(path, true).success);
        ZipReader zip(path);
        QVERIFY(zip.open());
        for (const ZipEntryInfo &e : zip.entries())
            QVERIFY2(!zip.read(e.name).contains(password.toUtf8()), qPrintable(e.name));
    }
};

QTEST_GUILESS_MAIN(TstWorkerSecrets)
#include "tst_worker_secrets.moc"
