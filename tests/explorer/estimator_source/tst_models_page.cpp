// The models explorer page against a scripted console and model host: its layout, the
// choice per explorer mode (OK, double click, messages), the version a model result carries,
// Cancel and teardown.
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"
#include "explorer/estimator_hierarchy_browsing/models_tree_nav_widget_mgr.h"
#include "explorer/estimator_peek/exp2_model_preview_widget.h"
#include "explorer/estimator_peek/exp2_model_preview_widget_mgr.h"
#include "explorer/estimator_source/exp2_models_conn_mgr.h"
#include "explorer/estimator_source/exp2_models_conn_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "support/test_waits.h"

#include <QDialogButtonBox>
#include <QPointer>
#include <QTreeView>
#include <QPushButton>

#include <QJsonArray>
#include <QJsonObject>
#include <QLayout>
#include <QTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// Searches depth first: a row's whole subtree is tried before its next sibling, so with duplicate
// names the first hit in that order wins. It asks rowCount() and fetches nothing, so a level that
// has not been loaded yet looks empty.
QModelIndex row_named(const QAbstractItemModel *m, const QString &name, const QModelIndex &parent = {})
{
    for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        if (i.data().toString() == name)
            return i;
        const QModelIndex deeper = row_named(m, name, i);
        if (deeper.isValid())
            return deeper;
    }
    // An invalid index means not found; callers test it with isValid() or hand it on to the view.
    return {};
}

} // namespace

// The mode travels through QTest::addColumn and QFETCH, which store their values by meta type.
Q_DECLARE_METATYPE(velmora::Explore2Mode)

class TstModelsPage : public QObject {
    Q_OBJECT
    std::unique_ptr<ScriptedHttpServer> server;
    // One shared object for every connection that open() makes, so a result's region can be
    // compared by pointer.
    std::shared_ptr<velmoracore::K8sRegion> region;
    QObject app_parent;

    // The members go in reverse order: this reference to the manager is dropped first, then the
    // holder with the widgets under it.
    struct Page {
        QWidget holder;
        std::shared_ptr<Exp2ModelsConnMgr> mgr;
        int oks = 0, cancels = 0;
        Exp2ModelsTreeNavWidget *tree() const { return mgr->page_widget()->nav_widget()->tree_nav_widget; }
        QAbstractItemModel *model() const { return tree()->navigate_tree_view->model(); }
        // Looked up afresh on each call, because a QModelIndex does not outlive changes to its
        // model and the tree reloads during these tests.
        QModelIndex at(const QString &name) const { return row_named(model(), name); }
        // team (folder) / churn (location) with the models m1 and m2 once expanded.
        bool open_churn()
        {
            // The view has no model until the first listing is in, and row_named() would
            // dereference null.
            if (!QTest::qWaitFor([&] { return model() != nullptr; }, velmora_test::wait_ms()))
                return false;
            tree()->navigate_tree_view->expand(at("team"));
            // Found through "team", its parent. Expanding an invalid index does nothing, so a
            // missing level shows up as a timeout in the wait below.
            tree()->navigate_tree_view->expand(at("churn"));
            // The models under a location come from a second request, started by the expansion, so
            // their rows appear later than the location itself.
            return QTest::qWaitFor([&] { return at("m1").isValid(); }, velmora_test::wait_ms());
        }
        // Moves the view's current row, which OK reads. It does not stand for a click: tests that
        // need the page's reaction to one also call _on_nav_element_selected().
        void select(const QString &name) { tree()->navigate_tree_view->setCurrentIndex(at(name)); }
        ModelLocationTreeElement::Ptr element(const QString &name) const { return Exp2ModelsTreeNavWidget::element_at(at(name)); }
        std::shared_ptr<Explore2ModelResult> result() const
        {
            // Null both when nothing has been chosen and when the result is of another type.
            return std::dynamic_pointer_cast<Explore2ModelResult>(mgr->explore2_result);
        }
    };

    // Builds a page on a fresh connection and counts its OK and Cancel events. The listing is
    // still under way on return, so callers go through open_churn() or a wait of their own before
    // they touch rows.
    std::unique_ptr<Page> open(Explore2Mode mode, bool versions_allowed = false)
    {
        auto p = std::make_unique<Page>();
        auto conn = std::make_shared<velmoracore::ModelsConnection>();
        conn->uuid = QStringLiteral("models-1");
        conn->region = region;
        p->mgr = Exp2ConnMgr::make<Exp2ModelsConnMgr>(
            conn, std::make_shared<Explore2Task>(mode, Explore2TaskArgs{.select_model_versions_allowed = versions_allowed}),
            &p->holder);
        // The handlers keep the address of the Page itself. It lives on the heap, so that address
        // stays good when the unique_ptr is returned; a reference to the local p would not.
        Page *raw = p.get();
        p->mgr->events->connect_connection_ok([raw](Exp2ConnMgr *) { ++raw->oks; });
        p->mgr->events->connect_connection_cancel([raw](Exp2ConnMgr *) { ++raw->cancels; });
        p->holder.resize(700, 600);
        p->mgr->conn_widget->show();
        p->holder.show();
        return p;
    }

    // "prefix:<key>", "model:<name>@<version tag or default>", "box:<text>" or "none".
    static QString outcome(const Page &p, int oks_before, const ModalBoxDriver &boxes, int boxes_before)
    {
        // Judged against the counts taken before the action, so the same page can be asked again
        // after a second action. A new box is reported ahead of a new OK.
        if (boxes.count() > boxes_before)
            return QStringLiteral("box:") + boxes.last().text;
        if (p.oks == oks_before)
            return QStringLiteral("none");
        const auto r = p.result();
        if (r->model_prefix)
            return QStringLiteral("prefix:") + r->model_prefix->key;
        // A null version_info stands for the model's default version: m1 without a picked version
        // gives "model:m1@default".
        return QStringLiteral("model:") + r->model_meta->name + '@' +
               (r->version_info ? r->version_info->version_tag : QStringLiteral("default"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        CloudAppManagerFactory::create_singleton(&app_parent);
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->is_listening());
        region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        // The region's API and the model host share one scripted server; the "/host" prefix in the
        // next setting keeps their paths apart.
        region->k8s_config.host_url = server->url_text();
        velmoracore::core_conf_glbl().model_host__url = server->url_text() + QStringLiteral("/host");
        // The single prefix "team/churn" is split at its slash: "team" becomes the folder and
        // "churn" the location inside it.
        server->set_response("GET", "/api/v1/model_prefixes",
                             ScriptedResponse::json(200, QByteArray(R"({"model_prefixes": [{"key": "k-churn", "prefix": "team/churn"}]})")));
        // m1 carries two versions and its prefix, m2 neither, so the tests can tell a picked
        // version from a model that has none to offer.
        server->set_response("GET", "/api/v1/model_prefixes/k-churn/models",
                             ScriptedResponse::json(200, QByteArray(R"({"models": [
                                 {"model_id": "m-1", "name": "m1", "model_prefix": {"key": "k-churn", "prefix": "team/churn"},
                                  "model_versions": [{"id": "1", "version": "1"}, {"id": "2", "version": "2"}]},
                                 {"model_id": "m-2", "name": "m2"}]})")));
        // Tokens are asked for by model id (m-1), the configurations below by prefix and name
        // (team/churn/m1).
        for (const char *id : {"m-1", "m-2"})
            server->set_response("POST", QStringLiteral("/api/v1/models/%1/token").arg(id),
                                 ScriptedResponse::json(200, QByteArray(R"({"token": "t"})")));
        for (const char *name : {"m1", "m2"})
            server->set_response("GET", QStringLiteral("/host/api/v1/models/team/churn/%1/config").arg(name),
                                 ScriptedResponse::json(200, QByteArray(R"({"model_name": "M", "problem_type": "REGRESSION"})")));
    }
    // Destroyed by hand while app_parent, the parent it was created with, still exists.
    void cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }

    void layout()
    {
        auto p = open(Explore2Mode::LOAD);
        auto *page = p->mgr->page_widget();
        QCOMPARE(p->mgr->exp2_tree_type, Exp2Tree::MODEL);
        // isVisibleTo(page) tells whether a part would show if the page did, so these checks do
        // not depend on the window being exposed.
        QVERIFY(!page->wn_widget->isVisibleTo(page));
        QCOMPARE(page->conn_splitter->count(), 3);
        QCOMPARE(page->conn_splitter->widget(0), static_cast<QWidget *>(page->navigation_widget));
        QCOMPARE(page->conn_splitter->widget(2), page->preview_widget);
        QVERIFY(qobject_cast<Exp2ModelPreviewWidget *>(page->preview_widget));
        // The middle pane stays in the splitter but hidden, which is why the preview sits at index
        // 2.
        QVERIFY(!page->conn_splitter->widget(1)->isVisibleTo(page));
        QVERIFY(!page->action_buttons_widget->isVisibleTo(page));
        QVERIFY(!page->preview_widget->isVisibleTo(page));
        const QLayout *nav = page->nav_widget()->ui.estimator_source_nav_vl;
        QCOMPARE(nav->count(), 1);
        QCOMPARE(nav->itemAt(0)->widget(), static_cast<QWidget *>(page->nav_widget()->tree_nav_widget));
        QCOMPARE(nav->contentsMargins(), QMargins(12, 0, 12, 0));
        // These pointers stay null on a models page, so code shared with other pages has to allow
        // for that.
        QVERIFY(!page->webs_client_mgr && !page->nav_widget()->webs_client_mgr && !page->nav_widget()->conn);
        QVERIFY(p->open_churn());
        // The first click shows the bar for good, in every mode.
        p->mgr->_on_nav_element_selected(p->element("team"));
        // The element was a folder, which cannot be chosen in any of the modes tested below; the
        // bar appears all the same.
        QVERIFY(page->action_buttons_widget->isVisibleTo(page));
    }

    // Expected values use the notation of outcome(). A location answers a double click as it
    // answers OK, while a folder ignores the double click even in the modes where OK opens a
    // message.
    void choice_per_mode_data()
    {
        QTest::addColumn<Explore2Mode>("mode");
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("by_ok");
        QTest::addColumn<QString>("by_double_click");
        const QString none = QStringLiteral("none");
        QTest::newRow("browse: model") << Explore2Mode::LOAD << "m1" << none << none;
        QTest::newRow("browse: location") << Explore2Mode::LOAD << "churn" << none << none;
        QTest::newRow("model: model") << Explore2Mode::SELECT_MODEL << "m1" << "model:m1@default" << "model:m1@default";
        QTest::newRow("model: location") << Explore2Mode::SELECT_MODEL << "churn" << "box:You must select model"
                                         << "box:You must select model";
        QTest::newRow("model: folder") << Explore2Mode::SELECT_MODEL << "team" << "box:You must select model" << none;
        QTest::newRow("path: location") << Explore2Mode::SELECT_MODEL_PATH << "churn" << "prefix:k-churn" << "prefix:k-churn";
        QTest::newRow("path: model") << Explore2Mode::SELECT_MODEL_PATH << "m2" << "model:m2@default" << "model:m2@default";
        QTest::newRow("path: folder") << Explore2Mode::SELECT_MODEL_PATH << "team"
                                      << "box:You must select model or model prefix" << none;
        QTest::newRow("save: folder") << Explore2Mode::SAVE << "team" << none << none;
    }
    // Each row runs three actions on one page: OK with no current row, OK on the element, then a
    // double click on it. The second and third are measured separately.
    void choice_per_mode()
    {
        QFETCH(Explore2Mode, mode);
        QFETCH(QString, element);
        QFETCH(QString, by_ok);
        QFETCH(QString, by_double_click);
        ModalBoxDriver boxes;
        auto p = open(mode);
        QVERIFY(p->open_churn());
        // Nothing current: OK does nothing.
        p->tree()->navigate_tree_view->setCurrentIndex(QModelIndex());
        p->mgr->_on_ok();
        QCOMPARE(outcome(*p, 0, boxes, 0), QStringLiteral("none"));
        p->select(element);
        p->mgr->_on_ok();
        // Polled, since the driver may record a message box a little after _on_ok() returns.
        QTRY_COMPARE(outcome(*p, 0, boxes, 0), by_ok);
        // New baselines for the double click. For "model: model" the OK leaves oks at 1, and the
        // double click has to raise it to 2 to count.
        const int oks = p->oks, count = boxes.count();
        p->mgr->_on_nav_element_double_clicked(p->element(element));
        QTRY_COMPARE(outcome(*p, oks, boxes, count), by_double_click);
        // Without an accepted choice no result may be left behind, whether the action was ignored
        // or answered by a message.
        if (p->oks == 0)
            QVERIFY(!p->mgr->explore2_result);
        // Tasks run in threads parented below the holder. They must finish first, because
        // destroying a QThread that is still running aborts the program.
        for (QThread *t : p->holder.window()->findChildren<QThread *>())
            t->wait();
    }

    // The version picked in the summary goes with its own model only.
    void version_in_a_model_result()
    {
        // The second argument allows choosing versions.
        auto p = open(Explore2Mode::SELECT_MODEL, true);
        QVERIFY(p->open_churn());
        auto *preview = p->mgr->page_widget()->model_preview_widget();
        p->select("m1");
        p->mgr->_on_nav_element_selected(p->element("m1"));
        // The summary is filled from the server's answers, so the version list may be used only
        // once the summary is both shown and enabled.
        QTRY_VERIFY(!preview->isHidden() && preview->isEnabled());
        QVERIFY(preview->ui.model_version_combo->isEnabled());
        // Version "1" is listed under the tag "v1". If it were missing, findText() would give -1
        // and the combo would be left with no choice.
        preview->ui.model_version_combo->setCurrentIndex(preview->ui.model_version_combo->findText("v1"));
        p->mgr->_on_ok();
        QCOMPARE(p->result()->version_info->version_tag, QStringLiteral("v1"));
        QCOMPARE(p->result()->region, region);
        // Another model made current without a click: the summary is not its own.
        p->select("m2");
        // m2 is current while the summary still shows m1 with "v1" picked. The result has to
        // follow the current row and must not take over m1's version.
        p->mgr->_on_ok();
        QCOMPARE(p->result()->model_meta->name, QStringLiteral("m2"));
        QVERIFY(!p->result()->version_info);
        // Clicking the model again starts from its default version.
        p->select("m1");
        p->mgr->_on_nav_element_selected(p->element("m1"));
        // No wait after the click: the earlier "v1" has to be gone at once, not when the new
        // summary arrives.
        p->mgr->_on_ok();
        QVERIFY(!p->result()->version_info);
        // A click on a location hides the summary; refresh keeps the result.
        p->mgr->_on_nav_element_selected(p->element("churn"));
        QVERIFY(preview->isHidden());
        // Holds the same object, so the comparison after the refresh is one of identity and a
        // rebuilt equal result would not pass.
        const auto kept = p->mgr->explore2_result;
        p->mgr->refresh();
        QTRY_VERIFY(p->at("churn").isValid());
        QCOMPARE(p->mgr->explore2_result, kept);
        // Runs the event loop a little longer, so that work still queued from the refresh is
        // delivered while the page exists.
        QTest::qWait(100);
    }

    void cancel_and_teardown()
    {
        auto p = open(Explore2Mode::SELECT_MODEL_PATH);
        QVERIFY(p->open_churn());
        p->mgr->page_widget()->action_buttons_widget->events->on_cancel();
        QCOMPARE(p->cancels, 1);
        // Cancel counts as an event but leaves no result.
        QVERIFY(!p->mgr->explore2_result);
        p->mgr->_un_register_events();
        p->mgr->page_widget()->action_buttons_widget->events->on_cancel();
        // In this mode a location is a valid choice for both OK and double click, so the zero
        // count at the end shows that the handlers are disconnected and not that the choice was
        // refused.
        p->select("churn");
        p->mgr->page_widget()->action_buttons_widget->events->on_ok();
        p->tree()->events->on_nav_element_double_clicked(p->element("churn"));
        QCOMPARE(p->cancels, 1);
        QCOMPARE(p->oks, 0);
    }

    // In the explorer tab Cancel closes the model's summary and the OK/Cancel bar; the page
    // stays current with its open levels and nothing chosen.
    void cancel_in_the_explorer_tab_closes_the_load_panel()
    {
        auto p = open(Explore2Mode::LOAD);
        // The explorer tab's coordinator takes the page's Cancel, as it does for the pages it makes.
        auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
        // Owned by the holder and kept hidden, so that it does not cover the page that is about to
        // be clicked.
        auto *hub = new Exp2Widget(&p->holder, task);
        hub->hide();
        Exp2WidgetMgr coordinator(hub, task);
        QVERIFY(!coordinator.inside_a_dialog);
        // Puts the page in the coordinator's list, whose size is checked at the end.
        coordinator._update_conn_mgr_list(p->mgr);
        // Comes on top of the counter connected in open(), so one Cancel reaches both. The handler
        // refers to the local coordinator, so Cancel may be emitted only while this function runs.
        p->mgr->events->connect_connection_cancel([&](Exp2ConnMgr *m) { coordinator._on_connection_cancel(m); });
        const auto mgr = p->mgr;
        p->holder.resize(1100, 720);
        // The clicks below are real mouse events at widget positions, which need a laid out and
        // exposed window.
        QVERIFY(QTest::qWaitForWindowExposed(&p->holder));
        QTreeView *view = mgr->page_widget()->nav_widget()->tree_nav_widget->navigate_tree_view;
        QTRY_VERIFY_WITH_TIMEOUT(view->model() && row_named(view->model(), "team").isValid(), velmora_test::wait_ms());
        view->expand(row_named(view->model(), "team"));
        view->expand(row_named(view->model(), "churn"));
        QTRY_VERIFY_WITH_TIMEOUT(row_named(view->model(), "m1").isValid(), velmora_test::wait_ms());
        const QModelIndex m1 = row_named(view->model(), "m1");
        // visualRect() gives coordinates in the viewport; a row scrolled out of sight would put
        // the click outside it.
        view->scrollTo(m1);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(m1).center());
        auto *buttons = mgr->page_widget()->action_buttons_widget->findChild<QDialogButtonBox *>();
        QTRY_VERIFY(buttons->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(mgr->page_widget()->model_preview_widget()->isVisible(), velmora_test::wait_ms());

        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        QCOMPARE(p->cancels, 1);
        QVERIFY(mgr->page_widget()->isVisible());
        QVERIFY(!buttons->isVisible());
        QVERIFY(!mgr->page_widget()->model_preview_widget()->isVisible());
        QVERIFY(!view->selectionModel()->hasSelection());
        // Together with the cleared selection this separates closing the panel from a reload,
        // which would have to open the levels again.
        QVERIFY(view->isExpanded(row_named(view->model(), "churn")));
        QCOMPARE(coordinator.get_conn_mgr_list().size(), 1); // the page stays
    }
};

// Supplies main() with a QApplication, which widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TstModelsPage)
#include "tst_models_page.moc"
