#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "support/scripted_aws_server.h"
#include "support/test_waits.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTest>

using namespace velmora;
using velmoracore::CloudConf;
using velmoracore::CloudConfPtr;
using velmoratest::ScriptedAwsServer;

namespace {

// The configuration goes into the global manager, not into a CloudAppManager, so call this before
// the region list is built. Use the returned pointer for later calls such as
// delete_cloud_config(); the local copy is only the input.
CloudConfPtr add_conf(const QString &user, const QString &region)
{
    CloudConf c;
    c.user_name = user;
    c.account_id = ScriptedAwsServer::ACCOUNT;
    c.cloud_region_name = region;
    c.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(
        velmoracore::AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
    return velmoracore::cloud_manager_glbl().cloud_conf_manager.add_cloud_config(c);
}

// Collects log lines at warning level and above.
struct LogCapture {
    LogCapture()
    {
        // The sink holds a raw pointer to this object, so the object must stay where it is until
        // the destructor removes the sink by its id.
        id = velmoracore::log_manager_glbl().add_sink([this](const velmoracore::LogRecord &r) {
            if (r.level >= velmoracore::LogLevel::WARNING) {
                // Pairs with the lock in all(), so the list is never joined while a record is
                // being appended.
                QMutexLocker lock(&mutex);
                lines << r.text;
            }
        });
    }
    ~LogCapture() { velmoracore::log_manager_glbl().remove_sink(id); }
    QString all()
    {
        QMutexLocker lock(&mutex);
        return lines.join(QLatin1Char('\n'));
    }
    int id = 0;
    QMutex mutex;
    QStringList lines;
};

} // namespace

class TstFleetAws : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ScriptedAwsServer> m_server;

private Q_SLOTS:
    // Qt Test calls this before every test function. The settings are global and outlive a test,
    // so a leftover configuration would change region counts and give the "no default
    // configuration" case a default.
    void init()
    {
        m_server = std::make_unique<ScriptedAwsServer>();
        velmoracore::core_conf_glbl().aws__endpoint_url = m_server->url_text();
        velmoracore::core_conf_glbl().cloud_config_list = QStringLiteral("[]");
        velmoracore::core_conf_glbl().cloud__default_config_index = 0;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        velmoracore::core_conf_glbl().development_settings__use_development_ami = false;
        // Kubernetes regions are listed first, so one left behind would take the place of the AWS
        // region that a later case fetches with first().
        velmoracore::CloudRegions::set_k8s_configs({});
    }

    void regions_follow_the_configurations()
    {
        velmoracore::K8sConfig k;
        k.host_url = QStringLiteral("https://own.example.org");
        k.email = QStringLiteral("x@y.z");
        velmoracore::CloudRegions::set_k8s_configs({k});
        // alice and carol share us-east-1 on purpose: each configuration gets its own region
        // entry, with no merging by name.
        add_conf(QStringLiteral("alice"), QStringLiteral("us-east-1"));
        const CloudConfPtr bob = add_conf(QStringLiteral("bob"), QStringLiteral("eu-west-1"));
        add_conf(QStringLiteral("carol"), QStringLiteral("us-east-1"));

        CloudAppManager m;
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_regions_changed);
        QStringList kinds;
        for (const auto &r : m.get_region_list())
            kinds << r->cloud() + QLatin1Char(':') + r->name;
        QCOMPARE(kinds, (QStringList{"k8s:https://own.example.org", "AWS:us-east-1", "AWS:eu-west-1",
                                     "AWS:us-east-1", "local:" + velmoracore::CloudRegions::get_local_container_region()->name}));
        // The spy was attached after construction, so this one signal comes from the first
        // get_region_list() call, which builds the list.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(CloudAppManager::get_cloud_config_list().size(), 3);
        QCOMPARE(m.get_default_cloud_conf()->user_name, QStringLiteral("alice"));

        // Deleting announces nothing and leaves the regions until the next rebuild.
        QVERIFY(m.delete_cloud_config(bob));
        // Still 1 Kubernetes + 3 AWS + 1 local = 5; the rebuild below drops bob's eu-west-1 and
        // gives 4.
        QCOMPARE(m.get_region_list().size(), 5);
        QCOMPARE(spy.count(), 1);
        m.refresh_regions();
        QCOMPARE(m.get_region_list().size(), 4);
        QCOMPARE(spy.count(), 2);
        // Only Kubernetes and the local container are priority regions.
        QCOMPARE(m.get_region_list(true).size(), 2);
    }

    void aws_region_refresh_through_the_coordinator()
    {
        const CloudConfPtr conf = add_conf(QStringLiteral("alice"), QStringLiteral("us-west-2"));
        ScriptedAwsServer::Instance a{QStringLiteral("i-0aa"), QStringLiteral("running"), QStringLiteral("m5.xlarge"),
                                      QStringLiteral("ec2-a.example.com")};
        m_server->set_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({a}));
        CloudAppManager m;
        // With no Kubernetes configuration, the AWS region comes ahead of the local container.
        const velmoracore::CloudRegionPtr region = m.get_region_list().first();
        QVERIFY(region->is_aws());
        QSignalSpy spy(m.events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        m.refresh_nodes_async(region);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, velmora_test::wait_ms());
        QCOMPARE(m.get_node_list(region)->size(), 1);
        QCOMPARE(m.find_node_by_instance_id(QStringLiteral("i-0aa"), region)->name, QStringLiteral("i-0aa"));
        const auto sent = m_server->received();
        QCOMPARE(sent.size(), 1);
        QVERIFY2(sent[0].signature_ok, qPrintable(sent[0].signature_problem));
        QCOMPARE(sent[0].region, QStringLiteral("us-west-2"));
        // The listing is narrowed to the configuration's user by the first value of the second
        // filter.
        QCOMPARE(sent[0].params.value(QStringLiteral("Filter.2.Value.1")), QStringLiteral("alice"));

        // An unchanged second fetch is silent; a malformed answer fails naming EC2 and keeps the list.
        m.refresh_nodes_async(region, std::nullopt, 0, false);
        // No signal is expected here, so the busy flag is the only thing to wait on.
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
        QCOMPARE(spy.count(), 1);
        LogCapture log;
        // The status is 200 but the XML stops inside the first item, so the failure has to come
        // from reading the body, not from the HTTP status.
        m_server->set_response(QStringLiteral("DescribeInstances"),
                               ScriptedAwsServer::xml(200, "<DescribeInstancesResponse><reservationSet><item>"));
        m.refresh_nodes_async(region, std::nullopt, 0, false);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(region), velmora_test::wait_ms());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(m.get_node_list(region)->size(), 1);
        QVERIFY2(log.all().contains(QLatin1String("EC2")), qPrintable(log.all()));
        QVERIFY(!log.all().contains(ScriptedAwsServer::SECRET_ACCESS_KEY));
        // One request per refresh, 1 + 1 + 1 = 3, so the malformed answer was not retried.
        QCOMPARE(m_server->received().size(), 3);
    }

    void aws_region_without_default_configuration_is_skipped()
    {
        // Built by hand, with no configuration behind it, so there are no credentials to find for
        // this account and region.
        auto region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("eu-north-1"));
        region->account = ScriptedAwsServer::ACCOUNT;
        CloudAppManager m;
        LogCapture log;
        m.refresh_nodes_async(region);
        // The refresh is turned down before a task is counted or the region is marked busy.
        QCOMPARE(m.refresh_tasks_started(), 0);
        QVERIFY(!m.is_refreshing(region));
        QVERIFY(log.all().contains(QLatin1String("No default AWS user configuration")));
        QVERIFY(log.all().contains(QLatin1String("eu-north-1")));
        // The periodic pass goes on past it.
        m.set_region_list({region, velmoracore::CloudRegions::get_local_container_region()});
        m._on_start_all_regions_refreshing_nodes();
        // The count was 0 and the AWS region is skipped again, so the one task belongs to the
        // local container listed after it.
        QCOMPARE(m.refresh_tasks_started(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_refreshing(velmoracore::CloudRegions::get_local_container_region()), velmora_test::wait_ms());
        QVERIFY(m_server->received().isEmpty());
    }

    void aws_templates_and_sizes_load()
    {
        const CloudConfPtr conf = add_conf(QStringLiteral("alice"), QStringLiteral("ca-central-1"));
        m_server->set_response(QStringLiteral("DescribeImages"),
                               ScriptedAwsServer::describe_images({{QStringLiteral("ami-7"), QStringLiteral("velmora-worker-3.0.1"),
                                                                    QStringLiteral("3.0.1")}}));
        CloudAppManager m;
        const auto region = conf->cloud_region;
        m.refresh_instance_templates(region, false);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(region), velmora_test::wait_ms());
        QCOMPARE(m.get_instance_templates(region)->first().version, QStringLiteral("3.0.1"));
        QCOMPARE(m._get_default_instance_type(region)->instance_type, QStringLiteral("m5.xlarge"));
        // By default the image query carries no owner restriction.
        QVERIFY(!m_server->received().last().params.contains(QStringLiteral("Owner.1")));

        // The same manager and region are reused, which shows that the setting is read at each
        // refresh and not kept from construction.
        velmoracore::core_conf_glbl().development_settings__use_development_ami = true;
        m.refresh_instance_templates(region, false);
        QTRY_VERIFY_WITH_TIMEOUT(!m.is_loading_templates(region), velmora_test::wait_ms());
        // In DescribeImages, "self" limits the result to images owned by the calling account.
        QCOMPARE(m_server->received().last().params.value(QStringLiteral("Owner.1")), QStringLiteral("self"));
        QVERIFY(m_server->received().last().signature_ok);
    }
};

QTEST_MAIN(TstFleetAws)
#include "tst_fleet_aws.moc"
