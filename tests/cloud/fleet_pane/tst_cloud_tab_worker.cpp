// The Cloud Workers tab's commands through the real manager, on the real local Cloud Worker
// (velmora-worker on loopback): the log of the chosen worker.
#include "app/outline_structures/cloud_node_tree.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "cloud/fleet_pane/cloud_tab.h"
#include "core/base/core_conf.h"
#include "core/cloud/api/cloud_manager.h"
#include "core/cloud/regions.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"

#include <QComboBox>
#include <QTest>
#include <QTreeView>

using namespace velmora;
using velmoracore::CloudRegionPtr;

class TstCloudTabWorker : public QObject {
    Q_OBJECT
    std::unique_ptr<velmora::test::MainWinFixture> win;
    CloudRegionPtr local;

    CloudAppManager &m() { return CloudAppManagerFactory::get_singleton(); }
    void wait_refreshes()
    {
        for (const auto &r : m().get_region_list())
            QTRY_VERIFY_WITH_TIMEOUT(!m().is_refreshing(r), 30000);
    }
    std::shared_ptr<CloudTab> open_on_local()
    {
        auto tab = make_tab<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Workers"), TabState::READY);
        tab->open();
        tab->cloud_region_combo->setCurrentIndex(tab->cloud_region_combo->findData(local->hash_key()));
        wait_refreshes();
        return tab;
    }
    // Makes the local worker's row current; false when the tree does not list it.
    bool choose_local_worker(CloudTab &tab)
    {
        const auto node = velmoracore::cloud_manager_glbl().local_node();
        auto *model = tab.nodes_tree_view->model();
        for (int r = 0; node && r < model->rowCount(); ++r)
            if (model->index(r, VMRCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() == node->instance_id) {
                tab.nodes_tree_view->setCurrentIndex(model->index(r, 0));
                return true;
            }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManager::start_account_refresh_on_construction = false;
        velmoracore::core_conf_glbl().cloud__local_container_enabled = true;
        win = std::make_unique<velmora::test::MainWinFixture>();
        win->show();
        const QString failed = velmoratest::WorkerFixture::start_as_local_worker();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        CloudAppManagerFactory::create_singleton(win.get());
        local = velmoracore::cloud_manager_glbl().local_region();
        QVERIFY(local);
    }
    void cleanupTestCase() { velmoracore::cloud_manager_glbl().stop_local_worker(); }

    // "Worker Log" reads the chosen worker's log through the manager and shows it.
    void log_of_the_chosen_worker()
    {
        velmora::test::ModalBoxDriver boxes;
        QStringList titles;
        QString shown_log;
        CloudAppManager::set_log_dialog_factory([&](QWidget *, const QString &log, const QString &title) {
            titles << title;
            shown_log = log;
            struct Closed : CloudAppManager::LogDialogHandle {
                bool exec() override { return false; }
                bool save_clicked() const override { return false; }
            };
            return std::unique_ptr<CloudAppManager::LogDialogHandle>(std::make_unique<Closed>());
        });
        auto tab = open_on_local();
        QVERIFY(choose_local_worker(*tab));
        tab->_find_action(QStringLiteral("node_log"))->popup_action->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(titles, QStringList{QStringLiteral("Cloud Worker Log")}, 30000);
        QCOMPARE(boxes.count(), 0);
        CloudAppManager::set_log_dialog_factory(nullptr);
        tab->delete_();
    }
};

QTEST_MAIN(TstCloudTabWorker)
#include "tst_cloud_tab_worker.moc"
