/*
 * Checks the life of the shared CloudAppManager, the stopping of the local worker process and the
 * command line built for a worker container. The worker test starts a real process through
 * api_manager_glbl() and cloud_manager_glbl(), whose settings and worker are process-wide, while
 * the manager that stops it is a stack object. The container tests call a static helper and
 * compare lists of arguments, so they start nothing.
 */
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/container_helper.h"

#include <csignal>

#include <QObject>
#include <QTest>

using namespace velmora;

class TstFleetControl : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void singleton_life()
    {
        // The macro used at the end of this test checks the type of the error alone; catching it
        // by hand gives access to the message, which is compared too.
        try {
            CloudAppManagerFactory::get_singleton();
            QFAIL("expected an error before the manager exists");
        } catch (const velmoracore::VMRError &e) {
            QCOMPARE(e.message(), QStringLiteral("Cloud App manager is None"));
        }
        QObject owner;
        CloudAppManager &made = CloudAppManagerFactory::create_singleton(&owner);
        QCOMPARE(made.parent, &owner);
        // Addresses are compared: a second create without an owner has to hand back the existing
        // object, not an equal one.
        QCOMPARE(&CloudAppManagerFactory::create_singleton(), &made);
        QCOMPARE(&CloudAppManagerFactory::get_singleton(), &made);
        QCOMPARE(made.cloud_region_list().size(), 1); // the local region
        made.clean_up_workers_for_all_regions(); // no worker started: nothing to stop, nothing fails
        CloudAppManagerFactory::destroy_singleton();
        QVERIFY_THROWS_EXCEPTION(velmoracore::InternalError, CloudAppManagerFactory::get_singleton());
    }

    void local_region_holds_the_local_worker()
    {
        CloudAppManager m;
        const auto regions = m.cloud_region_list();
        QCOMPARE(regions.size(), 1);
        QVERIFY(std::dynamic_pointer_cast<velmoracore::LocalContainerRegion>(regions.first()));
        auto local = velmoracore::cloud_manager_glbl().local_node();
        QVERIFY(std::dynamic_pointer_cast<velmoracore::LocalTestCloudNode>(local));
        QCOMPARE(m.find_node_by_instance_id(local->instance_id, regions.first()), local);
        // Another record of the same region (same kind and name) finds it too.
        auto same = std::make_shared<velmoracore::LocalContainerRegion>(regions.first()->name);
        QCOMPARE(m.find_node_by_instance_id(local->instance_id, same), local);
        // The name is the same but the kind is AWS, so the worker must not be found: a region is
        // matched by kind and name together.
        QVERIFY(!m.find_node_by_instance_id(local->instance_id, std::make_shared<velmoracore::AWSRegion>(same->name)));
    }

    void clean_up_stops_the_local_worker_data()
    {
        QTest::addColumn<bool>("ignore_stop");
        QTest::newRow("stops when asked") << false;
        QTest::newRow("ignores the stop") << true;
    }

    void clean_up_stops_the_local_worker()
    {
        QFETCH(bool, ignore_stop);
        auto &cm = velmoracore::cloud_manager_glbl();
        cm.worker_program = QStringLiteral(VELMORA_OUT_DIR "/velmora-worker");
        cm.extra_worker_args = ignore_stop ? QStringList{QStringLiteral("--ignore-stop")} : QStringList{};
        // Both rows have to end in the same stopped state. The short grace period keeps the row
        // whose worker ignores the stop from waiting long.
        cm.stop_grace_msecs = 500;
        CloudAppManager m;
        auto [client, id, made] = velmoracore::api_manager_glbl().create_worker(cm.local_node());
        QVERIFY2(made.success, qPrintable(made.msg.value_or(QString())));
        QVERIFY(cm.local_worker_running());
        // Read before the clean-up, because the check for the vanished process further down needs
        // the number of the worker that ran.
        const qint64 pid = cm.local_worker_pid();
        QVERIFY(pid > 0);
        QVERIFY(cm.local_node()->ready);
        QCOMPARE(cm.local_node()->state, velmoracore::NodeState::RUNNING);
        QVERIFY(cm.local_node()->worker_id_list.contains(id));
        QVERIFY(velmoracore::api_manager_glbl().get_op_result(client, velmoracore::HeartBeatRequest()).success);

        m.clean_up_workers_for_all_regions();
        QVERIFY(!cm.local_worker_running());
        // Signal 0 delivers nothing and just asks whether the pid exists. An ended child that
        // nobody waited for would still answer 0.
        QCOMPARE(::kill(pid_t(pid), 0), -1); // reaped: no process, no zombie
        QCOMPARE(cm.local_node()->state, velmoracore::NodeState::STOPPED);
        QVERIFY(!client->is_connected());
    }

    void container_command_line_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expected_name");
        QTest::newRow("plain") << "worker-1" << "/home/u/.velmora/node_home" << "worker-1";
        QTest::newRow("blanks") << "my worker" << "/home/u/My Files/node home" << "my_worker";
        // The apostrophe, the blank and the two double quotes each turn into one underscore in the
        // name. The home path keeps its quotes, since it is passed as one list element and no
        // shell splits it.
        QTest::newRow("quotes") << "it's \"x\"" << "/home/u/it's \"q\"" << "it_s__x_";
        // A name starting with a dash could be read as an option, so it gets the prefix "vmr".
        QTest::newRow("leading dash") << "-rm" << "/h" << "vmr-rm";
    }

    void container_command_line()
    {
        QFETCH(QString, name);
        QFETCH(QString, home);
        QFETCH(QString, expected_name);
        const QStringList args = velmoracore::ContainerHelper::worker_container_args(
            QStringLiteral("podman"), QStringLiteral("velmora/worker"), QStringLiteral("1.0.2"), name, 41234, home);
        const QStringList expected{"podman", "run", "--rm", "--detach", "--name", expected_name,
                                   "--publish", "127.0.0.1:41234:8765", "--volume", home + ":/home/velmora/node_home",
                                   "--env", "VELMORA_WORKER_TOKEN", "velmora/worker:1.0.2", "velmora-worker",
                                   "--address", "0.0.0.0", "--port", "8765", "--home", "/home/velmora/node_home"};
        QCOMPARE(args, expected);
    }

    void container_command_line_refusals()
    {
        using velmoracore::ContainerHelper;
        // Each call spoils one argument: the program, the tag, the home path, then the port. A
        // colon in the home path would add a field to the host:container pair of --volume.
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError,
                                 ContainerHelper::worker_container_args("sh", "i", "1.0", "n", 1, "/h"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError,
                                 ContainerHelper::worker_container_args("docker", "i", "1.0;rm", "n", 1, "/h"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError,
                                 ContainerHelper::worker_container_args("docker", "i", "1.0", "n", 1, "/a:/etc"));
        QVERIFY_THROWS_EXCEPTION(velmoracore::ValueError,
                                 ContainerHelper::worker_container_args("docker", "i", "1.0", "n", 0, "/h"));
    }
};

QTEST_GUILESS_MAIN(TstFleetControl)
#include "tst_fleet_control.moc"
