#include "cloud/fleet_control/cloud_app_manager.h"

#include "app/event_hub/signal_registry.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/vmr_error.h"
#include "core/cloud/instance_files_manager.h"
#include "core/os/os_helper.h"
#include "core/os/process_launcher.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/test_waits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;

namespace {
struct ExtRequest {
    QString service, tab_name, url_suffix, tool_tip;
    int delay = -1;
};
struct Launch {
    QString program;
    QStringList arguments;
};
} // namespace

class TstFleetTools : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        // A home whose path holds a quote, a space and ";": the script path must stay one argument.
        QVERIFY(home.isValid());
        const QString odd = home.path() + QStringLiteral("/it's a;home");
        QVERIFY(QDir().mkpath(odd));
        qputenv("HOME", odd.toUtf8());
        win = std::make_unique<velmora::test::MainWinFixture>();
        m = std::make_unique<CloudAppManager>(win.get());
        runtime_snapshot_glbl().signals->connect_to_on_open_ext_svc_web_page(
            this, [this](const QString &svc, const velmoracore::CloudNodePtr &, const QString &tab, const QString &suffix,
                         const QString &tip, int delay) { requests.append({svc, tab, suffix, tip, delay}); });
        velmoracore::ProcessLauncher::set_handler([this](const QString &p, const QStringList &a) {
            launches.append({p, a});
            return true;
        });
    }

    void init()
    {
        requests.clear();
        launches.clear();
        velmoracore::OSHelper::set_is_linux_override(std::nullopt);
        velmoracore::OSHelper::set_is_mac_override(std::nullopt);
    }

    void jupyter_and_mlflow_requests()
    {
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->name = QStringLiteral("w1");
        m->notebook_node(node);
        m->mlflow_node(node);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].service, QStringLiteral("jupyter_lab"));
        QCOMPARE(requests[0].tab_name, QStringLiteral("w1 notebook"));
        QCOMPARE(requests[0].tool_tip, QStringLiteral("jupyter notebook on w1"));
        QCOMPARE(requests[1].service, QStringLiteral("mlflow"));
        QCOMPARE(requests[1].tab_name, QStringLiteral("w1 MLflow"));
        QCOMPARE(requests[1].tool_tip, QStringLiteral("MLflow UI on w1"));
        for (const auto &r : requests)
            QVERIFY(r.url_suffix.isEmpty() && r.delay == 0);
    }

    // Kubernetes: Jupyter Lab and the hint; ticking "Do not remind again" saves false.
    void k8s_terminal_hint()
    {
        auto node = std::make_shared<velmoracore::CloudNode>();
        node->name = QStringLiteral("k1");
        node->ready = true;
        auto &prefs = preferences_store_glbl();
        prefs.confirmation_settings__remind_how_k8s_terminal_works(true);
        {
            ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
            m->ssh_node(node);
            QCOMPARE(driver.count(), 1);
            QVERIFY(driver.last().has_checkbox);
            QCOMPARE(driver.last().checkbox_text, QStringLiteral("Do not remind again"));
            QVERIFY(prefs.confirmation_settings__remind_how_k8s_terminal_works());
        }
        {
            ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok, true)});
            m->ssh_node(node);
            QVERIFY(!prefs.confirmation_settings__remind_how_k8s_terminal_works());
        }
        ModalBoxDriver driver;
        m->ssh_node(node);
        QCOMPARE(driver.count(), 0);
        QCOMPARE(requests.size(), 3);
        QVERIFY(launches.isEmpty());
    }

    void not_ready_refusals_data()
    {
        QTest::addColumn<bool>("aws");
        QTest::newRow("Kubernetes") << false;
        QTest::newRow("AWS") << true;
    }

    void not_ready_refusals()
    {
        QFETCH(bool, aws);
        velmoracore::CloudNodePtr node = aws ? std::make_shared<velmoracore::AWSCloudNode>() : std::make_shared<velmoracore::CloudNode>();
        node->ready = false;
        node->dns_address = QStringLiteral("10.0.0.5");
        node->uuid = QStringLiteral("u-1");
        ModalBoxDriver driver({ModalAction::press(QMessageBox::Ok)});
        m->ssh_node(node);
        QCOMPARE(driver.last().text, QStringLiteral("Please select a running Cloud Worker to use ssh connection"));
        QVERIFY(requests.isEmpty() && launches.isEmpty());
    }

    void linux_terminal_is_one_argument_list()
    {
        auto node = std::make_shared<velmoracore::AWSCloudNode>();
        node->name = QStringLiteral("a1");
        node->ready = true;
        node->uuid = QStringLiteral("u-aws");
        node->dns_address = QStringLiteral("ec2-1-2-3-4.compute.example.com");
        velmoracore::OSHelper::set_is_linux_override(true);
        velmoracore::OSHelper::set_is_mac_override(false);
        m->ssh_node(node);
        QCOMPARE(launches.size(), 1);
        QCOMPARE(launches[0].program, QStringLiteral("gnome-terminal"));
        const QString path = launches[0].arguments.last();
        QVERIFY(path.contains(QStringLiteral("it's a;home")));
        QVERIFY(QFileInfo(path).isExecutable());
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString script = QString::fromUtf8(f.readAll());
        QVERIFY(script.contains(QStringLiteral("StrictHostKeyChecking=ask")));
        QVERIFY(script.contains(QStringLiteral("'ec2-1-2-3-4.compute.example.com'")));
        // The shell sees the path whole: bash -c '"$0"...' path, run for real with echo in place of the script.
        QProcess bash;
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$0\""), path});
        QVERIFY(bash.waitForFinished(velmora_test::wait_ms()));
        QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()), path);
    }

    void local_worker_script_and_bad_addresses()
    {
        velmoracore::InstanceFilesManager files;
        const QString local = files.save_ssh_connection_file(QStringLiteral("u-local"), QString(), true);
        QFile f(local);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("ssh"));
        const QString remote = files.save_ssh_connection_file(QStringLiteral("u-r"), QStringLiteral("192.0.2.7"), false);
        QFile g(remote);
        QVERIFY(g.open(QIODevice::ReadOnly));
        QVERIFY(g.readAll().contains("exec ssh"));
        for (const QString &bad : {QStringLiteral("host; rm -rf ~"), QStringLiteral("-oProxyCommand=x"), QStringLiteral("a b"), QString()})
            QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, files.save_ssh_connection_file(QStringLiteral("u-x"), bad, false));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError, files.save_ssh_connection_file(QStringLiteral("../up"), QStringLiteral("h"), false));
    }

    void unknown_os_raises()
    {
        auto node = std::make_shared<velmoracore::LocalTestCloudNode>();
        node->uuid = QStringLiteral("u-loc");
        velmoracore::OSHelper::set_is_linux_override(false);
        velmoracore::OSHelper::set_is_mac_override(false);
        try {
            m->ssh_node(node);
            QFAIL("expected an error");
        } catch (const velmoracore::VMRError &e) {
            QCOMPARE(e.message(), QStringLiteral("Don't know how to open ssh terminal for your OS"));
        }
        QVERIFY(launches.isEmpty());
    }

    // The real launcher: with no terminal program on PATH the user is told which to install;
    // with one further down the list, that one starts with its own command option.
    void linux_terminal_choice()
    {
        velmoracore::ProcessLauncher::set_handler({});
        velmoracore::OSHelper::set_is_linux_override(true);
        velmoracore::OSHelper::set_is_mac_override(false);
        const QByteArray old_path = qgetenv("PATH");
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        qputenv("PATH", bin.path().toUtf8());
        auto node = std::make_shared<velmoracore::LocalTestCloudNode>();
        node->name = QStringLiteral("local");
        node->uuid = QStringLiteral("u-term");
        {
            ModalBoxDriver driver;
            m->ssh_node(node);
            QCOMPARE(driver.count(), 1);
            QCOMPARE(driver.last().text, QStringLiteral("No terminal program was found: install one of gnome-terminal, "
                                                        "x-terminal-emulator, konsole, xfce4-terminal, xterm."));
        }
        const QString seen = bin.filePath(QStringLiteral("args.txt"));
        QFile xterm(bin.filePath(QStringLiteral("xterm")));
        QVERIFY(xterm.open(QIODevice::WriteOnly));
        xterm.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + seen.toUtf8() + ".part' && exec /bin/mv '" + seen.toUtf8() + ".part' '" +
                    seen.toUtf8() + "'\n");
        xterm.close();
        xterm.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        {
            ModalBoxDriver driver;
            m->ssh_node(node);
            QCOMPARE(driver.count(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(seen), velmora_test::wait_ms());
        QFile f(seen);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList args = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(args.mid(0, 4), (QStringList{"-e", "bash", "-c", "\"$0\"; exec bash"}));
        QVERIFY(args.value(4).endsWith(QStringLiteral(".sh")) || QFileInfo(args.value(4)).isExecutable());
        qputenv("PATH", old_path);
        velmoracore::ProcessLauncher::set_handler([this](const QString &p, const QStringList &a) {
            launches.append({p, a});
            return true;
        });
    }

    void cleanupTestCase()
    {
        m.reset();
        velmoracore::ProcessLauncher::set_handler({});
    }

private:
    QTemporaryDir home;
    std::unique_ptr<velmora::test::MainWinFixture> win;
    std::unique_ptr<CloudAppManager> m;
    QList<ExtRequest> requests;
    QList<Launch> launches;
};

QTEST_MAIN(TstFleetTools)
#include "tst_fleet_tools.moc"
