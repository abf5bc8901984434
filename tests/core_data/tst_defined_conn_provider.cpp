// Saved connections through their region's provider: the per-user catalogue file (create,
// list, get, update, delete; no secret in the file, owner-only; a damaged file), the secrets
// in the private secret service, two task threads at once, and a Kubernetes region's console
// played by a scripted server (a failing and a slow answer).
#include "core/base/core_def.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/defined_connection_provider.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_secrets.h"
#include "support/scripted_http_server.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <thread>

using namespace velmoracore;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Tests how saved connections are stored and read back, taking a provider from the factory for a
// local, an AWS or a Kubernetes region. For the first two, entries go to one catalogue file
// divided by region; for the last, they go over HTTP to a scripted server. In both cases the
// secrets travel apart from the entry, to the secret store under the connection's uuid, and are
// joined to it again on reading. The catalogue is removed before each test, while main can also
// run the program as a child process that lists what its parent saved.
std::shared_ptr<S3ConnConf> s3_conf(const QString &bucket, const QString &secret)
{
    auto c = std::make_shared<S3ConnConf>(QStringLiteral("finance/"));
    c->s3_bucket = bucket;
    c->aws_access_key_id = QStringLiteral("AKIA-TEST");
    c->aws_secret_access_key = secret;
    c->aws_region = QStringLiteral("eu-west-1");
    return c;
}

// The fields are set by name through set_value, unlike the plain members of the S3 form, and the
// password may be an empty string.
std::shared_ptr<RelationalConnConf> pg_conf(const QString &password)
{
    auto c = std::make_shared<RelationalConnConf>(VMRConn::POSTGRESQL);
    c->set_value(QStringLiteral("host"), QStringLiteral("db.example"));
    c->set_value(QStringLiteral("port"), 5432);
    c->set_value(QStringLiteral("database"), QStringLiteral("sales"));
    c->set_value(QStringLiteral("username"), QStringLiteral("ana"));
    c->set_value(QStringLiteral("password"), password);
    return c;
}

// Gives an empty array when the file can't be opened, so a check that some text is absent means
// little until another check has found text that must be there.
QByteArray catalogue_bytes()
{
    QFile f(DefinedConnectionProvider::catalogue_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives the catalogue a second region beside the local one, used to show that entries don't mix.
CloudRegionPtr aws_region()
{
    auto r = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));
    r->account = QStringLiteral("111");
    return r;
}

} // namespace

class TstDefinedConnProvider : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init before each test function, so every test starts without a catalogue;
    // removing a file that isn't there does no harm. Secrets written by earlier tests are not
    // cleared here.
    void init() { QFile::remove(DefinedConnectionProvider::catalogue_path()); }

    void catalogue_round_trip()
    {
        const auto region = CloudRegions::get_local_container_region();
        const auto p = DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        // create returns the new uuid together with a result. This call gives a folder path and
        // turns writing off; the next one leaves both to their defaults, which the listing later
        // shows as no path and writing allowed.
        const auto [s3_uuid, r1] = p->create(QStringLiteral("Sales bucket"), s3_conf("sales", "sk-S3-SECRET-1"),
                                             QStringLiteral("Finance/Q4"), false);
        QVERIFY(r1.success);
        const auto [pg_uuid, r2] = p->create(QStringLiteral("Sales db"), pg_conf("pg-PASSWORD-1"));
        QVERIFY(r2.success);
        QVERIFY(!s3_uuid.isEmpty() && s3_uuid != pg_uuid);
        // Another region of the file holds nothing of these.
        QVERIFY(DefinedConnectionProviderFactory::get_defined_conn_provider(aws_region())
                    ->get_conn_list(DefinedConnectionType::DATA_CONNECTION)
                    .isEmpty());

        // A fresh provider (as after a restart) lists both with their secrets.
        const auto again = DefinedConnectionProviderFactory::get_defined_conn_provider(region);
        const auto list = again->get_conn_list(DefinedConnectionType::DATA_CONNECTION);
        // The entries are expected in the order they were created, as the checks below use index 0
        // for the bucket and 1 for the database.
        QCOMPARE(list.size(), 2);
        QVERIFY(again->get_conn_list(DefinedConnectionType::MODEL).isEmpty());
        const auto s3 = std::dynamic_pointer_cast<S3ConnConf>(list[0]->conn_conf);
        QVERIFY(s3);
        QCOMPARE(list[0]->uuid, s3_uuid);
        QCOMPARE(list[0]->tree_path, std::optional<QString>(QStringLiteral("Finance/Q4")));
        // can_write is the value given to create, while editable is separate: an entry with
        // writing turned off can still be edited.
        QVERIFY(!list[0]->can_write && list[0]->editable);
        QCOMPARE(s3->aws_secret_access_key, QStringLiteral("sk-S3-SECRET-1"));
        QCOMPARE(s3->s3_bucket, QStringLiteral("sales"));
        // The description is meant for display, so it carries the connection's name but no part of
        // the secret.
        QVERIFY(list[0]->friendly_desc.contains(QStringLiteral("Sales bucket")));
        QVERIFY(!list[0]->friendly_desc.contains(QStringLiteral("sk-S3")));
        const auto pg = std::dynamic_pointer_cast<RelationalConnConf>(list[1]->conn_conf);
        QVERIFY(pg && list[1]->can_write && !list[1]->tree_path);
        QCOMPARE(pg->value(QStringLiteral("password")).toString(), QStringLiteral("pg-PASSWORD-1"));
        // The port must return as a number after its trip through the file.
        QCOMPARE(pg->value(QStringLiteral("port")).toLongLong(), 5432);

        // The secrets went to the secret service itself (a write it does not keep marks the
        // store unavailable), under the connection's uuid.
        QVERIFY(secret_store_glbl().is_available());
        QCOMPARE(secret_store_glbl().read(ConnSecrets::key(s3_uuid, QStringLiteral("aws_secret_access_key"))),
                 std::optional<QString>(QStringLiteral("sk-S3-SECRET-1")));

        // get, update, get.
        auto [got, r3] = again->get_conn(pg_uuid);
        QVERIFY(r3.success && got);
        QCOMPARE(got->name, QStringLiteral("Sales db"));
        // The change is made on a clone, so the configuration held by the fetched entry stays as
        // it was. The static cast relies on this uuid having been created from a relational
        // configuration.
        auto edited = std::static_pointer_cast<RelationalConnConf>(got->conn_conf->clone());
        edited->set_value(QStringLiteral("password"), QStringLiteral("pg-PASSWORD-2"));
        // An update replaces name, configuration, path and write flag together; the entry read
        // back must show all four new values under the same uuid.
        QVERIFY(again->update(pg_uuid, QStringLiteral("Sales db 2"), edited, QStringLiteral("Ops"), false).success);
        auto [updated, r4] = again->get_conn(pg_uuid);
        QVERIFY(r4.success && updated);
        QCOMPARE(updated->name, QStringLiteral("Sales db 2"));
        QCOMPARE(updated->tree_path, std::optional<QString>(QStringLiteral("Ops")));
        QVERIFY(!updated->can_write);
        QCOMPARE(std::static_pointer_cast<RelationalConnConf>(updated->conn_conf)->value(QStringLiteral("password")).toString(),
                 QStringLiteral("pg-PASSWORD-2"));

        // No secret in the file, which only its owner may read.
        const QByteArray bytes = catalogue_bytes();
        // Finding the new name first proves that the file was read, which gives the checks for
        // absent secrets their meaning. The replaced password is looked for as well as the new
        // one.
        QVERIFY(bytes.contains("Sales db 2"));
        for (const char *secret : {"sk-S3-SECRET-1", "pg-PASSWORD-1", "pg-PASSWORD-2"})
            QVERIFY2(!bytes.contains(secret), secret);
        // The mask keeps the read and write bits of group and others, and none may remain set. The
        // owner's own bits are not compared.
        QCOMPARE(QFile::permissions(DefinedConnectionProvider::catalogue_path()) &
                     (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        // Delete takes the entry and its secrets; unknown uuids fail.
        QVERIFY(again->delete_conn(s3_uuid).success);
        // The second delete of the same uuid must fail, and an update must not bring the entry
        // back by creating it.
        QVERIFY(!again->delete_conn(s3_uuid).success);
        QVERIFY(!again->update(s3_uuid, QStringLiteral("x"), s3_conf("x", "y")).success);
        // Looking up an unknown uuid is not an error: the call succeeds with a null entry. Callers
        // must therefore test both parts, unlike with delete and update, which report failure.
        auto [gone, r5] = again->get_conn(s3_uuid);
        QVERIFY(r5.success && !gone);
        QCOMPARE(again->get_conn_list(DefinedConnectionType::DATA_CONNECTION).size(), 1);
        // An empty optional shows that the secret left the store with its entry.
        QVERIFY(!secret_store_glbl().read(ConnSecrets::key(s3_uuid, QStringLiteral("aws_secret_access_key"))));
    }

    // After a restart the connection comes back with its secret from the secret service.
    void restart_brings_back_the_secrets()
    {
        const auto p = DefinedConnectionProviderFactory::get_defined_conn_provider(CloudRegions::get_local_container_region());
        QVERIFY(p->create(QStringLiteral("Kept"), s3_conf("kept", "sk-RESTART-SECRET")).second.success);
        // The write goes to the store's own thread; the application's end waits for it as here.
        QVERIFY(secret_store_glbl().flush(30000));
        QProcess child;
        // The child starts from a copy of this process's environment, so settings that decide
        // where files and secrets are found stay the same; the expected value is added for the
        // child to compare.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("EXPECTED_SECRET"), QStringLiteral("sk-RESTART-SECRET"));
        child.setProcessEnvironment(env);
        // The program starts itself again with an option that main handles before any test runs.
        // The child therefore never calls init, which would delete the catalogue it has to read.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--list-in-new-process")});
        // False here means that the child did not finish in time, so the output is read after its
        // end.
        QVERIFY(child.waitForFinished(velmora_test::wait_ms()));
        QVERIFY(child.readAllStandardOutput().contains("secret-matches"));
    }

    void damaged_catalogue_is_kept()
    {
        const QString path = DefinedConnectionProvider::catalogue_path();
        // The folder may not exist yet when this test runs alone, and opening a file for writing
        // does not create it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The text breaks off inside an entry, with objects and arrays still open, so it can't be
        // parsed as JSON.
        const QByteArray damaged = "{\"regions\": {\"local\": [ {\"uuid\": ";
        {
            // The inner block closes the file, which writes out its buffer before the provider
            // reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(damaged);
        }
        const auto p = DefinedConnectionProviderFactory::get_defined_conn_provider(CloudRegions::get_local_container_region());
        // A try block is used because the message is checked too: it must name the file, which a
        // check of the exception type alone would not show.
        try {
            p->get_conn_list(DefinedConnectionType::DATA_CONNECTION);
            QFAIL("a damaged catalogue was listed");
        } catch (const IOError &e) {
            QVERIFY(e.message().contains(path));
        }
        // Writes fail with the file's name, a copy is kept, and the file is not written over.
        for (int i = 0; i < 2; ++i) {
            try {
                p->create(QStringLiteral("x"), s3_conf("b", "s"));
                QFAIL("a damaged catalogue was written");
            } catch (const IOError &e) {
                QVERIFY(e.message().contains(path));
            }
            QVERIFY_THROWS_EXCEPTION(IOError, p->delete_conn(QStringLiteral("u")));
        }
        // The damaged bytes must still be in place, unchanged by the refused writes.
        QCOMPARE(catalogue_bytes(), damaged);
        const auto copies = QDir(QFileInfo(path).absolutePath())
                                .entryList({QFileInfo(path).fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
        QCOMPARE(copies.size(), 1); // retried saves keep one copy
        QFile copy(QFileInfo(path).absolutePath() + QLatin1Char('/') + copies.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), damaged);
    }

    // Two threads creating at once: nothing is lost.
    void two_threads_at_once()
    {
        // Both threads use this one provider object, so the test covers calls on a shared provider
        // rather than on two separate ones.
        const auto p = DefinedConnectionProviderFactory::get_defined_conn_provider(aws_region());
        QStringList uuids_a, uuids_b;
        // Each thread appends to its own list, so the lists need no lock. A failed create adds
        // nothing and shows up later as a total below 30.
        auto work = [&](QStringList &out, const QString &tag) {
            for (int i = 0; i < 15; ++i) {
                auto [uuid, r] = p->create(tag + QString::number(i), pg_conf(QString()));
                if (r.success)
                    out.append(uuid);
            }
        };
        std::thread a([&] { work(uuids_a, QStringLiteral("a")); });
        std::thread b([&] { work(uuids_b, QStringLiteral("b")); });
        // Both threads must have ended before their lists are read.
        a.join();
        b.join();
        QCOMPARE(uuids_a.size() + uuids_b.size(), 30);
        // The results alone could hide a lost entry: if one thread saved over the other's change,
        // both creates would report success but the file would hold fewer than 30. The count is
        // exact because init removed the file.
        QCOMPARE(p->get_conn_list(DefinedConnectionType::DATA_CONNECTION).size(), 30);
    }

    void kubernetes_region_at_its_console()
    {
        ScriptedHttpServer console;
        QVERIFY(console.is_listening());
        auto region = std::make_shared<K8sRegion>(QStringLiteral("k8s-eu"));
        // The address of the scripted server is put in the region before the provider is made from
        // it.
        region->k8s_config.host_url = console.url_text();
        const auto p = DefinedConnectionProviderFactory::get_defined_conn_provider(region);

        // The answer must be in place before the call it serves. Here the console chooses the
        // uuid, and create has to return that one.
        console.set_response("POST", QStringLiteral("/api/v1/defined_connections"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"uuid", "c-1"}})));
        const auto [uuid, created] = p->create(QStringLiteral("Lake"), s3_conf("lake", "sk-K8S-SECRET"), std::nullopt, true);
        QVERIFY(created.success);
        QCOMPARE(uuid, QStringLiteral("c-1"));
        // The last recorded request shows what went over the wire; its body is searched as raw
        // bytes first, so a secret under any key would be found.
        const auto sent = console.requests().last();
        QVERIFY(!sent.body.contains("sk-K8S-SECRET")); // the console never gets a secret
        const QJsonObject entry = sent.json().object();
        QCOMPARE(entry.value("name").toString(), QStringLiteral("Lake"));
        // An absent folder path is sent as a JSON null.
        QVERIFY(entry.value("tree_path").isNull());
        QVERIFY(entry.value("can_write").toBool());

        // The listing gives the entry back with its secret from the store.
        QJsonObject listed = entry;
        listed.insert("uuid", "c-1");
        console.set_response("GET", QStringLiteral("/api/v1/defined_connections"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"defined_connections", QJsonArray{listed}}})));
        const auto list = p->get_conn_list(DefinedConnectionType::DATA_CONNECTION);
        QCOMPARE(console.requests().last().query_value("kind"), QStringLiteral("data_connection"));
        QCOMPARE(list.size(), 1);
        QCOMPARE(std::dynamic_pointer_cast<S3ConnConf>(list[0]->conn_conf)->aws_secret_access_key,
                 QStringLiteral("sk-K8S-SECRET"));

        // The model kind lists model connections.
        console.set_response("GET", QStringLiteral("/api/v1/defined_connections"),
                             ScriptedResponse::json(200, QJsonDocument(QJsonObject{
                                                             {"defined_connections", QJsonArray{QJsonObject{{"uuid", "m-1"}, {"name", "Models"}}}}})));
        // The answer has just a uuid and a name. The entry is marked as a model connection because
        // of the kind asked for, and its configuration pointer stays null, so callers must check
        // it before use.
        const auto models = p->get_conn_list(DefinedConnectionType::MODEL);
        QCOMPARE(console.requests().last().query_value("kind"), QStringLiteral("model"));
        QCOMPARE(models.size(), 1);
        QVERIFY(models[0]->is_model_connection && !models[0]->conn_conf);

        // A failing answer fails the listing and the writes with the console's address.
        console.set_response("GET", QStringLiteral("/api/v1/defined_connections"),
                             ScriptedResponse::json(500, QByteArray("{\"message\": \"down\"}")));
        // A listing has no result object to carry an error, so it throws, whereas the update below
        // returns a failed result with the address in its message.
        QVERIFY_THROWS_EXCEPTION(ConnectionError, p->get_conn_list(DefinedConnectionType::DATA_CONNECTION));
        console.set_response("PUT", QStringLiteral("/api/v1/defined_connections/c-1"),
                             ScriptedResponse::json(503, QByteArray("{}")));
        const OPResult refused = p->update(QStringLiteral("c-1"), QStringLiteral("Lake"), s3_conf("lake", "s"));
        QVERIFY(!refused.success);
        QVERIFY(refused.msg->contains(console.url_text()));

        // A slow answer is waited for.
        console.set_response("GET", QStringLiteral("/api/v1/defined_connections/c-1"),
                             [&] {
                                 auto r = ScriptedResponse::json(200, QJsonDocument(listed));
                                 r.delay_msecs = 700;
                                 return r;
                             }());
        QElapsedTimer timer;
        timer.start();
        auto [got, fetched] = p->get_conn(QStringLiteral("c-1"));
        QVERIFY(fetched.success && got);
        // The limit is 100 ms below the delay, which leaves room for timer inaccuracy while still
        // proving that the call waited.
        QVERIFY(timer.elapsed() >= 600);
        QCOMPARE(got->name, QStringLiteral("Lake"));

        console.set_response("DELETE", QStringLiteral("/api/v1/defined_connections/c-1"),
                             ScriptedResponse::json(200, QByteArray("{}")));
        const OPResult deleted = p->delete_conn(QStringLiteral("c-1"));
        // On failure the test prints the message and details of the result, with an empty text for
        // either one that is not set.
        QVERIFY2(deleted.success, qPrintable(deleted.msg.value_or(QString()) + deleted.details.value_or(QString())));
        QCOMPARE(console.requests().last().method, QByteArray("DELETE"));
    }
};

// The child run of restart_brings_back_the_secrets: a new process lists the local container
// region's connections and says whether the first one's secret matches the expected one
// (given in the environment, never printed).
static int list_in_a_new_process()
{
    const auto list = DefinedConnectionProviderFactory::get_defined_conn_provider(CloudRegions::get_local_container_region())
                          ->get_conn_list(DefinedConnectionType::DATA_CONNECTION);
    // The pointer is null when the list is empty or its first entry is not an S3 connection; both
    // then count as a mismatch.
    const auto s3 = list.isEmpty() ? nullptr : std::dynamic_pointer_cast<S3ConnConf>(list.first()->conn_conf);
    const bool match = s3 && s3->aws_secret_access_key == qEnvironmentVariable("EXPECTED_SECRET");
    // The exit code is 0 either way, so the parent has to read this word to learn the outcome.
    std::printf("%s\n", match ? "secret-matches" : "secret-differs");
    return 0;
}

int main(int argc, char **argv)
{
    // The application object must exist before its arguments are read, and applicationFilePath,
    // used to start the child, needs it too.
    QCoreApplication app(argc, argv);
    // This check comes before qExec, as Qt Test would refuse the option as unknown.
    if (app.arguments().contains(QStringLiteral("--list-in-new-process")))
        return list_in_a_new_process();
    TstDefinedConnProvider t;
    // QTEST_MAIN would normally do this; with a main written by hand it is needed for Qt Test to
    // find test data relative to the source.
    QTEST_SET_MAIN_SOURCE_PATH
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}
#include "tst_defined_conn_provider.moc"
