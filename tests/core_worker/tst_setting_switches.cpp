// The logging and network settings, each observed where it acts: debug mode in the log file,
// networking verbosity and the worker traffic amount in the log (secrets masked), the custom
// VPC and subnet in what the scripted EC2 receives, the custom ssh options in the terminal
// script run with a stand-in ssh.
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/cloud/api/api_def.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/instance_files_manager.h"
#include "core/cloud/regions.h"
#include "core/cloud/user_manager.h"
#include "core/net/http_json_call.h"
#include "support/scripted_aws_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;
using velmoratest::ScriptedResponse;

namespace {

// A request the worker does not know, carrying secrets in the shapes messages have.
class ProbeRequest : public APIRequest {
    VMR_API_RECORD(ProbeRequest, APIRequest, 1)
    QString aws_secret_access_key;
    QString db_conn_str;
    QString jupyter_url;
    QString padding;
    VMR_FIELDS(aws_secret_access_key, db_conn_str, jupyter_url, padding)
};

QByteArray log_file_text()
{
    QFile f(core_conf_glbl().log_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QMap<QString, QString> tags_of(const QMap<QString, QString> &params)
{
    QMap<QString, QString> tags;
    for (int i = 1; params.contains(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)); ++i)
        tags.insert(params.value(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)),
                    params.value(QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(i)));
    return tags;
}

// The TCP ports an AuthorizeSecurityGroupIngress call asks to open.
QSet<int> ingress_ports(const QMap<QString, QString> &params)
{
    QSet<int> ports;
    for (int i = 1; params.contains(QStringLiteral("IpPermissions.%1.FromPort").arg(i)); ++i)
        ports.insert(params.value(QStringLiteral("IpPermissions.%1.FromPort").arg(i)).toInt());
    return ports;
}

ScriptedResponse run_instances_answer()
{
    return ScriptedAwsServer::xml(200, "<RunInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><instancesSet>"
                                       "<item><instanceId>i-0new</instanceId></item></instancesSet></RunInstancesResponse>");
}

ScriptedResponse authorized_answer()
{
    return ScriptedAwsServer::xml(200, "<AuthorizeSecurityGroupIngressResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
                                       "<requestId>7</requestId><return>true</return></AuthorizeSecurityGroupIngressResponse>");
}

// A launch of one worker with the scripted server's keys.
std::pair<CloudNodePtr, OPResult> launch()
{
    InstanceTemplate t;
    t.template_id = QStringLiteral("ami-0worker");
    CloudInstanceTypeDef type;
    type.instance_type = QStringLiteral("t3.large");
    auto auth = std::make_shared<AWSCloudAuth>(AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
    return cloud_node_ops_glbl().launch_aws_node(std::make_shared<AWSRegion>(QStringLiteral("eu-west-1")), auth, type,
                                                 CloudInstanceConfig(t, QStringLiteral("worker-1")), QStringLiteral("alice"),
                                                 false, std::nullopt);
}

} // namespace

class TstSettingSwitches : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        auto &c = core_conf_glbl();
        c.debug_mode = false;
        c.verbose_logging__networking = false;
        c.verbose_logging__log_websocket_traffic_kb = 0;
        c.network__aws_custom_vpc = QString();
        c.network__aws_custom_subnet = QString();
        c.network__proxy_custom_ssh = QString();
        log_manager_glbl().set_level(LogLevel::DEBUG);
    }

    void debug_mode_sets_the_log_level()
    {
        for (const bool debug : {false, true}) {
            core_conf_glbl().debug_mode = debug;
            core_conf_glbl().apply_log_level();
            const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
            get_logger().debug(QStringLiteral("debug line ") + tag);
            get_logger().info(QStringLiteral("info line ") + tag);
            const QByteArray text = log_file_text();
            QVERIFY(text.contains(("info line " + tag).toUtf8()));
            QCOMPARE(text.contains(("debug line " + tag).toUtf8()), debug);
        }
    }

    void networking_logs_each_request()
    {
        velmoratest::ScriptedHttpServer peer;
        peer.set_response("GET", QStringLiteral("/api/v1/items"), ScriptedResponse::json(200, QByteArray("{}")));
        const QUrl ok(peer.url_text() + QStringLiteral("/api/v1/items?access_token=tok-secret-1"));
        const QUrl missing(peer.url_text() + QStringLiteral("/api/v1/none"));
        const QUrl closed(QStringLiteral("http://127.0.0.1:9/api/v1/items"));
        for (const bool verbose : {false, true}) {
            core_conf_glbl().verbose_logging__networking = verbose;
            LogCapture log;
            HttpJsonCall::get(ok, {}, 10000);
            HttpJsonCall::send("DELETE", missing, {}, {}, 10000);
            HttpJsonCall::get(closed, {}, 10000);
            const QString base = peer.url_text();
            QCOMPARE(log.count(QStringLiteral("HTTP GET ") + base + QStringLiteral("/api/v1/items -> 200")), verbose ? 1 : 0);
            QCOMPARE(log.count(QStringLiteral("HTTP DELETE ") + base + QStringLiteral("/api/v1/none -> 404")), verbose ? 1 : 0);
            QCOMPARE(log.count(QStringLiteral("HTTP GET http://127.0.0.1:9/api/v1/items -> no answer")), verbose ? 1 : 0);
            QVERIFY(!log.contains(QStringLiteral("tok-secret-1")));
        }
    }

    void worker_traffic_logged_masked_and_cut()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        WebsClient client(worker.node());
        client.connect_(10000);
        ProbeRequest probe;
        probe.aws_secret_access_key = QStringLiteral("Aws-Secret-77");
        probe.db_conn_str = QStringLiteral("postgresql://ann:Db-Pass-88@db.example.com/sales");
        probe.jupyter_url = QStringLiteral("http://127.0.0.1:8888/lab?token=Jup-Token-99");
        probe.padding = QString(3000, QLatin1Char('p'));
        for (const int kb : {0, 1}) {
            core_conf_glbl().verbose_logging__log_websocket_traffic_kb = kb;
            LogCapture log;
            try {
                client.send(probe, 10000);
            } catch (const VMRError &) {
                // An unknown request may be refused; what was sent is logged all the same.
            }
            client.send(HeartBeatRequest(), 10000);
            const auto sent = log.records();
            QStringList lines;
            for (const auto &r : sent)
                if (r.text.startsWith(QLatin1String("Cloud Worker message")))
                    lines << r.text;
            if (kb == 0) {
                QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
                continue;
            }
            const QString probe_line = lines.value(lines.indexOf(QRegularExpression(QStringLiteral("^Cloud Worker message sent: .*ProbeRequest.*"))));
            QVERIFY2(!probe_line.isEmpty(), qPrintable(lines.join('\n')));
            QVERIFY(probe_line.contains(QStringLiteral("\"aws_secret_access_key\":\"***\"")));
            QVERIFY(probe_line.contains(QStringLiteral("postgresql://ann:***@db.example.com")));
            QVERIFY(probe_line.contains(QStringLiteral("token=***")));
            QVERIFY(probe_line.contains(QStringLiteral("[first 1 KB of ")));
            // The envelope cut to its first kilobyte (and the note of the cut).
            QVERIFY(probe_line.size() < 1024 + 120);
            QVERIFY(lines.filter(QStringLiteral("Cloud Worker message received: ")).size() >= 1);
            for (const QString &l : lines)
                for (const QString &secret : {QStringLiteral("Aws-Secret-77"), QStringLiteral("Db-Pass-88"), QStringLiteral("Jup-Token-99")})
                    QVERIFY2(!l.contains(secret), qPrintable(l));
        }
    }

    // The subnet the instance starts in, and the security group in the custom VPC: made and
    // opened, or found and opened where it has no rule for a port.
    void custom_vpc_and_subnet_in_the_launch_data()
    {
        QTest::addColumn<QString>("vpc");
        QTest::addColumn<QString>("subnet");
        QTest::addColumn<bool>("group_exists");
        QTest::addColumn<QList<int>>("open_ports");
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QString>("started_in");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QList<int>>("opened");
        const int worker = AWSCloudNode::WORKER_PORT;
        QTest::newRow("neither") << "" << "" << false << QList<int>{} << QStringList{"RunInstances"} << "" << ""
                                 << QList<int>{};
        QTest::newRow("subnet only") << "" << "subnet-0abc" << false << QList<int>{} << QStringList{"RunInstances"}
                                     << "subnet-0abc" << "" << QList<int>{};
        QTest::newRow("vpc and subnet, group made")
            << "vpc-0def" << " subnet-0abc " << false << QList<int>{}
            << QStringList{"DescribeSecurityGroups", "CreateSecurityGroup", "AuthorizeSecurityGroupIngress", "RunInstances"}
            << "subnet-0abc" << ScriptedAwsServer::NEW_SECURITY_GROUP_ID << QList<int>{worker, 22};
        QTest::newRow("vpc only, group there and open")
            << "vpc-0def" << "" << true << QList<int>{22, worker}
            << QStringList{"DescribeSubnets", "DescribeSecurityGroups", "RunInstances"} << "subnet-0first" << "sg-0old"
            << QList<int>{};
        QTest::newRow("vpc only, group there without rules")
            << "vpc-0def" << "" << true << QList<int>{}
            << QStringList{"DescribeSubnets", "DescribeSecurityGroups", "AuthorizeSecurityGroupIngress", "RunInstances"}
            << "subnet-0first" << "sg-0old" << QList<int>{worker, 22};
        QTest::newRow("vpc only, group there with ssh only")
            << "vpc-0def" << "" << true << QList<int>{22}
            << QStringList{"DescribeSubnets", "DescribeSecurityGroups", "AuthorizeSecurityGroupIngress", "RunInstances"}
            << "subnet-0first" << "sg-0old" << QList<int>{worker};
    }
    void custom_vpc_and_subnet_in_the_launch()
    {
        QFETCH(QString, vpc);
        QFETCH(QString, subnet);
        QFETCH(bool, group_exists);
        QFETCH(QList<int>, open_ports);
        QFETCH(QStringList, actions);
        QFETCH(QString, started_in);
        QFETCH(QString, group);
        QFETCH(QList<int>, opened);
        ScriptedAwsServer server;
        core_conf_glbl().aws__endpoint_url = server.url_text();
        core_conf_glbl().network__aws_custom_vpc = vpc;
        core_conf_glbl().network__aws_custom_subnet = subnet;
        server.set_response(QStringLiteral("DescribeSubnets"),
                            ScriptedAwsServer::describe_subnets({{"subnet-0first", "vpc-0def"}, {"subnet-0second", "vpc-0def"}}));
        if (group_exists)
            server.set_response(QStringLiteral("DescribeSecurityGroups"),
                                ScriptedAwsServer::describe_security_groups({{"sg-0old", "vpc-0def", open_ports}}));
        server.set_response(QStringLiteral("RunInstances"), run_instances_answer());
        const auto [node, result] = launch();
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        QCOMPARE(server.actions(), actions);
        const auto sent = server.received();
        QMap<QString, ScriptedAwsServer::Received> by_action;
        for (const auto &r : sent)
            by_action.insert(r.action, r);
        const auto &run = by_action.value(QStringLiteral("RunInstances")).params;
        QCOMPARE(run.value(QStringLiteral("SubnetId")), started_in);
        QCOMPARE(run.value(QStringLiteral("SecurityGroupId.1")), group);
        QVERIFY(!run.contains(QStringLiteral("SecurityGroupId.2")));
        if (actions.contains(QStringLiteral("DescribeSubnets")))
            QCOMPARE(by_action.value(QStringLiteral("DescribeSubnets")).params.value(QStringLiteral("Filter.1.Value.1")), vpc);
        if (actions.contains(QStringLiteral("DescribeSecurityGroups"))) {
            const auto &p = by_action.value(QStringLiteral("DescribeSecurityGroups")).params;
            QCOMPARE(p.value(QStringLiteral("Filter.1.Name")), QStringLiteral("vpc-id"));
            QCOMPARE(p.value(QStringLiteral("Filter.1.Value.1")), vpc);
        }
        if (actions.contains(QStringLiteral("CreateSecurityGroup"))) {
            const auto &made = by_action.value(QStringLiteral("CreateSecurityGroup")).params;
            QCOMPARE(made.value(QStringLiteral("VpcId")), vpc);
            QCOMPARE(tags_of(made).value(UserManager::RESOURCE_TAG), QStringLiteral("true"));
        }
        if (actions.contains(QStringLiteral("AuthorizeSecurityGroupIngress"))) {
            const auto &p = by_action.value(QStringLiteral("AuthorizeSecurityGroupIngress")).params;
            QCOMPARE(p.value(QStringLiteral("GroupId")), group);
            QCOMPARE(ingress_ports(p), QSet<int>(opened.begin(), opened.end()));
            QCOMPARE(p.value(QStringLiteral("IpPermissions.1.IpRanges.1.CidrIp")), QStringLiteral("0.0.0.0/0"));
        }
    }

    // A group made by a launch whose opening EC2 refused is opened by the next launch, which
    // finds it without rules; the refused launch starts nothing.
    void a_group_left_closed_is_opened_by_the_next_launch()
    {
        ScriptedAwsServer server;
        core_conf_glbl().aws__endpoint_url = server.url_text();
        core_conf_glbl().network__aws_custom_vpc = QStringLiteral("vpc-0def");
        core_conf_glbl().network__aws_custom_subnet = QStringLiteral("subnet-0abc");
        server.add_response(QStringLiteral("DescribeSecurityGroups"), ScriptedAwsServer::describe_security_groups({}));
        server.add_response(QStringLiteral("DescribeSecurityGroups"), ScriptedAwsServer::describe_security_groups(
                                                                          {{ScriptedAwsServer::NEW_SECURITY_GROUP_ID, "vpc-0def", {}}}));
        server.add_response(QStringLiteral("AuthorizeSecurityGroupIngress"),
                            ScriptedAwsServer::ec2_error(503, QStringLiteral("RequestLimitExceeded"), QStringLiteral("Request limit exceeded.")));
        server.add_response(QStringLiteral("AuthorizeSecurityGroupIngress"), authorized_answer());
        server.set_response(QStringLiteral("RunInstances"), run_instances_answer());

        const auto [refused, failure] = launch();
        QVERIFY(!failure.success && !refused);
        QVERIFY2(failure.details.value_or(QString()).contains(QStringLiteral("RequestLimitExceeded")),
                 qPrintable(failure.details.value_or(QString())));
        QCOMPARE(server.actions(), QStringList({"DescribeSecurityGroups", "CreateSecurityGroup", "AuthorizeSecurityGroupIngress"}));

        server.clear();
        const auto [node, result] = launch();
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        QCOMPARE(server.actions(), QStringList({"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress", "RunInstances"}));
        const auto sent = server.received();
        QCOMPARE(sent[1].params.value(QStringLiteral("GroupId")), ScriptedAwsServer::NEW_SECURITY_GROUP_ID);
        QCOMPARE(ingress_ports(sent[1].params), QSet<int>({AWSCloudNode::WORKER_PORT, 22}));
        QCOMPARE(sent[2].params.value(QStringLiteral("SecurityGroupId.1")), ScriptedAwsServer::NEW_SECURITY_GROUP_ID);
    }

    // EC2 refuses a call with a rule that is already there (another launch opened the group
    // since it was read): each port is asked alone, and one already open counts as opened.
    void a_rule_already_there_counts_as_opened()
    {
        ScriptedAwsServer server;
        core_conf_glbl().aws__endpoint_url = server.url_text();
        core_conf_glbl().network__aws_custom_vpc = QStringLiteral("vpc-0def");
        core_conf_glbl().network__aws_custom_subnet = QStringLiteral("subnet-0abc");
        server.set_response(QStringLiteral("DescribeSecurityGroups"),
                            ScriptedAwsServer::describe_security_groups({{"sg-0old", "vpc-0def", {}}}));
        const auto duplicate = ScriptedAwsServer::ec2_error(400, QStringLiteral("InvalidPermission.Duplicate"),
                                                            QStringLiteral("the specified rule already exists"));
        server.add_response(QStringLiteral("AuthorizeSecurityGroupIngress"), duplicate);
        server.add_response(QStringLiteral("AuthorizeSecurityGroupIngress"), authorized_answer());
        server.add_response(QStringLiteral("AuthorizeSecurityGroupIngress"), duplicate);
        server.set_response(QStringLiteral("RunInstances"), run_instances_answer());
        const auto [node, result] = launch();
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        QCOMPARE(server.actions(), QStringList({"DescribeSecurityGroups", "AuthorizeSecurityGroupIngress",
                                                "AuthorizeSecurityGroupIngress", "AuthorizeSecurityGroupIngress", "RunInstances"}));
        const auto sent = server.received();
        QCOMPARE(ingress_ports(sent[1].params), QSet<int>({AWSCloudNode::WORKER_PORT, 22}));
        QCOMPARE(ingress_ports(sent[2].params).size() + ingress_ports(sent[3].params).size(), 2);
        QCOMPARE(ingress_ports(sent[2].params) + ingress_ports(sent[3].params), QSet<int>({AWSCloudNode::WORKER_PORT, 22}));
        QCOMPARE(sent[4].params.value(QStringLiteral("SecurityGroupId.1")), QStringLiteral("sg-0old"));

        // Any other refusal still fails the launch.
        server.clear();
        server.set_response(QStringLiteral("AuthorizeSecurityGroupIngress"),
                            ScriptedAwsServer::ec2_error(400, QStringLiteral("InvalidGroup.NotFound"), QStringLiteral("no such group")));
        const auto [none, refused] = launch();
        QVERIFY(!refused.success && !none);
        QVERIFY(!server.actions().contains(QStringLiteral("RunInstances")));
    }

    void custom_vpc_without_subnets_is_refused()
    {
        ScriptedAwsServer server;
        core_conf_glbl().aws__endpoint_url = server.url_text();
        core_conf_glbl().network__aws_custom_vpc = QStringLiteral("vpc-0empty");
        InstanceTemplate t;
        t.template_id = QStringLiteral("ami-0worker");
        CloudInstanceTypeDef type;
        type.instance_type = QStringLiteral("t3.large");
        auto auth = std::make_shared<AWSCloudAuth>(AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
        const auto [node, result] = cloud_node_ops_glbl().launch_aws_node(std::make_shared<AWSRegion>(QStringLiteral("eu-west-1")), auth, type,
                                                                          CloudInstanceConfig(t, QStringLiteral("w")), QStringLiteral("alice"),
                                                                          false, std::nullopt);
        QVERIFY(!result.success && !node);
        QVERIFY2(result.msg.value_or(QString()).contains(QStringLiteral("vpc-0empty")), qPrintable(result.msg.value_or(QString())));
        QVERIFY(!server.actions().contains(QStringLiteral("RunInstances")));
    }

    // The terminal script's ssh gets the user's options, each one argument, "%" as typed.
    void custom_ssh_options_reach_the_ssh_command()
    {
        QTemporaryDir bin;
        {
            QFile fake(bin.path() + QStringLiteral("/ssh"));
            QVERIFY(fake.open(QIODevice::WriteOnly));
            fake.write("#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
            fake.close();
            fake.setPermissions(fake.permissions() | QFileDevice::ExeOwner);
        }
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto run_script = [&] {
            const QString path = InstanceFilesManager().save_ssh_connection_file(uuid, QStringLiteral("192.0.2.7"), false);
            QProcess sh;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PATH"), bin.path() + QStringLiteral(":/usr/bin:/bin"));
            sh.setProcessEnvironment(env);
            sh.start(QStringLiteral("/bin/sh"), {path});
            return sh.waitForFinished(velmora_test::wait_ms()) ? QString::fromUtf8(sh.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)
                                             : QStringList{QStringLiteral("the script did not end")};
        };
        const QStringList plain = run_script();
        QCOMPARE(plain.last(), QStringLiteral("<192.0.2.7>"));
        // Stored as the Network page stores it: every "%" doubled.
        core_conf_glbl().network__proxy_custom_ssh = QStringLiteral("-o \"ProxyCommand=nc -X connect -x proxy.example.com:3128 %%h %%p\" -v");
        const QStringList args = run_script();
        QCOMPARE(args.mid(0, 3), (QStringList{"<-o>", "<ProxyCommand=nc -X connect -x proxy.example.com:3128 %h %p>", "<-v>"}));
        QCOMPARE(args.mid(3), plain);
    }
};

QTEST_MAIN(TstSettingSwitches)
#include "tst_setting_switches.moc"
