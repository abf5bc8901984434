// AWS launches in the core library: the application's CA and a launch's certificates, the
// key pairs, RunInstances and the instance state changes against the scripted EC2, and TLS
// between the client and a real velmora-worker serving a launch's certificates.

#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/api/webs_client.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/instance_files_manager.h"
#include "core/cloud/key_pair_manager.h"
#include "core/cloud/regions.h"
#include "core/cloud/tcp_forwarder.h"
#include "core/cloud/tcp_tunnel_manager.h"
#include "core/cloud/user_manager.h"
#include "core/net/ssl_session_manager.h"
#include "support/scripted_aws_server.h"
#include "support/worker_fixture.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <future>
#include <thread>

using namespace velmoracore;
using velmoratest::ScriptedAwsServer;
using velmoratest::ScriptedResponse;

namespace {

CloudAuthPtr good_auth()
{
    return std::make_shared<AWSCloudAuth>(AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
}

const QFileDevice::Permissions USER_RW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QFileDevice::Permissions perms(const QString &path)
{
    // Only the permission bits that matter to other users (Qt also reports the "User" ones).
    return QFileInfo(path).permissions() & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                            QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

ScriptedResponse key_pairs_answer(const QList<QPair<QString, QString>> &names_and_times)
{
    QByteArray body = "<DescribeKeyPairsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>1</requestId><keySet>";
    for (const auto &[name, time] : names_and_times)
        body += "<item><keyPairId>key-" + name.toUtf8().toHex().left(12) + "</keyPairId><keyName>" + name.toUtf8() +
                "</keyName><keyFingerprint>1f:51:ae</keyFingerprint><keyType>rsa</keyType><tagSet/><createTime>" +
                time.toUtf8() + "</createTime></item>";
    return ScriptedAwsServer::xml(200, body + "</keySet></DescribeKeyPairsResponse>");
}

const QByteArray FAKE_PRIVATE_KEY = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAtestonlytestonly\n-----END RSA PRIVATE KEY-----";

ScriptedResponse create_key_pair_answer(const QString &name)
{
    return ScriptedAwsServer::xml(200, "<CreateKeyPairResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>2</requestId><keyName>" +
                                           name.toUtf8() + "</keyName><keyFingerprint>1f:51:ae</keyFingerprint><keyMaterial>" +
                                           FAKE_PRIVATE_KEY + "</keyMaterial><keyPairId>key-0123</keyPairId></CreateKeyPairResponse>");
}

ScriptedResponse run_instances_answer(const QString &instance_id)
{
    QByteArray item = instance_id.isEmpty() ? QByteArray()
                                            : "<item><instanceId>" + instance_id.toUtf8() +
                                                  "</instanceId><imageId>ami-1</imageId><instanceState><code>0</code><name>pending</name>"
                                                  "</instanceState><instanceType>t3.large</instanceType></item>";
    return ScriptedAwsServer::xml(200, "<RunInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>3</requestId>"
                                       "<reservationId>r-1</reservationId><ownerId>123456789012</ownerId><groupSet/><instancesSet>" +
                                           item + "</instancesSet></RunInstancesResponse>");
}

ScriptedResponse state_change_answer(const QString &action)
{
    return ScriptedAwsServer::xml(200, "<" + action.toUtf8() + "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>4</requestId>"
                                       "<instancesSet/></" + action.toUtf8() + "Response>");
}

CloudInstanceConfig aws_config(const TlsPackage &tls)
{
    InstanceTemplate t;
    t.template_id = QStringLiteral("ami-0worker");
    t.version = QStringLiteral("2.5.0");
    CloudInstanceConfig c(t, QStringLiteral("worker-7"));
    c.launch_instance_settings = {{QStringLiteral("srv.crt"), tls.srv_crt},
                                  {QStringLiteral("srv.key"), tls.srv_key},
                                  {QStringLiteral("app_ca.crt"), tls.app_ca_crt}};
    return c;
}

} // namespace

class TstCloudAwsLaunch : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<ScriptedAwsServer> m_server;
    CloudRegionPtr m_region = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));

private Q_SLOTS:
    void initTestCase() { CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC = 50; }

    void init()
    {
        m_server = std::make_unique<ScriptedAwsServer>();
        core_conf_glbl().aws__endpoint_url = m_server->url_text();
    }

    void certificate_authority_and_launch_certificates()
    {
        SSLSessionManager ssl;
        const TlsPackage a = ssl.get_final_package();
        const TlsPackage b = SSLSessionManager().get_final_package();
        // The CA is made once, user-only, and signs every launch's certificates.
        QCOMPARE(perms(ssl.ca_key_path()), USER_RW);
        QCOMPARE(perms(QFileInfo(ssl.ca_key_path()).absolutePath()), USER_RW | QFileDevice::ExeOwner);
        QCOMPARE(a.app_ca_crt, b.app_ca_crt);
        QCOMPARE(a.srv_rootCA_pem, a.app_ca_crt);
        QVERIFY(a.srv_key != b.srv_key);
        QVERIFY(a.srv_crt != b.srv_crt);

        const QList<QSslCertificate> ca = QSslCertificate::fromData(a.app_ca_crt);
        QCOMPARE(ca.size(), 1);
        for (const QByteArray &pem : {a.srv_crt, QByteArray(a.app_user_pem)}) {
            const QList<QSslCertificate> cert = QSslCertificate::fromData(pem);
            QVERIFY(!cert.isEmpty());
            QCOMPARE(cert.first().issuerDisplayName(), ca.first().subjectDisplayName());
            QVERIFY2(QSslCertificate::verify({cert.first(), ca.first()}).isEmpty() ||
                         QSslCertificate::verify({cert.first(), ca.first()}).first().error() == QSslError::SelfSignedCertificateInChain,
                     "the certificate does not chain to the CA");
        }
        QVERIFY(QSslCertificate::fromData(a.srv_crt).first().subjectAlternativeNames().values(QSsl::DnsEntry).contains(
            SSLSessionManager::WORKER_CERT_NAME));
        QVERIFY(!QSslKey(a.srv_key, QSsl::Ec).isNull());
        QVERIFY(!QSslKey(a.app_user_pem, QSsl::Ec).isNull());
        QVERIFY(!a.app_ca_crt.contains("PRIVATE KEY"));

        // A CA file that cannot be read is replaced by a new one.
        QFile(ssl.ca_key_path()).remove();
        const TlsPackage c = ssl.get_final_package();
        QVERIFY(c.app_ca_crt != a.app_ca_crt);
        QCOMPARE(perms(ssl.ca_key_path()), USER_RW);
    }

    void key_pairs()
    {
        QTemporaryDir dir;
        KeyPairManager keys(dir.path() + QStringLiteral("/key_pairs"));
        const QString prefix = KeyPairManager::name_prefix(m_region->name, QStringLiteral("al ice/.."));
        QCOMPARE(prefix, QStringLiteral("velmora-al-ice----eu-west-1-"));

        // None yet: one is made and its private key stored user-only.
        m_server->set_response(QStringLiteral("CreateKeyPair"), create_key_pair_answer(prefix + QStringLiteral("1")));
        const auto [name, path, made] = keys.get_latest_key_pair_name_and_path(m_region, good_auth(), QStringLiteral("al ice/.."));
        QCOMPARE(name, prefix + QStringLiteral("1"));
        QVERIFY(made);
        QCOMPARE(QFileInfo(path).absolutePath(), dir.path() + QStringLiteral("/key_pairs"));
        QCOMPARE(perms(path), USER_RW);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), FAKE_PRIVATE_KEY);
        QCOMPARE(m_server->actions(), (QStringList{"DescribeKeyPairs", "CreateKeyPair"}));
        QCOMPARE(m_server->received().first().params.value(QStringLiteral("Filter.1.Value.1")), prefix + QLatin1Char('*'));

        // The newest listed pair whose key is kept here wins; one without a local key is skipped.
        m_server->clear();
        m_server->set_response(QStringLiteral("DescribeKeyPairs"),
                               key_pairs_answer({{prefix + QStringLiteral("0"), QStringLiteral("2024-01-01T00:00:00.000Z")},
                                                 {prefix + QStringLiteral("9"), QStringLiteral("2025-06-01T00:00:00.000Z")},
                                                 {prefix + QStringLiteral("1"), QStringLiteral("2025-01-01T00:00:00.000Z")}}));
        const auto [name2, path2, made2] = keys.get_latest_key_pair_name_and_path(m_region, good_auth(), QStringLiteral("al ice/.."));
        QCOMPARE(name2, prefix + QStringLiteral("1"));
        QCOMPARE(path2, path);
        QVERIFY(!made2);
        QCOMPARE(m_server->actions(), (QStringList{"DescribeKeyPairs"}));

        // A refusal reaches the caller with EC2's reason.
        m_server->set_response(QStringLiteral("DescribeKeyPairs"),
                               ScriptedAwsServer::ec2_error(403, QStringLiteral("UnauthorizedOperation"), QStringLiteral("not allowed")));
        try {
            keys.get_latest_key_pair_name_and_path(m_region, good_auth(), QStringLiteral("alice"));
            QFAIL("no error");
        } catch (const VMRError &e) {
            QVERIFY2(e.message().contains(QLatin1String("UnauthorizedOperation")), qPrintable(e.message()));
        }
    }

    void run_instances_request()
    {
        const TlsPackage tls = SSLSessionManager().get_final_package();
        CloudInstanceConfig config = aws_config(tls);
        config.disk_size = 120;
        config.key_pair_name = QStringLiteral("velmora-alice-eu-west-1-1");
        config.instance_profile_name = QStringLiteral("velmora-s3");
        CloudInstanceTypeDef type;
        type.instance_type = QStringLiteral("g4dn.xlarge");
        m_server->set_response(QStringLiteral("RunInstances"), run_instances_answer(QStringLiteral("i-0new")));

        auto [node, result] = cloud_node_ops_glbl().launch_aws_node(m_region, good_auth(), type, config, QStringLiteral("alice"),
                                                                    false, QStringLiteral("bypass_ssl_verification=true"));
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        QCOMPARE(node->instance_id, QStringLiteral("i-0new"));
        QCOMPARE(node->name, QStringLiteral("worker-7"));
        QCOMPARE(node->uuid, config.uuid);
        QVERIFY(std::dynamic_pointer_cast<AWSCloudNode>(node));

        const auto sent = m_server->received();
        QCOMPARE(sent.size(), 1);
        QVERIFY2(sent[0].signature_ok, qPrintable(sent[0].signature_problem));
        const auto &p = sent[0].params;
        QCOMPARE(p.value("ImageId"), QStringLiteral("ami-0worker"));
        QCOMPARE(p.value("InstanceType"), QStringLiteral("g4dn.xlarge"));
        QCOMPARE(p.value("KeyName"), QStringLiteral("velmora-alice-eu-west-1-1"));
        QCOMPARE(p.value("IamInstanceProfile.Name"), QStringLiteral("velmora-s3"));
        QCOMPARE(p.value("BlockDeviceMapping.1.Ebs.VolumeSize"), QStringLiteral("120"));
        QMap<QString, QString> tags;
        for (int i = 1; p.contains(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)); ++i)
            tags.insert(p.value(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i)), p.value(QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(i)));
        QCOMPARE(tags, (QMap<QString, QString>{{"Name", "worker-7"},
                                               {AWSCloudNode::WORKER_TAG, config.uuid},
                                               {AWSCloudNode::USER_TAG, "alice"},
                                               {AWSCloudNode::VERSION_TAG, "2.5.0"},
                                               {UserManager::RESOURCE_TAG, "true"},
                                               {UserManager::OWNER_TAG, "alice"}}));
        const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromBase64(p.value("UserData").toLatin1())).object();
        const QJsonObject settings = data.value("launch_instance_settings").toObject();
        QCOMPARE(settings.keys(), (QStringList{"app_ca.crt", "srv.crt", "srv.key"}));
        QCOMPARE(settings.value("srv.key").toString().toUtf8(), tls.srv_key);
        QCOMPARE(data.value("additional_params").toString(), QStringLiteral("bypass_ssl_verification=true"));

        // Without a disk size or profile neither is asked for.
        config.disk_size.reset();
        config.instance_profile_name.reset();
        m_server->clear();
        QVERIFY(cloud_node_ops_glbl().launch_aws_node(m_region, good_auth(), type, config, {}, false, std::nullopt).second.success);
        QVERIFY(!m_server->received().first().params.contains("IamInstanceProfile.Name"));
        QVERIFY(!m_server->received().first().params.contains("BlockDeviceMapping.1.Ebs.VolumeSize"));
        QVERIFY(!QJsonDocument::fromJson(QByteArray::fromBase64(m_server->received().first().params.value("UserData").toLatin1()))
                     .object()
                     .contains("additional_params"));
    }

    void run_instances_failures_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("no instance id") << 0 << "Could not read the answer of EC2 to RunInstances";
        QTest::newRow("not an answer") << 1 << "Could not read the answer of EC2 to RunInstances";
        QTest::newRow("refused") << 2 << "EC2 refused RunInstances";
    }
    void run_instances_failures()
    {
        QFETCH(int, answer);
        QFETCH(QString, message);
        const ScriptedResponse answers[] = {run_instances_answer(QString()), ScriptedAwsServer::xml(200, "<Other/>"),
                                            ScriptedAwsServer::ec2_error(400, "InsufficientInstanceCapacity", "No capacity")};
        m_server->set_response(QStringLiteral("RunInstances"), answers[answer]);
        CloudInstanceTypeDef type;
        type.instance_type = QStringLiteral("t3.large");
        auto [node, result] = cloud_node_ops_glbl().launch_aws_node(m_region, good_auth(), type, aws_config({}), {}, false, std::nullopt);
        QVERIFY(!result.success);
        QVERIFY(!node);
        QCOMPARE(result.msg.value_or(QString()), message);
    }

    void instance_state_changes_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("action");
        QTest::newRow("start") << "start" << "StartInstances";
        QTest::newRow("reboot") << "reboot" << "RebootInstances";
        QTest::newRow("stop") << "stop" << "StopInstances";
        QTest::newRow("terminate") << "terminate" << "TerminateInstances";
    }
    void instance_state_changes()
    {
        QFETCH(QString, op);
        QFETCH(QString, action);
        auto &ops = cloud_node_ops_glbl();
        const auto call = [&]() -> bool {
            if (op == QLatin1String("terminate"))
                return ops.terminate_node(m_region, QStringLiteral("i-0abc"), good_auth()).success;
            try {
                if (op == QLatin1String("stop"))
                    ops.stop_node(m_region, QStringLiteral("i-0abc"), good_auth());
                else
                    ops.start_node(m_region, QStringLiteral("i-0abc"), good_auth(), op == QLatin1String("reboot"), false);
            } catch (const VMRError &) {
                return false;
            }
            return true;
        };
        m_server->set_response(action, state_change_answer(action));
        QVERIFY(call());
        QCOMPARE(m_server->actions(), QStringList{action});
        QCOMPARE(m_server->received().first().params.value("InstanceId.1"), QStringLiteral("i-0abc"));
        if (op == QLatin1String("start")) {
            // Waiting for the vendor: until EC2 reports the instance running.
            ScriptedAwsServer::Instance pending{QStringLiteral("i-0abc"), QStringLiteral("pending")};
            ScriptedAwsServer::Instance running{QStringLiteral("i-0abc"), QStringLiteral("running")};
            m_server->add_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({pending}));
            m_server->add_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({running}));
            m_server->clear();
            ops.start_node(m_region, QStringLiteral("i-0abc"), good_auth(), false, true);
            QCOMPARE(m_server->actions(), (QStringList{action, "DescribeInstances", "DescribeInstances"}));
            QCOMPARE(m_server->received().last().params.value("Filter.1.Value.1"), QStringLiteral("i-0abc"));
            m_server->clear();
        }
        // A refusal is a failure (an error for start, reboot and stop; a failed result for terminate).
        m_server->set_response(action, ScriptedAwsServer::ec2_error(400, "IncorrectInstanceState", "not now"));
        QVERIFY(!call());
    }

    void terminal_script_uses_the_launch_key_pair()
    {
        QTemporaryDir tmp;
        const QString key = tmp.path() + QStringLiteral("/it's a key.pem");
        QFile k(key);
        QVERIFY(k.open(QIODevice::WriteOnly));
        k.close();
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        InstanceFilesManager files;
        files.save_certificates(uuid, "ca", "user", key);
        QFile script(files.save_ssh_connection_file(uuid, QStringLiteral("ec2-1-2-3-4.compute.amazonaws.com"), false));
        QVERIFY(script.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(script.readAll());
        QVERIFY2(text.contains(QStringLiteral("exec ssh -i '") + tmp.path() + QStringLiteral("/it'\\''s a key.pem' -o IdentitiesOnly=yes -l ec2-user ")),
                 qPrintable(text));
        // A key file that is gone is left out.
        k.remove();
        QFile again(files.save_ssh_connection_file(uuid, QStringLiteral("192.0.2.7"), false));
        QVERIFY(again.open(QIODevice::ReadOnly));
        QVERIFY(!again.readAll().contains(" -i "));
    }

    // The client reaches a worker serving a launch's certificates over TLS with the launch's
    // client material; another CA's material or none is refused.
    void tls_between_client_and_worker()
    {
        const TlsPackage tls = SSLSessionManager().get_final_package();
        const CloudInstanceConfig config = aws_config(tls);
        InstanceFilesManager().save_certificates(config.uuid, tls.srv_rootCA_pem, tls.app_user_pem, QStringLiteral("/k/key.pem"));
        const QString dir = InstanceFilesManager::instance_dir(config.uuid);
        for (const QString &name : {QStringLiteral("/srv_rootCA.pem"), QStringLiteral("/app_user.pem"), QStringLiteral("/key_pair_path")})
            QCOMPARE(perms(dir + name), USER_RW);
        QCOMPARE(InstanceFilesManager::key_pair_path(config.uuid), QStringLiteral("/k/key.pem"));

        QTemporaryDir tmp;
        const QString settings_file = tmp.path() + QStringLiteral("/launch.json");
        {
            QFile f(settings_file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(CloudNodeOps::aws_user_data(config, std::nullopt));
        }
        velmoratest::WorkerFixture worker({.launch_settings = settings_file, .uuid = config.uuid});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        QVERIFY(worker.node()->ws_url().startsWith(QLatin1String("ws://"))); // the client switches to wss itself

        // No token: the client certificate stands for it.
        auto by_cert = std::make_shared<CloudNode>(*worker.node());
        by_cert->set_access_token(QString());
        WebsClient client(by_cert);
        client.connect_(10000);
        const auto answer = client.send(HeartBeatRequest(), 10000);
        QVERIFY(answer.record.value("op_result").toObject().value("success").toBool());
        // The bulk road is TLS too, and the same certificate stands for the token on it.
        client.open_bulk_road(10000);
        QVERIFY(client.uses_bulk_road());
        {
            QFile f(worker.home() + QStringLiteral("/over_tls.bin"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(300000, 'z'));
        }
        client.worker_id = client.send(CreateWorkerRequest(), 10000).record.value("worker_id").toInt(-1);
        QVERIFY(client.worker_id >= 0);
        GetFileChunkRequest chunk;
        chunk.node_path = QStringLiteral("over_tls.bin");
        chunk.chunk_size = 1 << 20;
        const auto bytes = client.send(chunk, 10000);
        QVERIFY(bytes.record.value("op_result").toObject().value("success").toBool());
        QCOMPARE(bytes.binary, QByteArray(300000, 'z'));

        // Material of another CA, and none at all, are refused.
        const TlsPackage other = SSLSessionManager(tmp.path() + QStringLiteral("/other_ca")).get_final_package();
        const QString other_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        InstanceFilesManager().save_certificates(other_uuid, other.srv_rootCA_pem, other.app_user_pem, QString());
        for (const QString &uuid : {other_uuid, QUuid::createUuid().toString(QUuid::WithoutBraces)}) {
            auto stranger = std::make_shared<CloudNode>(*worker.node());
            stranger->uuid = uuid;
            WebsClient c(stranger);
            bool refused = false;
            try {
                c.connect_(10000);
                c.send(HeartBeatRequest(), 10000);
            } catch (const VMRError &) {
                refused = true;
            }
            QVERIFY2(refused, qPrintable(uuid));
        }
    }

    // A worker serving TLS, addressed apart from its services' loopback bind: the notebook's
    // bytes come through the tunnel inside the worker's TLS connection, which the launch's
    // client certificate opens, as it opens the web socket.
    void a_service_travels_in_the_workers_tls_connection()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("jupyter-notebook")).isEmpty())
            VELMORA_PEER_MISSING("Debian's jupyter-notebook is not installed (scripts/install-deps.sh installs it)");
        const TlsPackage tls = SSLSessionManager().get_final_package();
        const CloudInstanceConfig config = aws_config(tls);
        InstanceFilesManager().save_certificates(config.uuid, tls.srv_rootCA_pem, tls.app_user_pem, QString());
        QTemporaryDir tmp;
        const QString settings_file = tmp.path() + QStringLiteral("/launch.json");
        {
            QFile f(settings_file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(CloudNodeOps::aws_user_data(config, std::nullopt));
        }
        velmoratest::WorkerFixture worker({.launch_settings = settings_file, .uuid = config.uuid,
                                           .address = QStringLiteral("127.0.0.2")});
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto node = std::make_shared<CloudNode>(*worker.node());
        node->set_access_token(QString());
        TCPTunnelManager tunnels(false);
        const auto svc = tunnels.get_or_start_known_service(QStringLiteral("jupyter_lab"), node, false, true, {});
        QVERIFY(svc.local_port);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(*svc.local_port));
        QVERIFY(s.waitForConnected(velmora_test::wait_ms()));
        s.write("GET /tree?token=" + svc.options.value(QStringLiteral("token")).toString().toUtf8() +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray page;
        QDeadlineTimer deadline(velmora_test::wait_ms());
        while (!deadline.hasExpired() && !page.contains("</html>") && s.state() == QAbstractSocket::ConnectedState)
            if (s.waitForReadyRead(500))
                page += s.readAll();
        page += s.readAll();
        QVERIFY2(page.startsWith("HTTP/1.1 200"), page.left(300).constData());
        QVERIFY(page.contains("<title>Home"));
        tunnels.disconnect_all_tcp_tunnels();
    }

    // A service that answers at length and closes at once, to a local side that reads slowly:
    // the tunnel, which holds only a bounded part of the answer, hands over every byte before it
    // closes the local side.
    void a_tunnel_delivers_an_answer_that_ends_with_its_close()
    {
        QByteArray answer(32 * 1024 * 1024, '\0');
        for (qsizetype i = 0; i < answer.size(); ++i)
            answer[i] = char('a' + i % 26);
        std::promise<quint16> listening;
        std::thread service([&answer, &listening] {
            QTcpServer server;
            listening.set_value(server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0);
            if (!server.waitForNewConnection(velmora_test::wait_ms()))
                return;
            QTcpSocket *s = server.nextPendingConnection();
            s->write(answer);
            while (s->bytesToWrite() > 0 && s->waitForBytesWritten(velmora_test::wait_ms())) {
            }
            s->disconnectFromHost();
            if (s->state() != QAbstractSocket::UnconnectedState)
                s->waitForDisconnected(5000);
        });
        const quint16 port = listening.get_future().get();
        TcpForwarder tunnel(QStringLiteral("127.0.0.1"), port);
        QTcpSocket local;
        local.setReadBufferSize(64 * 1024);
        local.connectToHost(QHostAddress::LocalHost, quint16(tunnel.local_port()));
        const bool connected = local.waitForConnected(velmora_test::wait_ms());
        QByteArray got;
        QDeadlineTimer deadline(velmora_test::wait_ms());
        while (connected && !deadline.hasExpired()) {
            got += local.readAll();
            if (local.state() != QAbstractSocket::ConnectedState && local.bytesAvailable() == 0)
                break;
            local.waitForReadyRead(500);
        }
        service.join();
        QVERIFY(port != 0);
        QVERIFY(connected);
        QCOMPARE(got.size(), answer.size());
        QVERIFY(got == answer);
    }
};

QTEST_GUILESS_MAIN(TstCloudAwsLaunch)
#include "tst_cloud_aws_launch.moc"
