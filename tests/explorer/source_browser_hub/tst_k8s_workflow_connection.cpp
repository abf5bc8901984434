// A Kubernetes region's saved workflow connection, as its scripted console lists it (the
// entry's kind): listed among the region's connections as a workflow connection with the
// workflow icon, and opened as its web page from the connection tree.
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"

#include "app/glyph_library/icon_manager.h"
#include "app/outline_structures/vmr_tree_view.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "explorer/site_source/exp2_web_page_conn_mgr.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget_mgr.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace velmora;
using velmoratest::RecordedRequest;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// The index of the row showing text, anywhere in the model.
QModelIndex find_row(const QAbstractItemModel *m, const QString &text, const QModelIndex &parent = {})
{
    if (!m)
        return {};
    // Searches depth first through column 0: a row is compared before its children, and its
    // children before the next sibling. The first match wins, so the text should be unique in the
    // tree; an invalid index means that it was not found.
    for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        if (i.data(Qt::DisplayRole).toString() == text)
            return i;
        if (const QModelIndex below = find_row(m, text, i); below.isValid())
            return below;
    }
    return {};
}

// Compares the two icons by the pixels they draw at 16 by 16, since QIcon has no equality
// operator. A null first icon fails at once, so two missing icons cannot pass as equal.
bool same_icon(const QIcon &a, const QIcon &b)
{
    return !a.isNull() && a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

} // namespace

class TstK8sWorkflowConnection : public QObject {
    Q_OBJECT
    std::unique_ptr<test::MainWinFixture> win;
    // Plays the region's console and answers the listing of connections, while site plays the
    // website that the opened page loads. Keeping them apart lets the request count of site speak
    // for the page alone.
    ScriptedHttpServer console;
    ScriptedHttpServer site;

private Q_SLOTS:
    void initTestCase()
    {
        // Registers the icon resources by hand, as Qt requires when they are linked in from a
        // static library; the icon comparison depends on them.
        Q_INIT_RESOURCE(glyph_library_images);
        win = std::make_unique<test::MainWinFixture>();
        CloudAppManager::start_account_refresh_on_construction = false;
        CloudAppManagerFactory::create_singleton();
        site.set_fallback([] {
            ScriptedResponse r;
            r.body = "<html><body>home</body></html>";
            r.content_type = "text/html";
            return r;
        }());
        // Points the website address at the scripted server before any page is opened, so the
        // workflow page loads from there.
        velmoracore::core_conf_glbl().general__website_url = site.url_text() + QStringLiteral("/");
        // The console lists a workflow entry among the region's saved connections.
        console.set_handler([](const RecordedRequest &r) -> std::optional<ScriptedResponse> {
            if (r.path != QLatin1String("/api/v1/defined_connections"))
                return std::nullopt;
            QJsonArray list;
            // The entry is sent only when data connections are asked for, yet its own kind says
            // workflow. The client must therefore choose the connection type from the entry and
            // not from the request; for other kinds the list stays empty.
            if (r.query_value(QStringLiteral("kind")) == QLatin1String("data_connection"))
                list.append(QJsonObject{{"uuid", "wf-1"}, {"name", "Pipelines"}, {"kind", "workflow"},
                                        {"can_write", false}, {"editable", false}});
            return ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"defined_connections", list}}));
        });
        velmoracore::K8sConfig account;
        account.host_url = console.url_text();
        account.email = QStringLiteral("flows@example.com");
        // Replaces the whole list with one account, which is why exactly one Kubernetes region is
        // expected in the test.
        velmoracore::core_conf_glbl().k8s_config_list = QList<velmoracore::K8sConfig>{account};
    }
    void cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }

    void listed_with_its_icon_and_opened()
    {
        const auto regions = velmoracore::CloudRegions::get_k8s_regions();
        QCOMPARE(regions.size(), 1);
        QWidget host;
        // The task has to allow workflows, since the test expects the entry to be listed and
        // opened.
        auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD, Explore2TaskArgs{.models_allowed = true,
                                                                                              .workflows_allowed = true});
        auto *w = new Exp2Widget(&host, task);
        auto mgr = std::make_unique<Exp2WidgetMgr>(w, task);
        host.resize(1000, 700);
        host.show();
        test::ModalBoxDriver boxes;
        mgr->_refresh_connections(Exp2Tree::DATA_CONNECTION, false);
        // The refresh delivers its result later, so the connection is polled for until it turns up
        // or the time runs out.
        QTRY_VERIFY_WITH_TIMEOUT(mgr->_get_defined_conn(QStringLiteral("wf-1")), velmora_test::wait_ms());

        const auto conn = mgr->_get_defined_conn(QStringLiteral("wf-1"));
        QVERIFY(std::dynamic_pointer_cast<velmoracore::WorkflowsConnection>(conn));
        // A workflow connection carries no data configuration, so code that handles it must not
        // assume that conn_conf is set.
        QVERIFY(conn->is_workflow_connection && !conn->conn_conf);
        QCOMPARE(conn->region->hash_key(), regions.first()->hash_key());

        VMRTreeView *view = mgr->conn_tree_widget_mgr->conn_tree_widget->conn_tree_view;
        const QModelIndex row = find_row(view->model(), QStringLiteral("Pipelines"));
        QVERIFY(row.isValid());
        QVERIFY(same_icon(row.data(Qt::DecorationRole).value<QIcon>(), icons_glbl().airflow_icon()));

        // A click on its row opens its page: the web page.
        mgr->conn_tree_widget_mgr->conn_tree_widget->_on_tree_view_item_click(row);
        QTRY_VERIFY_WITH_TIMEOUT(std::dynamic_pointer_cast<Exp2WebPageConnMgr>(mgr->get_current_conn_mgr()), velmora_test::wait_ms());
        QCOMPARE(mgr->get_current_conn_mgr()->conn->uuid, QStringLiteral("wf-1"));
        QCOMPARE(w->ui->conn_container->currentWidget(), mgr->get_current_conn_mgr()->conn_widget.data());
        QTRY_VERIFY_WITH_TIMEOUT(site.request_count() > 0, velmora_test::wait_ms()); // the page loads the site
        QCOMPARE(boxes.count(), 0);
        // Destroys the coordinator while the box driver still exists. Left to scope end, boxes
        // would go first, being declared later, and a box raised during the teardown would have
        // nobody to answer it.
        mgr.reset();
    }
};

int main(int argc, char **argv)
{
    // Chromium in a container: no GPU, and no sandbox as root (the runner sets the latter).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --disable-gpu --no-sandbox");
    QApplication app(argc, argv);
    TstK8sWorkflowConnection t;
    // The test result passes through end_threads() and becomes the exit code. The return
    // expression is evaluated before t and app are destroyed, so this call runs while both still
    // exist.
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_k8s_workflow_connection.moc"
