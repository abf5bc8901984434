/*
 * Runs cloud configuration storage, local AWS profiles, instance listing and image templates
 * against a scripted server on a local endpoint, so that both the results and the requests behind
 * them can be checked. The init slot starts a new server, points the global configuration at it
 * and empties the stored configuration list. The tests then build configurations with the small
 * helpers, pass them through CloudConfManager or the global CloudManager, and read back what was
 * stored, what was returned and what the server received. Global objects outlive a single test, so
 * a test sets up the configurations, profile files and node lists it depends on.
 */
#include "core/base/core_conf.h"
#include "core/base/secret_store.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/cloud_instances.h"
#include "support/scripted_aws_server.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;

namespace {

// Makes credentials from the key pair the scripted server knows, with an empty session token.
// Requests signed with them are the ones the tests expect to arrive with signature_ok set.
std::shared_ptr<AWSCloudAuth> good_auth()
{
    return std::make_shared<AWSCloudAuth>(
        AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
}

// Fills in only the fields a caller would type. The default argument is evaluated on each call, so
// configurations made without an explicit auth do not share one AWSCloudAuth object. cloud_region
// is left unset here; tests that need it take it from the entry add_cloud_config returns.
CloudConf conf_of(const QString &user, const QString &region, std::shared_ptr<AWSCloudAuth> auth = good_auth())
{
    CloudConf c;
    c.user_name = user;
    c.account_id = ScriptedAwsServer::ACCOUNT;
    c.cloud_region_name = region;
    c.cloud_auth = std::move(auth);
    return c;
}

// Replaces the whole file on each call, so writing a file with other sections is also how a test
// removes a profile.
void write_file(const QString &path, const QByteArray &text)
{
    // Opening a file for writing does not create its directory, and .aws may not exist yet in the
    // home directory.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Reads the configuration from disk, not from memory, to show what was really written. An
// unreadable file gives empty text, which would satisfy a "does not contain the secret" check by
// itself; the positive contains checks beside it prove that there was text to search.
QByteArray core_conf_text()
{
    QFile f(core_conf_glbl().conf_file_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TstCloudAws : public QObject {
    Q_OBJECT
private:
    // Replaced before each test, so received() counts only the requests of the current test or
    // data row.
    std::unique_ptr<ScriptedAwsServer> m_server;

private Q_SLOTS:
    // Qt Test calls this before every test function and again before every data row. It does not
    // touch the node lists in cloud_manager_glbl() or the keys in the secret store, so a test must
    // not count on either being empty.
    void init()
    {
        // The server has to exist before the next line, since the endpoint address comes from it.
        m_server = std::make_unique<ScriptedAwsServer>();
        core_conf_glbl().aws__endpoint_url = m_server->url_text();
        // An empty JSON array is a valid list with no entries, unlike the broken text used in
        // unreadable_entries_are_skipped_and_kept.
        core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        core_conf_glbl().cloud__default_config_index = 0;
    }

    // A profile's configuration keeps only the profile's name; its keys come from the files
    // whenever the list is read. Adding as default stores and points the index at it.
    void profile_configuration_stores_no_keys_and_becomes_default()
    {
        const QByteArray key = ScriptedAwsServer::ACCESS_KEY_ID.toUtf8();
        const QByteArray secret = ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8();
        write_file(QDir::home().filePath(QStringLiteral(".aws/credentials")),
                   "[work]\naws_access_key_id = " + key + "\naws_secret_access_key = " + secret + "\n");
        CloudConfManager confs;
        // An ordinary entry goes in first and takes position 0, so the default index has to move
        // to 1 when the profile entry is added. With one entry, an index that was never updated
        // would look right.
        confs.add_cloud_config(conf_of(QStringLiteral("typed"), QStringLiteral("us-east-1")));
        CloudConf from_profile = conf_of(QStringLiteral("alice"), QStringLiteral("eu-west-1"));
        from_profile.source = QStringLiteral("profile:work");
        // Set on purpose although the entry comes from a profile: the later check for an empty
        // access_key_id shows that storing drops it.
        from_profile.access_key_id = ScriptedAwsServer::ACCESS_KEY_ID;
        const CloudConfPtr added = confs.add_cloud_config_as_default(from_profile);
        QCOMPARE(core_conf_glbl().cloud__default_config_index.value(), 1);
        // The secret store must have no entry for a profile, or its keys would exist in two places
        // and could differ after the files change.
        QVERIFY(!CloudConfManager::read_keys(added->secret_key()));
        const QByteArray text = core_conf_text();
        QVERIFY(text.contains("profile:work"));
        QVERIFY(!text.contains(secret));
        // The typed entry keeps its (non-secret) key id to tell keys apart; the profile's none.
        QCOMPARE(confs.get_cloud_config_list(false).at(1)->access_key_id, QString());

        // The stored entry holds no keys, so being ready here means that they were looked up in
        // the credentials file through the profile's name.
        const CloudConfPtr def = confs.get_default_cloud_conf();
        QCOMPARE(def->user_name, QStringLiteral("alice"));
        QVERIFY(def->is_ready());
        QCOMPARE(def->cloud_auth->credentials().secret_access_key, ScriptedAwsServer::SECRET_ACCESS_KEY);
        // The profile gone from the files: the entry stays but is not ready.
        write_file(QDir::home().filePath(QStringLiteral(".aws/credentials")), "[other]\n");
        QVERIFY(!confs.get_default_cloud_conf()->is_ready());
        // Reading the list and deciding is_ready send nothing to AWS; readiness here depends on
        // local data alone.
        QVERIFY(m_server->received().isEmpty());
    }

    void stored_configurations()
    {
        CloudConfManager confs;
        QVERIFY(confs.get_cloud_config_list().isEmpty());
        QVERIFY(!confs.get_default_cloud_conf());

        // Three entries, with the first and third in the same region, so the checks below cover
        // both repeated regions and deletions from the front and the end.
        const auto a = confs.add_cloud_config(conf_of(QStringLiteral("alice"), QStringLiteral("us-east-1")));
        const auto b = confs.add_cloud_config(conf_of(QStringLiteral("bob"), QStringLiteral("eu-west-1")));
        const auto c = confs.add_cloud_config(conf_of(QStringLiteral("carol"), QStringLiteral("us-east-1")));
        QVERIFY(!a->conf_id.isEmpty() && a->conf_id != b->conf_id);
        // The file holds the fields, never the secret key.
        const QByteArray text = core_conf_text();
        QVERIFY(text.contains("bob"));
        QVERIFY(text.contains(ScriptedAwsServer::ACCESS_KEY_ID.toUtf8()));
        QVERIFY(!text.contains(ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8()));
        // The keys are in the desktop's secret store (this test runs with a private one).
        QVERIFY(secret_store_glbl().is_available());
        // Checked with contains, not equality, because the stored value may hold more than the
        // secret key itself.
        QVERIFY(secret_store_glbl().read(b->secret_key()).value_or(QString()).contains(ScriptedAwsServer::SECRET_ACCESS_KEY));

        // The list is a snapshot taken before the deletions. Its entries stay usable afterwards,
        // which lets the test delete an entry twice and ask for the key name of a deleted one.
        auto list = confs.get_cloud_config_list();
        QCOMPARE(list.size(), 3);
        QVERIFY(list[1]->is_ready());
        QCOMPARE(list[1]->cloud_auth->credentials().secret_access_key, ScriptedAwsServer::SECRET_ACCESS_KEY);
        // The key joins cloud, account and region, so the same region under two accounts gives two
        // different keys.
        QCOMPARE(list[1]->cloud_region->hash_key(), QStringLiteral("AWS:123456789012:eu-west-1"));

        // Regions follow the configurations, duplicates kept.
        QStringList regions;
        for (const auto &r : CloudRegions::get_aws_regions())
            regions << r->name;
        QCOMPARE(regions, (QStringList{"us-east-1", "eu-west-1", "us-east-1"}));

        // The default follows its entry across deletions; deleting it falls back to the first.
        core_conf_glbl().cloud__default_config_index = 2;
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("carol"));
        // Deleting alice at position 0 moves carol from 2 to 1, so the index has to drop by one.
        // Left at 2, it would be out of range and fall back to bob.
        QVERIFY(confs.delete_cloud_config(list[0]));
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("carol"));
        // Deleting an entry that is already gone returns false and must leave the default where it
        // was; carol is still the default until the next line deletes her.
        QVERIFY(!confs.delete_cloud_config(list[0]));
        QVERIFY(confs.delete_cloud_config(list[2]));
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("bob"));
        // Deleting a configuration also deletes its keys, checked through the manager and directly
        // in the secret store. Otherwise keys would stay behind with no entry pointing to them.
        QVERIFY(!CloudConfManager::read_keys(list[2]->secret_key()));
        QVERIFY(!secret_store_glbl().read(list[2]->secret_key()));
        core_conf_glbl().cloud__default_config_index = 7; // out of range: the first
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("bob"));
    }

    // The list holds four elements, of which two are usable: alice and bob. The number 42 and the
    // object with only an account_id are left out of the returned list but must survive a rewrite
    // of the stored text.
    void unreadable_entries_are_skipped_and_kept()
    {
        CloudConfManager confs;
        const QString damaged = QStringLiteral(R"([{"user_name":"alice","cloud_region_name":"us-east-1","conf_id":"x1"},)"
                                               R"(42,{"account_id":"1"},{"user_name":"bob","conf_id":"x2"}])");
        core_conf_glbl().cloud_config_list = damaged;
        // The index counts usable entries, not raw array elements: 1 means bob, although he is the
        // fourth element of the array.
        core_conf_glbl().cloud__default_config_index = 1;
        auto list = confs.get_cloud_config_list();
        QCOMPARE(list.size(), 2);
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("bob"));
        QVERIFY(!list[0]->is_ready()); // no keys stored for it
        // bob's entry has no region name, so cloud_region is null; code that walks the list has to
        // allow for that.
        QVERIFY(!list[1]->cloud_region);
        // Removing alice rewrites the array and makes bob the first usable entry, so the index
        // must go from 1 to 0. The expected text has conf_id before user_name, unlike the input,
        // because the entry is written back with its keys in alphabetical order.
        QVERIFY(confs.delete_cloud_config(list[0]));
        // The unreadable entries stay; the default index still points at bob.
        QCOMPARE(core_conf_glbl().cloud_config_list.value(),
                 QStringLiteral(R"([42,{"account_id":"1"},{"conf_id":"x2","user_name":"bob"}])"));
        QCOMPARE(confs.get_default_cloud_conf()->user_name, QStringLiteral("bob"));

        // Text that does not parse reads as an empty list, but adding to it throws and leaves the
        // text as it was. Writing a new list over it would lose whatever the user could still
        // recover by hand.
        core_conf_glbl().cloud_config_list = QStringLiteral("{not json");
        QVERIFY(confs.get_cloud_config_list().isEmpty());
        QVERIFY_THROWS_EXCEPTION(IOError, confs.add_cloud_config(conf_of(QStringLiteral("x"), QStringLiteral("r"))));
        QCOMPARE(core_conf_glbl().cloud_config_list.value(), QStringLiteral("{not json"));
    }

    void credentials_map_is_for_connections_only()
    {
        // The map made for a connection must carry the secret key and session token, while the map
        // made for the configuration file must not have the secret key. The two methods are not
        // interchangeable.
        const QVariantMap d = AWSCloudAuth({QStringLiteral("AK"), QStringLiteral("SK"), QStringLiteral("TK")}).to_dict();
        QCOMPARE(d.value(QStringLiteral("aws_secret_access_key")).toString(), QStringLiteral("SK"));
        QCOMPARE(d.value(QStringLiteral("aws_session_token")).toString(), QStringLiteral("TK"));
        CloudConf c = conf_of(QStringLiteral("alice"), QStringLiteral("us-east-1"));
        const QString text = c.to_string() + QVariant(c.to_conf_dict()).toString();
        QVERIFY(!QVariant(c.to_conf_dict()).toMap().contains(QStringLiteral("aws_secret_access_key")));
        QVERIFY(!text.contains(ScriptedAwsServer::SECRET_ACCESS_KEY));
    }

    // found tells whether from_profile returns a configuration at all, ready whether it can be
    // used, and sts_calls how many requests it sends. A profile can be found and not ready:
    // cfgonly has keys but no region, nokeys has a region but no keys. Only profiles with keys
    // cause a request, so nokeys expects 0 while revoked expects 1.
    void local_profiles_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("region");
        QTest::addColumn<int>("sts_calls");
        QTest::newRow("default: keys and region") << "default" << true << true << "eu-west-1" << 1;
        QTest::newRow("config-only region, keys in credentials") << "dev" << true << true << "ap-south-1" << 1;
        QTest::newRow("keys only in config, no region") << "cfgonly" << true << false << "" << 1;
        QTest::newRow("no keys") << "nokeys" << true << false << "us-west-2" << 0;
        QTest::newRow("refused keys") << "revoked" << true << false << "us-east-1" << 1;
        QTest::newRow("unknown profile") << "nosuch" << false << false << "" << 0;
        QTest::newRow("config section without 'profile'") << "plain" << false << false << "" << 0;
    }
    void local_profiles()
    {
        QFETCH(QString, profile);
        QFETCH(bool, found);
        QFETCH(bool, ready);
        QFETCH(QString, region);
        QFETCH(int, sts_calls);
        const QByteArray key = ScriptedAwsServer::ACCESS_KEY_ID.toUtf8();
        const QByteArray secret = ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8();
        // Both files are written again for each row, so no row depends on an earlier one. dev has
        // its keys here and its region in the config file, so it becomes ready only if the two
        // files are merged.
        write_file(QDir::home().filePath(QStringLiteral(".aws/credentials")),
                   "[default]\naws_access_key_id = " + key + "\naws_secret_access_key = " + secret
                       + "\n\n[dev]\naws_access_key_id=" + key + "\naws_secret_access_key=" + secret
                       + "\n[revoked]\naws_access_key_id = AKIDREVOKED\naws_secret_access_key = x\n");
        // In the config file a named profile needs the "profile " prefix, and only default goes
        // without it. That is why [plain] must not be found, while in the credentials file [dev]
        // is a profile as it stands.
        write_file(QDir::home().filePath(QStringLiteral(".aws/config")),
                   "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n"
                   "[profile cfgonly]\naws_access_key_id = " + key + "\naws_secret_access_key = " + secret
                       + "\n[profile nokeys]\nregion = us-west-2\n[profile revoked]\nregion = us-east-1\n"
                         "[plain]\nregion = us-east-2\n");
        // Filled by from_profile with the reason for a failure, including for a profile that is
        // found but not ready.
        OPResult why;
        const CloudConfPtr conf = CloudConfManager().from_profile(profile, &why);
        QCOMPARE(bool(conf), found);
        QCOMPARE(m_server->received().size(), sts_calls);
        for (const auto &req : m_server->received())
            QCOMPARE(req.action, QStringLiteral("GetCallerIdentity"));
        // For an unknown profile the reason is all there is to check; the lines below need a
        // configuration.
        if (!conf) {
            QVERIFY(!why.success);
            return;
        }
        QCOMPARE(conf->is_ready(), ready);
        QCOMPARE(why.success, ready);
        QCOMPARE(conf->cloud_region_name, region);
        // Neither file names an account or a user, so both values have to come from the identity
        // answer. The request must also be signed for the profile's own region, not a fixed one.
        if (ready) {
            QCOMPARE(conf->account_id, ScriptedAwsServer::ACCOUNT);
            QCOMPARE(conf->user_name, QStringLiteral("alice"));
            QCOMPARE(conf->cloud_region->account, ScriptedAwsServer::ACCOUNT);
            QVERIFY(m_server->received().first().signature_ok);
            QCOMPARE(m_server->received().first().region, region);
        }
        if (profile == QLatin1String("revoked"))
            QVERIFY(why.is_unauthorized);
        // The expected order is the credentials file's sections first, then the profiles found
        // only in the config file. dev and revoked are in both files but listed once, and plain is
        // absent.
        QCOMPARE(CloudConfManager::list_local_profiles(),
                 (QStringList{"default", "dev", "revoked", "cfgonly", "nokeys"}));
    }

    // Follows one region's node list through a first fetch, a second fetch, a malformed answer,
    // refused keys and a missing configuration. The order matters: each failure is checked against
    // the list left by the last successful fetch.
    void aws_worker_list()
    {
        CloudManager &cm = cloud_manager_glbl();
        const auto conf = cm.cloud_conf_manager.add_cloud_config(conf_of(QStringLiteral("alice"), QStringLiteral("us-east-1")));
        const CloudRegionPtr region = conf->cloud_region;
        ScriptedAwsServer::Instance running{QStringLiteral("i-0001"), QStringLiteral("running"), QStringLiteral("m5d.xlarge"),
                                            QStringLiteral("ec2-1.compute.example.com"), QStringLiteral("54.0.0.1"),
                                            {{QStringLiteral("Name"), QStringLiteral("Worker A")},
                                             {AWSCloudNode::VERSION_TAG, QStringLiteral("2.1.0")}}};
        // Has no tags and a size outside the catalog, to exercise the fallbacks: the instance id
        // serves as the name, and the type keeps the name it was reported with.
        ScriptedAwsServer::Instance stopped{QStringLiteral("i-0002"), QStringLiteral("stopped"), QStringLiteral("x9.huge")};
        m_server->set_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({running, stopped}));

        // No credentials given: the default configuration's are used.
        OPResult r = cm.refresh_node_list(region, QStringLiteral("alice"));
        QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg.value_or(QString()))));
        auto list = cm.get_node_list(region);
        QVERIFY(list);
        QCOMPARE(list->size(), 2);
        const auto a = std::dynamic_pointer_cast<AWSCloudNode>(list->at(0));
        QVERIFY(a);
        QCOMPARE(a->name, QStringLiteral("Worker A"));
        QCOMPARE(a->state, NodeState::RUNNING);
        QVERIFY(a->ready);
        QCOMPARE(a->dns_address, QStringLiteral("ec2-1.compute.example.com"));
        QCOMPARE(a->version, QStringLiteral("2.1.0"));
        // The scripted instance gives only the type name, so this figure has to come from the
        // catalog entry for m5d.xlarge.
        QCOMPARE(a->instance_type_def.local_ssd, 150);
        QCOMPARE(a->region, region);
        const auto b = list->at(1);
        QCOMPARE(b->name, QStringLiteral("i-0002"));
        QVERIFY(!b->ready);
        QVERIFY(b->can_start() && !b->can_stop());
        QCOMPARE(b->instance_type_def.instance_type, QStringLiteral("x9.huge"));

        const auto sent = m_server->received().last();
        QVERIFY2(sent.signature_ok, qPrintable(sent.signature_problem));
        QCOMPARE(sent.region, QStringLiteral("us-east-1"));
        // The first filter limits the answer to instances carrying the worker tag, the second to
        // those of the given user. Without the second, a shared account would list other users'
        // workers too.
        QCOMPARE(sent.params.value(QStringLiteral("Filter.1.Name")), QStringLiteral("tag-key"));
        QCOMPARE(sent.params.value(QStringLiteral("Filter.1.Value.1")), AWSCloudNode::WORKER_TAG);
        QCOMPARE(sent.params.value(QStringLiteral("Filter.2.Name")), QStringLiteral("tag:velmora-user"));
        QCOMPARE(sent.params.value(QStringLiteral("Filter.2.Value.1")), QStringLiteral("alice"));

        // A second fetch gives new records that keep identity and reported figures.
        a->free_workers = 3;
        a->worker_id_list = {7};
        const QVariantMap before = a->to_dict();
        QVERIFY(cm.refresh_node_list(region, conf->cloud_auth, QStringLiteral("alice")).success);
        list = cm.get_node_list(region);
        // The old record is left as it was for whoever still holds it; comparing the two maps
        // shows that the new one carries the same values.
        QVERIFY(list->at(0) != a);
        QCOMPARE(list->at(0)->to_dict(), before);

        // A malformed answer fails naming the service and keeps the list.
        m_server->set_response(QStringLiteral("DescribeInstances"),
                               ScriptedAwsServer::xml(200, "<DescribeInstancesResponse><reservationSet><item>"));
        r = cm.refresh_node_list(region, conf->cloud_auth, QStringLiteral("alice"));
        QVERIFY(!r.success);
        QVERIFY(r.msg.value_or(QString()).contains(QLatin1String("EC2")));
        QCOMPARE(cm.get_node_list(region), list);

        // Refused keys are unauthorized; no configuration: refused before any request.
        const auto bad = std::make_shared<AWSCloudAuth>(AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, QStringLiteral("wrong"), {}});
        QVERIFY(cm.refresh_node_list(region, bad, QString()).is_unauthorized);
        QVERIFY(cm.cloud_conf_manager.delete_cloud_config(conf));
        // Taken after the refused request, which did reach the server, so an unchanged count shows
        // that the next call sent nothing.
        const int count = m_server->received().size();
        // A null auth means "use the default configuration", and the only one was just deleted.
        // The result is marked unauthorized, as for refused keys, so callers can handle both
        // alike.
        r = cm.refresh_node_list(region, nullptr, QString());
        QVERIFY(!r.success && r.is_unauthorized);
        QCOMPARE(m_server->received().size(), count);
        QCOMPARE(cm.get_node_list(region), list);
    }

    // Each row gives free and ready as lists of equal length, one item per node. In the unreported
    // row, -1 and 0 count the same, so the tie goes to the first node, even though its figure is
    // unknown.
    void ready_node_next_in_line_data()
    {
        QTest::addColumn<QList<int>>("free");   // -1: not reported
        QTest::addColumn<QList<bool>>("ready");
        QTest::addColumn<int>("expected");      // index, -1: none
        QTest::newRow("most free wins") << QList<int>{1, 4, 2} << QList<bool>{true, true, true} << 1;
        QTest::newRow("tie: first in list") << QList<int>{3, 3, 1} << QList<bool>{true, true, true} << 0;
        QTest::newRow("not ready skipped") << QList<int>{9, 2} << QList<bool>{false, true} << 1;
        QTest::newRow("unreported counts as none") << QList<int>{-1, 0} << QList<bool>{true, true} << 0;
        QTest::newRow("none ready") << QList<int>{5} << QList<bool>{false} << -1;
        QTest::newRow("empty") << QList<int>{} << QList<bool>{} << -1;
    }
    void ready_node_next_in_line()
    {
        QFETCH(QList<int>, free);
        QFETCH(QList<bool>, ready);
        QFETCH(int, expected);
        // A region and account that the other tests do not use, so the stored list does not mix
        // with theirs.
        auto region = std::make_shared<AWSRegion>(QStringLiteral("sa-east-1"));
        region->account = QStringLiteral("next-in-line");
        QList<CloudNodePtr> nodes;
        for (int i = 0; i < free.size(); ++i) {
            auto n = std::make_shared<AWSCloudNode>();
            n->instance_id = QStringLiteral("i-%1").arg(i);
            n->ready = ready[i];
            // A negative figure leaves free_workers unset, which is how a node that has not
            // reported yet looks.
            if (free[i] >= 0)
                n->free_workers = free[i];
            nodes.append(n);
        }
        cloud_manager_glbl().store_node_list(region, nodes);
        const CloudNodePtr got = cloud_manager_glbl().get_ready_node_next_in_line(region);
        // Compares pointers, so the very node that was stored must come back, and null when no
        // node is ready.
        QCOMPARE(got, expected < 0 ? CloudNodePtr() : nodes[expected]);
    }

    // Each position in allowed stands for one operation, and a dash means refused: "-srxt" for a
    // running node allows everything except start. For k8s, running drops stop and reboot, and
    // stopped drops start.
    void operations_by_state_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("k8s");
        QTest::addColumn<QString>("allowed"); // start, stop, reboot, reset, terminate as letters
        QTest::newRow("running") << int(NodeState::RUNNING) << false << "-srxt";
        QTest::newRow("stopped") << int(NodeState::STOPPED) << false << "a---t";
        QTest::newRow("pending") << int(NodeState::PENDING) << false << "----t";
        QTest::newRow("stopping") << int(NodeState::STOPPING) << false << "----t";
        QTest::newRow("shutting down") << int(NodeState::SHUTTING_DOWN) << false << "-----";
        QTest::newRow("terminated") << int(NodeState::TERMINATED) << false << "-----";
        QTest::newRow("k8s running") << int(NodeState::RUNNING) << true << "---xt";
        QTest::newRow("k8s stopped") << int(NodeState::STOPPED) << true << "----t";
    }
    void operations_by_state()
    {
        QFETCH(int, state);
        QFETCH(bool, k8s);
        QFETCH(QString, allowed);
        // Outside the k8s rows the region stays null, so the can_ methods have to work without
        // one. Only the kind of region makes a node count as k8s.
        CloudNode n;
        n.state = NodeState(state);
        if (k8s)
            n.region = std::make_shared<K8sRegion>(QStringLiteral("k"));
        const QString got = QString(n.can_start() ? 'a' : '-') + (n.can_stop() ? 's' : '-') + (n.can_reboot() ? 'r' : '-')
            + (n.can_reset() ? 'x' : '-') + (n.can_be_terminated() ? 't' : '-');
        QCOMPARE(got, allowed);
    }

    // The scripted answer includes an image with a foreign name, so leaving it out is the client's
    // work. The three that remain are expected newest first: June, March, then January. The
    // version is what follows the last dash of the name, so velmora-worker-gpu-2.0.0 gives 2.0.0
    // and is marked as GPU.
    void aws_templates_and_sizes()
    {
        CloudManager &cm = cloud_manager_glbl();
        const auto conf = cm.cloud_conf_manager.add_cloud_config(conf_of(QStringLiteral("alice"), QStringLiteral("eu-west-1")));
        m_server->set_response(QStringLiteral("DescribeImages"), ScriptedAwsServer::describe_images({
            {QStringLiteral("ami-old"), QStringLiteral("velmora-worker-1.9.0"), QStringLiteral("old"), QStringLiteral("2023-01-01T00:00:00.000Z")},
            {QStringLiteral("ami-new"), QStringLiteral("velmora-worker-2.0.0"), QStringLiteral("new"), QStringLiteral("2024-06-01T00:00:00.000Z")},
            {QStringLiteral("ami-other"), QStringLiteral("someone-else"), QString()},
            {QStringLiteral("ami-gpu"), QStringLiteral("velmora-worker-gpu-2.0.0"), QString(), QStringLiteral("2024-03-01T00:00:00.000Z")},
        }));
        QList<InstanceTemplate> templates;
        QVERIFY(cm.list_current_instance_templates(conf->cloud_region, true, templates).success);
        QCOMPARE(templates.size(), 3);
        QCOMPARE(templates[0].template_id, QStringLiteral("ami-new"));
        QCOMPARE(templates[0].version, QStringLiteral("2.0.0"));
        QVERIFY(!templates[0].is_gpu);
        QCOMPARE(templates[1].template_id, QStringLiteral("ami-gpu"));
        QCOMPARE(templates[1].version, QStringLiteral("2.0.0"));
        QVERIFY(templates[1].is_gpu);
        const auto sent = m_server->received().last();
        QVERIFY(sent.signature_ok);
        // The flag chooses whose images are asked for: true sends a filter with the value true and
        // no owner, false sends the owner "self". This call also takes its credentials from the
        // default configuration, while the next one passes them.
        QVERIFY(!sent.params.contains(QStringLiteral("Owner.1")));
        QCOMPARE(sent.params.value(QStringLiteral("Filter.3.Value.1")), QStringLiteral("true"));
        QVERIFY(cm.list_current_instance_templates(conf->cloud_region, conf->cloud_auth, false, templates).success);
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("Owner.1")), QStringLiteral("self"));

        QList<CloudInstanceTypeDef> sizes;
        QVERIFY(cm.list_instance_types(conf->cloud_region, sizes).success);
        QCOMPARE(sizes, CloudInstances::filter(QStringLiteral("AWS")));
        // Exactly one size may be marked as default, so a selection made from this list has a
        // single starting choice.
        QCOMPARE(std::count_if(sizes.begin(), sizes.end(), [](const auto &s) { return s.default_; }), 1);
        QVERIFY(std::none_of(sizes.begin(), sizes.end(), [](const auto &s) { return s.cloud != QLatin1String("AWS"); }));

        // The local container's kind is found by its name and family; a wrong family finds nothing.
        QVERIFY(CloudInstances::find(QStringLiteral("local.container"), QStringLiteral("local")));
        QVERIFY(!CloudInstances::find(QStringLiteral("local.container"), QStringLiteral("m5")));
        // These figures pin the built-in catalog: adding or removing a g4dn size means changing
        // the expected count here as well.
        QCOMPARE(CloudInstances::find(QStringLiteral("g4dn.xlarge"))->gpu_cores, 1);
        QCOMPARE(CloudInstances::filter(QStringLiteral("AWS"), QStringLiteral("g4dn")).size(), 2);
        QVERIFY(CloudInstances::find_family(QStringLiteral("g4dn"))->gpu);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstCloudAws)
#include "tst_cloud_aws.moc"
