// The AWS launch through the manager: the dialog's double, the scripted EC2 and a real
// velmora-worker serving the launch's certificates over TLS.

#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "app/event_hub/signal_registry.h"
#include "app/job_base/vmr_thread.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_jobs/launch_node_thread.h"
#include "cloud/fleet_jobs/wait_node_until_ready_thread.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/user_node_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/api/cloud_node_ops.h"
#include "core/cloud/cloud_lifecycle_def.h"
#include "core/cloud/cloud_node.h"
#include "core/net/ssl_session_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_aws_server.h"
#include "support/worker_fixture.h"
#include "support/test_waits.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;
using velmoracore::CloudRegionPtr;
using velmoracore::InstanceTemplate;
using velmoratest::ScriptedAwsServer;
using velmoratest::ScriptedResponse;

namespace {

struct DialogAnswers {
    bool accept = true;
    velmoracore::CloudInstanceTypeDef type;
    InstanceTemplate image;
    std::optional<int> disk_size = 50;
    QString name = QStringLiteral("my worker");
};

// The launch dialog's double: answers as scripted and counts how often it opened.
class ScriptedLaunchDialog : public CloudAppManager::AwsLaunchDialog {
public:
    ScriptedLaunchDialog(DialogAnswers answers, int *opened) : m_a(std::move(answers)), m_opened(opened) {}
    void setWindowIcon(const QIcon &) override {}
    bool exec() override
    {
        ++*m_opened;
        return m_a.accept;
    }
    std::optional<velmoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const override { return m_a.type; }
    std::optional<InstanceTemplate> selected_instance_template() const override { return m_a.image; }
    std::optional<int> entered_disk_size() const override { return m_a.disk_size; }
    QString entered_name() const override { return m_a.name; }

private:
    DialogAnswers m_a;
    int *m_opened;
};

InstanceTemplate image(bool is_gpu)
{
    InstanceTemplate t;
    t.template_id = QStringLiteral("ami-0worker");
    t.name = QStringLiteral("velmora-worker-2.5.0");
    t.version = QStringLiteral("2.5.0");
    t.is_gpu = is_gpu;
    return t;
}

velmoracore::CloudInstanceTypeDef type(int gpu_cores)
{
    velmoracore::CloudInstanceTypeDef t;
    t.instance_type = gpu_cores ? QStringLiteral("g4dn.xlarge") : QStringLiteral("t3.large");
    t.gpu_cores = gpu_cores;
    t.cloud = QStringLiteral("AWS");
    return t;
}

ScriptedResponse run_instances_answer(const QString &instance_id)
{
    const QByteArray item = instance_id.isEmpty() ? QByteArray()
                                                  : "<item><instanceId>" + instance_id.toUtf8() +
                                                        "</instanceId><instanceState><code>0</code><name>pending</name></instanceState></item>";
    return ScriptedAwsServer::xml(200, "<RunInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><reservationId>r-1"
                                       "</reservationId><instancesSet>" + item + "</instancesSet></RunInstancesResponse>");
}

ScriptedResponse create_key_pair_answer()
{
    return ScriptedAwsServer::xml(200, "<CreateKeyPairResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><keyName>"
                                       "velmora-alice-us-east-1-1</keyName><keyMaterial>-----BEGIN RSA PRIVATE KEY-----\nMIIEtestonly\n"
                                       "-----END RSA PRIVATE KEY-----</keyMaterial><keyPairId>key-1</keyPairId></CreateKeyPairResponse>");
}

QStringList keys_of(const velmoracore::CloudInstanceConfig &c)
{
    QStringList out;
    for (const auto &kv : c.launch_instance_settings)
        out << kv.first;
    return out;
}

// The texts of the boxes the driver saw (a completion's box may open over an earlier one, so
// their order is not fixed).
QStringList texts_of(const ModalBoxDriver &driver)
{
    QStringList out;
    for (const auto &r : driver.records())
        out << r.text;
    return out;
}

// A task's failure leads with its own text and carries the cause in the details.
QStringList texts_and_details_of(const ModalBoxDriver &driver)
{
    QStringList out;
    for (const auto &r : driver.records())
        out << r.text + QLatin1Char('\n') + r.detailed_text;
    return out;
}

bool any_contains(const QStringList &texts, const QString &part)
{
    return std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return t.contains(part); });
}

QByteArray log_file_text()
{
    QByteArray all;
    QDirIterator it(velmoracore::CoreDef::CONFIG_DIR() + QStringLiteral("/logs"), QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

} // namespace

class TstFleetAwsLaunch : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<ScriptedAwsServer> aws;
    std::unique_ptr<CloudAppManager> m;
    CloudRegionPtr region;
    DialogAnswers answers;
    int dialogs_opened = 0;
    QList<LaunchNodeThread *> launches;
    QStringList tasks;
    struct Refresh {
        std::optional<int> window;
        int initial_sleep;
    };
    QList<Refresh> refreshes;

    void add_default_user()
    {
        velmoracore::CloudConf c;
        c.user_name = QStringLiteral("alice");
        c.account_id = ScriptedAwsServer::ACCOUNT;
        c.cloud_region_name = QStringLiteral("us-east-1");
        c.cloud_auth = std::make_shared<velmoracore::AWSCloudAuth>(
            velmoracore::AwsCredentials{ScriptedAwsServer::ACCESS_KEY_ID, ScriptedAwsServer::SECRET_ACCESS_KEY, {}});
        velmoracore::cloud_manager_glbl().cloud_conf_manager.add_cloud_config(c);
    }

    void make_manager()
    {
        m = std::make_unique<CloudAppManager>(win.get());
        for (const auto &r : m->get_region_list())
            if (r->is_aws())
                region = r;
        if (!region)
            region = std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-1"));
        m->task_started_observer = [this](VMRThread *t) {
            tasks << t->metaObject()->className();
            if (auto *l = qobject_cast<LaunchNodeThread *>(t))
                launches << l;
        };
        m->refresh_requested_observer = [this](const CloudRegionPtr &, std::optional<int> window, int sleep) {
            refreshes.append({window, sleep});
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::CloudLifecycleDef::WAIT_UNTIL_READY_POLL_MSEC = 100;
        win = std::make_unique<velmora::test::MainWinFixture>();
        CloudAppManager::set_cloud_launch_dialog_factory([this](QWidget *, const CloudRegionPtr &, const QList<InstanceTemplate> &) {
            return std::make_unique<ScriptedLaunchDialog>(answers, &dialogs_opened);
        });
    }

    void init()
    {
        aws = std::make_unique<ScriptedAwsServer>();
        aws->set_response(QStringLiteral("CreateKeyPair"), create_key_pair_answer());
        auto &conf = velmoracore::core_conf_glbl();
        conf.aws__endpoint_url = aws->url_text();
        conf.cloud_config_list = QStringLiteral("[]");
        conf.cloud__default_config_index = 0;
        conf.cloud__latest_node_number = 0;
        auto &lc = velmoracore::cloud_lifecycle_conf_glbl();
        lc.network__bypass_ssl_verification = false;
        lc.cloud__always_wait_until_cloud_vendor_ready = false;
        lc.cloud__never_wait_until_cloud_vendor_ready = false;
        QFile::remove(velmoracore::user_node_conf_glbl().conf_file_path());
        velmoracore::user_node_conf_glbl().reload();
        answers = DialogAnswers{};
        answers.type = type(0);
        answers.image = image(false);
        dialogs_opened = 0;
        launches.clear();
        tasks.clear();
        refreshes.clear();
        region.reset();
    }

    void cleanup()
    {
        ModalBoxDriver closer;
        // Template loads too: a task still asking EC2 would reach the next test's server.
        if (m)
            QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0 && !m->is_refreshing(region) && !m->is_loading_templates(region),
                                     velmora_test::wait_ms());
        launches.clear();
        m.reset();
    }

    void no_cloud_account_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("settings_opened");
        QTest::newRow("Yes") << int(QMessageBox::Yes) << 1;
        QTest::newRow("No") << int(QMessageBox::No) << 0;
    }
    void no_cloud_account()
    {
        QFETCH(int, answer);
        QFETCH(int, settings_opened);
        make_manager();
        m->set_instance_templates(region, {image(false)}); // even with templates cached
        int opened = 0;
        QObject receiver;
        runtime_snapshot_glbl().signals->connect_to_on_settings(&receiver, [&](const QString &, const QString &tab) {
            QVERIFY(tab.isEmpty());
            ++opened;
        });
        ModalBoxDriver driver({ModalAction::press(QMessageBox::StandardButton(answer))});
        m->launch_with_dialog(region);
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().title, QStringLiteral("Cloud setup"));
        QCOMPARE(driver.last().text, QStringLiteral("You need a cloud account activated for this feature (free tier available)\n\n"
                                                    "Would you like to open cloud settings to activate?"));
        QCOMPARE(driver.last().default_button, QMessageBox::Yes);
        QCOMPARE(opened, settings_opened);
        QCOMPARE(dialogs_opened, 0);

        // Accepting a dialog without an account: only the user-error popup, nothing written.
        ScriptedLaunchDialog dialog(answers, &dialogs_opened);
        m->_aws_launch_accepted(dialog, region);
        QCOMPARE(driver.count(), 2);
        QVERIFY(driver.last().text.startsWith(QStringLiteral("You must configure a cloud configuration first.")));
        QVERIFY(tasks.isEmpty());
        QVERIFY(refreshes.isEmpty());
        QVERIFY(!QFileInfo::exists(velmoracore::CoreDef::CONFIG_DIR() + QStringLiteral("/instances")));
        QVERIFY(!QFileInfo::exists(velmoracore::CoreDef::CONFIG_DIR() + QStringLiteral("/key_pairs")));
        QVERIFY(aws->received().isEmpty());
    }

    // Without a replacement the creation function makes the real dialog.
    void real_launch_dialog_by_default()
    {
        CloudAppManager::set_cloud_launch_dialog_factory({});
        const auto dialog = CloudAppManager::make_cloud_launch_dialog(win.get(), std::make_shared<velmoracore::AWSRegion>(QStringLiteral("us-east-1")),
                                                                      {image(false)});
        CloudAppManager::set_cloud_launch_dialog_factory([this](QWidget *, const CloudRegionPtr &, const QList<InstanceTemplate> &) {
            return std::make_unique<ScriptedLaunchDialog>(answers, &dialogs_opened);
        });
        QVERIFY(dialog);
        QCOMPARE(dialog->entered_name(), AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX + QStringLiteral("1"));
        QVERIFY(dialog->selected_cloud_instance_type_def());
        QCOMPARE(dialog->selected_cloud_instance_type_def()->cloud, QStringLiteral("AWS"));
    }

    void templates_not_loaded()
    {
        add_default_user();
        make_manager();
        const int loads = m->template_loads_started();
        ModalBoxDriver driver;
        m->launch_with_dialog(region);
        // The notice does not wait for the load.
        QCOMPARE(driver.count(), 1);
        QCOMPARE(driver.last().text, QStringLiteral("Loading available AWS instance types , please retry in a moment."));
        QCOMPARE(m->template_loads_started(), loads + 1);
        QCOMPARE(dialogs_opened, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m->is_loading_templates(region), velmora_test::wait_ms());
        // An empty list counts as not loaded.
        m->set_instance_templates(region, {});
        m->launch_with_dialog(region);
        QCOMPARE(m->template_loads_started(), loads + 2);
        QCOMPARE(dialogs_opened, 0);
        // Cancelled dialog: nothing starts.
        m->set_instance_templates(region, {image(false)});
        answers.accept = false;
        m->launch_with_dialog(region);
        QCOMPARE(dialogs_opened, 1);
        QVERIFY(tasks.isEmpty());
    }

    // The whole road: dialog, key pair, certificates, RunInstances, the launching message, the
    // refresh, the readiness wait over TLS on the real worker, the ready message.
    void launch_end_to_end()
    {
        add_default_user();
        make_manager();
        m->set_instance_templates(region, {image(false)});
        answers.name = AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX + QStringLiteral("1");
        aws->set_response(QStringLiteral("RunInstances"), run_instances_answer(QStringLiteral("i-0new")));
        velmoracore::LogCapture log;
        QTemporaryDir tmp;
        std::unique_ptr<velmoratest::WorkerFixture> worker;
        QString uuid;
        QByteArray srv_key;
        int number_when_started = -1;
        std::optional<velmoracore::CloudInstanceConfig> config;
        m->task_started_observer = [&](VMRThread *t) {
            tasks << t->metaObject()->className();
            if (auto *l = qobject_cast<LaunchNodeThread *>(t)) {
                number_when_started = velmoracore::core_conf_glbl().cloud__latest_node_number;
                config = l->instance_config;
                // A copy of its own: the launch zeroes the key's shared buffer once sent.
                const QByteArray shared = l->instance_config.launch_instance_settings.value(1).second.toByteArray();
                srv_key = QByteArray(shared.constData(), shared.size());
            }
        };
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        QSignalSpy status(win->statusbar, &QStatusBar::messageChanged);
        m->launch_with_dialog(region);
        QCOMPARE(dialogs_opened, 1);
        QCOMPARE(tasks, QStringList{QStringLiteral("velmora::LaunchNodeThread")});
        // The number moved on once, after the task started.
        QCOMPARE(number_when_started, 0);
        QCOMPARE(int(velmoracore::core_conf_glbl().cloud__latest_node_number), 1);
        QCOMPARE(driver.records().value(0).text,
                 QStringLiteral("Starting worker-1!\n\nIt should be ready in around 1-2 minutes."));
        QVERIFY(std::any_of(refreshes.begin(), refreshes.end(),
                            [](const Refresh &r) { return r.window == std::optional<int>(30) && r.initial_sleep == 4; }));

        // Once EC2 was asked (the task stored the launch's client material first), the new
        // instance runs: a real worker with the launch's settings, listed by EC2.
        QTRY_VERIFY_WITH_TIMEOUT(aws->actions().contains(QStringLiteral("RunInstances")), velmora_test::wait_ms());
        QVERIFY(config);
        uuid = config->uuid;
        // Once the launch request has gone, no copy of the settings holds the key any more.
        const QByteArray held = config->launch_instance_settings.value(1).second.toByteArray();
        QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty() && held.count('\0') == held.size(), velmora_test::wait_ms());
        velmoracore::CloudInstanceConfig sent = *config;
        sent.launch_instance_settings[1].second = srv_key;
        const QString file = tmp.path() + QStringLiteral("/user_data.json");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(velmoracore::CloudNodeOps::aws_user_data(sent, std::nullopt));
        f.close();
        worker = std::make_unique<velmoratest::WorkerFixture>(velmoratest::WorkerFixtureOptions{.launch_settings = file, .uuid = uuid});
        QVERIFY2(worker->start(), qPrintable(worker->error()));
        velmoracore::AWSCloudNode::worker_port = worker->port();
        ScriptedAwsServer::Instance i{QStringLiteral("i-0new"), QStringLiteral("running"), QStringLiteral("t3.large"),
                                      QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
        i.tags = {{QStringLiteral("Name"), answers.name},
                  {velmoracore::AWSCloudNode::WORKER_TAG, uuid},
                  {velmoracore::AWSCloudNode::USER_TAG, QStringLiteral("alice")},
                  {velmoracore::AWSCloudNode::VERSION_TAG, QStringLiteral("2.5.0")}};
        aws->set_response(QStringLiteral("DescribeInstances"), ScriptedAwsServer::describe_instances({i}));

        // Told on the status line, not in a box.
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(status.begin(), status.end(),
                                             [](const QList<QVariant> &a) {
                                                 return a.value(0).toString().startsWith(
                                                     QStringLiteral("Your Cloud Worker is ready: worker-1."));
                                             }),
                                 velmora_test::wait_ms());
        QCOMPARE(driver.count(), 1);
        QVERIFY(tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
        const auto node = m->find_node_by_instance_id(QStringLiteral("i-0new"), region);
        QVERIFY(node && node->ready);
        QCOMPARE(node->uuid, uuid);

        // The key pair's private key is user-only; no key material reached the log.
        const QString key_file = velmoracore::CloudLifecycleConf::get_key_pairs_dir() + QStringLiteral("/velmora-alice-us-east-1-1.pem");
        QCOMPARE(QFileInfo(key_file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The key pair comes before the launch request (other requests, refreshes and template
        // loads, may come in between).
        QStringList run_actions;
        for (const QString &a : aws->actions())
            if (a == QLatin1String("DescribeKeyPairs") || a == QLatin1String("CreateKeyPair") || a == QLatin1String("RunInstances"))
                run_actions << a;
        QCOMPARE(run_actions, (QStringList{"DescribeKeyPairs", "CreateKeyPair", "RunInstances"}));
        QByteArray logged = log_file_text();
        for (const auto &r : log.records())
            logged += r.text.toUtf8() + r.details.value_or(QString()).toUtf8();
        QVERIFY(!srv_key.isEmpty());
        QVERIFY(!logged.contains("PRIVATE KEY"));
        QVERIFY(!logged.contains(srv_key.mid(40, 30)));
        QVERIFY(!logged.contains(ScriptedAwsServer::SECRET_ACCESS_KEY.toUtf8()));
        velmoracore::AWSCloudNode::worker_port = velmoracore::AWSCloudNode::WORKER_PORT;
    }

    // Lifecycle requests of an AWS worker reach EC2 with the default user's keys.
    void aws_worker_lifecycle_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("refused");
        QTest::newRow("stop") << "stop" << "StopInstances" << false;
        QTest::newRow("terminate") << "terminate" << "TerminateInstances" << false;
        QTest::newRow("reboot refused") << "reboot" << "RebootInstances" << true;
    }
    void aws_worker_lifecycle()
    {
        QFETCH(QString, op);
        QFETCH(QString, action);
        QFETCH(bool, refused);
        add_default_user();
        make_manager();
        auto node = std::make_shared<velmoracore::AWSCloudNode>();
        node->instance_id = QStringLiteral("i-0life");
        node->name = QStringLiteral("w1");
        node->region = region;
        node->state = velmoracore::NodeState::RUNNING;
        node->ready = true;
        if (refused)
            aws->set_response(action, ScriptedAwsServer::ec2_error(400, QStringLiteral("IncorrectInstanceState"), QStringLiteral("not now")));
        else
            aws->set_response(action, ScriptedAwsServer::xml(200, "<" + action.toUtf8() + "Response><instancesSet/></" + action.toUtf8() + "Response>"));
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Yes), ModalAction::press(QMessageBox::Ok)});
        if (op == QLatin1String("stop"))
            m->stop_node(node);
        else if (op == QLatin1String("terminate"))
            m->terminate_node(node);
        else
            m->start_or_reboot(node, true);
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QList<ScriptedAwsServer::Received> sent;
        for (const auto &r : aws->received())
            if (r.action == action)
                sent << r;
        QCOMPARE(sent.size(), 1);
        QVERIFY2(sent[0].signature_ok, qPrintable(sent[0].signature_problem));
        QCOMPARE(sent[0].params.value(QStringLiteral("InstanceId.1")), QStringLiteral("i-0life"));
        QCOMPARE(any_contains(texts_and_details_of(driver), QStringLiteral("IncorrectInstanceState")), refused);
        if (refused) {
            // No wait after a refused reboot; the region is fetched again at once.
            QVERIFY(!tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
            QVERIFY(std::any_of(refreshes.begin(), refreshes.end(), [](const Refresh &r) { return !r.window; }));
        } else {
            QCOMPARE(m->follow_up_refresh_intervals, QList<int>{30000});
        }
    }

    // The key pair is asked for in the task: a refusal fails the launch, nothing is launched.
    void key_pair_refused()
    {
        add_default_user();
        make_manager();
        aws->set_response(QStringLiteral("DescribeKeyPairs"),
                          ScriptedAwsServer::ec2_error(403, QStringLiteral("UnauthorizedOperation"), QStringLiteral("no key pairs for you")));
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_aws(region, QStringLiteral("alice"), velmoracore::cloud_manager_glbl().cloud_conf_manager.get_default_cloud_conf()->cloud_auth,
                      answers.type, answers.image, std::nullopt, QStringLiteral("my worker"));
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 2, velmora_test::wait_ms());
        QVERIFY2(any_contains(texts_of(driver), QStringLiteral("Could not launch Cloud Worker")), qPrintable(texts_of(driver).join("|")));
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QVERIFY(!aws->actions().contains(QStringLiteral("RunInstances")));
        QVERIFY(!tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
    }

    void launch_settings_keys_data()
    {
        QTest::addColumn<bool>("bypass");
        QTest::addColumn<QString>("user_settings");
        QTest::addColumn<QStringList>("keys");
        const QStringList base{"srv.crt", "srv.key", "app_ca.crt"};
        QTest::newRow("off, empty") << false << QString() << base;
        QTest::newRow("off, text") << false << "[user_settings]\nauto_shut_down_minutes = 30\n" << base + QStringList{"user_node.conf"};
        QTest::newRow("on, empty") << true << QString() << base + QStringList{"bypass_ssl_verification"};
        QTest::newRow("on, text") << true << "[user_settings]\nauto_shut_down_minutes = 30\n"
                                  << base + QStringList{"bypass_ssl_verification", "user_node.conf"};
    }
    void launch_settings_keys()
    {
        QFETCH(bool, bypass);
        QFETCH(QString, user_settings);
        QFETCH(QStringList, keys);
        add_default_user();
        make_manager();
        velmoracore::cloud_lifecycle_conf_glbl().network__bypass_ssl_verification = bypass;
        if (!user_settings.isEmpty()) {
            QFile f(velmoracore::user_node_conf_glbl().conf_file_path());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(user_settings.toUtf8());
            f.close();
            velmoracore::user_node_conf_glbl().reload();
        }
        // EC2 refuses: the launch fails and starts no wait, the region is still checked.
        aws->set_response(QStringLiteral("RunInstances"),
                          ScriptedAwsServer::ec2_error(400, QStringLiteral("InvalidAMIID.NotFound"), QStringLiteral("no image")));
        velmoracore::LogCapture log;
        QSignalSpy changes(m->events.get(), &CloudAppManagerEvents::_on_cloud_nodes_changed);
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_aws(region, QStringLiteral("alice"), velmoracore::cloud_manager_glbl().cloud_conf_manager.get_default_cloud_conf()->cloud_auth,
                      answers.type, answers.image, std::nullopt, QStringLiteral("my worker"));
        QCOMPARE(launches.size(), 1);
        QCOMPARE(keys_of(launches[0]->instance_config), keys);
        QVERIFY(!launches[0]->instance_config.disk_size);
        QCOMPARE(log.contains(QStringLiteral("network__bypass_ssl_verification is set"), velmoracore::LogLevel::WARNING), bypass);
        if (!user_settings.isEmpty())
            QCOMPARE(launches[0]->instance_config.launch_instance_settings.last().second.toString(),
                     velmoracore::user_node_conf_glbl().get_conf_text());
        // A name without the default prefix leaves the number.
        QCOMPARE(int(velmoracore::core_conf_glbl().cloud__latest_node_number), 0);

        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 2, velmora_test::wait_ms());
        QVERIFY2(any_contains(texts_of(driver), QStringLiteral("Could not launch Cloud Worker")), qPrintable(texts_of(driver).join("|")));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Launch was unsuccessful. Error msg : "), velmoracore::LogLevel::ERROR), velmora_test::wait_ms());
        QVERIFY(!tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
        // The task tells the new worker to skip checks only when the user set it.
        for (const auto &r : aws->received())
            if (r.action == QLatin1String("RunInstances"))
                QCOMPARE(QJsonDocument::fromJson(QByteArray::fromBase64(r.params.value(QStringLiteral("UserData")).toLatin1()))
                             .object()
                             .value(QStringLiteral("additional_params"))
                             .toString(),
                         bypass ? QStringLiteral("bypass_ssl_verification=true") : QString());
    }

    void wait_for_vendor_and_gpu_texts_data()
    {
        QTest::addColumn<bool>("always");
        QTest::addColumn<bool>("never");
        QTest::addColumn<int>("gpu_cores");
        QTest::addColumn<bool>("gpu_image");
        QTest::addColumn<bool>("wait");
        QTest::addColumn<QString>("debug_line");
        QTest::newRow("always") << true << false << 0 << false << true << "cloud__always_wait_until_cloud_vendor_ready=True";
        QTest::newRow("never, GPU cores") << false << true << 1 << false << false << "cloud__never_wait_until_cloud_vendor_ready=True";
        QTest::newRow("both") << true << true << 0 << false << true << "cloud__always_wait_until_cloud_vendor_ready=True";
        QTest::newRow("GPU cores 1") << false << false << 1 << false << true << "Will wait for cloud vendor ready since this is GPU instance";
        QTest::newRow("GPU cores 0, GPU image") << false << false << 0 << true << false << QString();
    }
    void wait_for_vendor_and_gpu_texts()
    {
        QFETCH(bool, always);
        QFETCH(bool, never);
        QFETCH(int, gpu_cores);
        QFETCH(bool, gpu_image);
        QFETCH(bool, wait);
        QFETCH(QString, debug_line);
        add_default_user();
        make_manager();
        auto &lc = velmoracore::cloud_lifecycle_conf_glbl();
        lc.cloud__always_wait_until_cloud_vendor_ready = always;
        lc.cloud__never_wait_until_cloud_vendor_ready = never;
        // An answer without an instance id: the launch fails and nothing is stored.
        aws->set_response(QStringLiteral("RunInstances"), run_instances_answer(QString()));
        velmoracore::LogCapture log;
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok), ModalAction::press(QMessageBox::Ok)});
        m->launch_aws(region, QStringLiteral("alice"), velmoracore::cloud_manager_glbl().cloud_conf_manager.get_default_cloud_conf()->cloud_auth,
                      type(gpu_cores), image(gpu_image), 80, QStringLiteral("my worker"));
        QCOMPARE(launches.size(), 1);
        QCOMPARE(launches[0]->wait_until_cloud_provider_ready, wait);
        QCOMPARE(launches[0]->instance_config.disk_size, std::optional<int>(80));
        const QStringList lines{"cloud__always_wait_until_cloud_vendor_ready=True", "cloud__never_wait_until_cloud_vendor_ready=True",
                                "Will wait for cloud vendor ready since this is GPU instance"};
        for (const QString &l : lines)
            QCOMPARE(log.contains(l, velmoracore::LogLevel::DEBUG), l == debug_line);
        QTRY_COMPARE_WITH_TIMEOUT(driver.count(), 2, velmora_test::wait_ms());
        QVERIFY2(texts_of(driver).contains(gpu_image ? QStringLiteral("Starting GPU powered my worker!\n\nIt should be ready in around 3-4 minutes.")
                                                     : QStringLiteral("Starting my worker!\n\nIt should be ready in around 1-2 minutes.")),
                 qPrintable(texts_of(driver).join("|")));
        // The launch's refresh (a failed completion may have asked for its own one first).
        const int sleep = gpu_image ? 8 : 4;
        QVERIFY(std::any_of(refreshes.begin(), refreshes.end(),
                            [&](const Refresh &r) { return r.window == std::optional<int>(30) && r.initial_sleep == sleep; }));

        QVERIFY2(any_contains(texts_of(driver), QStringLiteral("Could not launch Cloud Worker")), qPrintable(texts_of(driver).join("|")));
        QTRY_VERIFY_WITH_TIMEOUT(m->lifecycle_tasks_running() == 0, velmora_test::wait_ms());
        QVERIFY(!tasks.contains(QStringLiteral("velmora::WaitNodeUntilReadyThread")));
        QVERIFY(!m->find_node_by_instance_id(QString(), region));
        // The failed launch refreshed the region at once.
        QVERIFY(std::any_of(refreshes.begin(), refreshes.end(), [](const Refresh &r) { return !r.window && r.initial_sleep == 0; }));
    }
};

QTEST_MAIN(TstFleetAwsLaunch)
#include "tst_fleet_aws_launch.moc"
