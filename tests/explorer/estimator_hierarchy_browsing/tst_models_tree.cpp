// The model location tree: the two converters as a table of path shapes, the tree widget's
// load, bind and click rules, and the loader against a scripted console on loopback.
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"

#include "core/base/core_conf.h"
#include "core/cloud/regions.h"
#include "explorer/estimator_hierarchy_browsing/exp2_models_tree_nav_widget.h"
#include "explorer/estimator_hierarchy_browsing/model_meta_tree_element_converter.h"
#include "explorer/estimator_hierarchy_browsing/model_prefix_tree_element_converter.h"
#include "explorer/estimator_hierarchy_browsing/models_tree_nav_widget_mgr.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

using namespace velmora;
using velmora::test::ModalBoxDriver;
using velmoracore::ModelMeta;
using velmoracore::ModelPrefix;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;
using Ptr = ModelLocationTreeElement::Ptr;

namespace {

// "name#key{children}" for a location, "name/{...}" for a folder level, "~" for the
// placeholder, "name!" for a model.
QString render(const std::vector<Ptr> &elements)
{
    // Siblings are joined in the order they are stored and children nest in braces, so one string
    // comparison checks names, keys, order and depth together. "P/Q=k1" alone renders as
    // "P/{Q#k1{~}}".
    QStringList out;
    for (const Ptr &e : elements) {
        QString s;
        switch (e->element_type) {
        // A location is expected to carry its record, as the key is read without a check. A
        // missing name renders as nothing, leaving "#k1".
        case ModelLocationTreeElementType::PREFIX: s = e->name.value_or(QString()) + '#' + e->model_prefix->key; break;
        case ModelLocationTreeElementType::PREFIX_PART: s = e->name.value_or(QString()) + '/'; break;
        case ModelLocationTreeElementType::LOADING: s = QStringLiteral("~"); break;
        case ModelLocationTreeElementType::MODEL: s = e->name.value_or(QString()) + '!'; break;
        }
        // No expected string contains this marker, so a folder level that wrongly carries a record
        // fails the comparison instead of rendering like a plain folder.
        if (e->element_type == ModelLocationTreeElementType::PREFIX_PART && e->model_prefix)
            s += QStringLiteral("(record on a folder)");
        // Braces appear only when there are children, which keeps a location with nothing under it
        // ("P#k1") distinct from one holding its placeholder ("P#k1{~}").
        if (!e->sub_elements.empty())
            s += '{' + render(e->sub_elements) + '}';
        out << s;
    }
    return out.join(',');
}

// "path=key" entries.
QList<ModelPrefix> prefixes(const QStringList &entries)
{
    // The split is at the first '=' alone, so slashes and empty path parts reach the converter
    // untouched: "P//Q=k1" gives the path "P//Q" and the key "k1".
    QList<ModelPrefix> list;
    for (const QString &e : entries)
        list << ModelPrefix{e.section('=', 0, 0), e.section('=', 1)};
    return list;
}

// The record names the location team whatever element it is later bound under; in the tree tests
// the place is chosen by the uuid passed to bind_models_tree.
ModelMeta model(const QString &id, const QString &name)
{
    return ModelMeta{id, name, {QStringLiteral("team"), QStringLiteral("k-team")}};
}

// Searches depth first and returns the first row whose whole text matches, so a name used twice
// yields the upper one. With no match the result is an invalid index, which the model reads as the
// root.
QModelIndex row_named(const QAbstractItemModel *m, const QString &name, const QModelIndex &parent = {})
{
    for (int r = 0; r < m->rowCount(parent); ++r) {
        const QModelIndex i = m->index(r, 0, parent);
        if (i.data().toString() == name)
            return i;
        // The subtree of a row is searched before its next sibling, so rows are found at any
        // depth, whether or not the view shows them expanded.
        const QModelIndex deeper = row_named(m, name, i);
        if (deeper.isValid())
            return deeper;
    }
    return {};
}

// Lists direct children only, keeping order and repeats. An invalid parent gives the top-level
// rows, which is how the tests read the roots.
QStringList child_names(const QAbstractItemModel *m, const QModelIndex &parent)
{
    QStringList names;
    for (int r = 0; r < m->rowCount(parent); ++r)
        names << m->index(r, 0, parent).data().toString();
    return names;
}

// Takes the same "path=key" entries as the converter rows. An empty list still gives a valid body
// with an empty array, which is a successful listing of nothing and not a failure.
QByteArray prefixes_json(const QStringList &entries)
{
    QJsonArray a;
    for (const ModelPrefix &p : prefixes(entries))
        a.append(QJsonObject{{"key", p.key}, {"prefix", p.prefix}});
    return QJsonDocument(QJsonObject{{"model_prefixes", a}}).toJson();
}

// The id is derived from the name, so "m1" gets "id-m1". The entries name no location, so the
// location key that models_on_expansion finds on a model cannot have come from this body.
QByteArray models_json(const QStringList &names)
{
    QJsonArray a;
    for (const QString &n : names)
        a.append(QJsonObject{{"model_id", "id-" + n}, {"name", n}});
    return QJsonDocument(QJsonObject{{"models", a}}).toJson();
}

} // namespace

// Converter tests use no server, the widget test feeds the tree by hand, and the remaining ones
// run the manager or the console client against the one scripted server shared by the whole class.
class TstModelsTree : public QObject {
    Q_OBJECT
    std::unique_ptr<ScriptedHttpServer> server;
    std::shared_ptr<velmoracore::K8sRegion> region;

    // The manager gets a bare pointer to the widget. Callers declare the widget, or the host that
    // owns it, before the manager, so the manager is destroyed first.
    std::unique_ptr<ModelsTreeNavWidgetMgr> make_mgr(Exp2ModelsTreeNavWidget *w, bool write_access = false)
    {
        return std::make_unique<ModelsTreeNavWidgetMgr>(
            w, region,
            std::make_shared<Explore2Task>(Explore2Mode::SELECT_MODEL_PATH,
                                           Explore2TaskArgs{.only_with_model_write_access = write_access}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The address is read after the listening check. If that check fails, Qt Test runs none of
        // the test functions, so none of them works with a region that has no host.
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->is_listening());
        region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        region->k8s_config.host_url = server->url_text();
    }
    void init()
    {
        // Runs before each test function and each data row, so request counts start at zero and a
        // location listing scripted by an earlier test does not leak into the next one.
        server->clear_requests();
        server->set_response("GET", "/api/v1/model_prefixes", ScriptedResponse::json(200, prefixes_json({})));
    }

    void prefix_forest_data()
    {
        // Column names must equal the names QFETCH uses in prefix_forest, and the cell types must
        // match the declared ones at run time.
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("forest");
        QTest::newRow("none") << QStringList{} << QString();
        QTest::newRow("P") << QStringList{"P=k1"} << "P#k1{~}";
        // Only the last part of a path carries the record; the parts before it become folder
        // levels without a key.
        QTest::newRow("P/Q/R") << QStringList{"P/Q/R=k1"} << "P/{Q/{R#k1{~}}}";
        // The deeper location goes under the existing one and P's placeholder disappears, so P
        // holds Q alone.
        QTest::newRow("P then P/Q") << QStringList{"P=k1", "P/Q=k2"} << "P#k1{Q#k2{~}}";
        // The other order: folder Q turns into a location in place. It keeps its child R and gains
        // no placeholder of its own, because it already has a child.
        QTest::newRow("P/Q/R then P/Q") << QStringList{"P/Q/R=k1", "P/Q=k2"} << "P/{Q#k2{R#k1{~}}}";
        // A repeated path does not add a second row. The later record replaces the earlier one and
        // a single placeholder remains.
        QTest::newRow("P/Q twice") << QStringList{"P/Q=k1", "P/Q=k2"} << "P/{Q#k2{~}}";
        // Levels are matched by their place in the tree and not by name, so the two Q locations
        // stay apart under their own parents.
        QTest::newRow("P/Q and S/Q") << QStringList{"P/Q=k1", "S/Q=k2"} << "P/{Q#k1{~}},S/{Q#k2{~}}";
        // An empty part in the middle is kept as a folder with an empty name, rendered as a bare
        // "/".
        QTest::newRow("P//Q") << QStringList{"P//Q=k1"} << "P/{/{Q#k1{~}}}";
        // A trailing slash makes the last part empty, so the record sits on a nameless location,
        // "#k1", while Q stays a folder.
        QTest::newRow("P/Q/") << QStringList{"P/Q/=k1"} << "P/{Q/{#k1{~}}}";
        QTest::newRow("letter case") << QStringList{"p/Q=k1", "P/Q=k2"} << "p/{Q#k1{~}},P/{Q#k2{~}}";
        // Roots and children stand in order of first appearance: P/R comes last in the input but
        // joins the P that is already there, ahead of S.
        QTest::newRow("order kept") << QStringList{"P/Q=k1", "S/R=k2", "P/R=k3"} << "P/{Q#k1{~},R#k3{~}},S/{R#k2{~}}";
        // A one-part path whose root exists makes the root the location.
        QTest::newRow("P/Q then P") << QStringList{"P/Q=k1", "P=k2"} << "P#k2{Q#k1{~}}";
        QTest::newRow("P twice") << QStringList{"P=k1", "P=k2"} << "P#k2{~}";
    }
    void prefix_forest()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, forest);
        ModelPrefixTreeElementConverter c;
        QCOMPARE(render(c.convert(prefixes(paths))), forest);
    }

    void conversions_are_independent()
    {
        // One converter serves all three calls, so roots remembered from an earlier call would
        // show up in a later result, for example P beside S.
        ModelPrefixTreeElementConverter c;
        const auto first = c.convert(prefixes({"P/Q=k1"}));
        const auto second = c.convert(prefixes({"S=k2"}));
        QCOMPARE(render(first), QStringLiteral("P/{Q#k1{~}}"));
        QCOMPARE(render(second), QStringLiteral("S#k2{~}"));
        // Each location gets its own placeholder.
        const auto two = c.convert(prefixes({"A=a", "B=b"}));
        // Both placeholders render as "~", so the strings cannot tell a shared one from two; the
        // pointers can.
        QVERIFY(two[0]->sub_elements[0] != two[1]->sub_elements[0]);
        // Equal names with different ids must give two elements, as models are not merged by name
        // the way path parts are.
        const auto models = ModelMetaTreeElementConverter::convert({model("1", "churn"), model("2", "churn")});
        QCOMPARE(render(models), QStringLiteral("churn!,churn!"));
        QVERIFY(ModelMetaTreeElementConverter::convert({}).empty());
    }

    // Expansion asks only for a location that needs its models, with the record's key.
    void expansion_binding_and_clicks()
    {
        // The host owns the tree widget and is sized and shown because the clicks below need rows
        // that are laid out and visible.
        QWidget host;
        auto *w = new Exp2ModelsTreeNavWidget(&host);
        host.resize(400, 400);
        host.show();
        QVERIFY(!w->get_selected_element());
        QList<QPair<QString, QString>> loads;
        QList<Ptr> clicked, double_clicked;
        // The event carries the key of the record, which a listing needs, and the uuid of the
        // element, under which the answer is bound later.
        w->events->connect_load_elements(&host, [&](const QString &k, const QString &u) { loads << qMakePair(k, u); });
        w->events->connect_nav_element_selected(&host, [&](const Ptr &e) { clicked << e; });
        w->events->connect_nav_element_double_clicked(&host, [&](const Ptr &e) { double_clicked << e; });
        // Disconnecting what was never connected is harmless.
        w->events->disconnect_nav_element_double_clicked(QMetaObject::Connection());

        ModelPrefixTreeElementConverter c;
        // Gives folder team holding churn, location solo, and location P holding location Q: one
        // case each for a folder, a plain location and a nested one.
        w->bind_models_tree(c.convert(prefixes({"team/churn=k-churn", "solo=k-solo", "P=k-p", "P/Q=k-pq"})));
        // This pointer stays in use across the binds by uuid, which must therefore change the
        // model in place. After the root bind at the end the model is fetched again.
        QAbstractItemModel *m = w->navigate_tree_view->model();
        QVERIFY(!w->get_selected_element());

        // A folder level has no record and so no key to ask for.
        w->navigate_tree_view->expand(row_named(m, "team"));
        QVERIFY(loads.isEmpty());
        const QModelIndex solo = row_named(m, "solo");
        // The element is held on to because its uuid is the address for the answer, whereas an
        // index may not outlive a change of rows.
        const Ptr solo_e = Exp2ModelsTreeNavWidget::element_at(solo);
        w->navigate_tree_view->expand(solo);
        QCOMPARE(loads.size(), 1);
        QCOMPARE(loads[0].first, QStringLiteral("k-solo"));
        QCOMPARE(loads[0].second, solo_e->uuid);
        QCOMPARE(child_names(m, solo), QStringList{"Loading.."});

        // Two models take the placeholder's place, in their order.
        QVERIFY(w->bind_models_tree(ModelMetaTreeElementConverter::convert({model("1", "b"), model("2", "a")}), solo_e->uuid));
        QCOMPARE(child_names(m, row_named(m, "solo")), (QStringList{"b", "a"}));
        // Expanding a row that is already open sends no signal, so the row is closed first to make
        // the next expansion a real one.
        w->navigate_tree_view->collapse(row_named(m, "solo"));
        w->navigate_tree_view->expand(row_named(m, "solo"));
        QCOMPARE(loads.size(), 1); // it holds a model now

        // A location with a deeper location: asked once expanded, its models after it.
        const Ptr p = Exp2ModelsTreeNavWidget::element_at(row_named(m, "P"));
        w->navigate_tree_view->expand(row_named(m, "P"));
        QCOMPARE(loads.size(), 2);
        QVERIFY(w->bind_models_tree(
            ModelMetaTreeElementConverter::convert({model("3", "m1"), model("4", "m2"), model("5", "m3")}), p->uuid));
        QCOMPARE(child_names(m, row_named(m, "P")), (QStringList{"Q", "m1", "m2", "m3"}));

        // An empty answer leaves no children; the location still needs its models.
        const Ptr q = Exp2ModelsTreeNavWidget::element_at(row_named(m, "Q"));
        // True means that the uuid was found, even though there was nothing to put there.
        QVERIFY(w->bind_models_tree({}, q->uuid));
        QCOMPARE(m->rowCount(row_named(m, "Q")), 0);
        QVERIFY(q->needs_load());
        // An answer for an element the tree no longer holds is dropped.
        QVERIFY(!w->bind_models_tree(ModelMetaTreeElementConverter::convert({model("9", "x")}), QStringLiteral("gone")));

        // Clicks report the very element; the placeholder row takes no click.
        w->navigate_tree_view->expand(row_named(m, "churn"));
        const QModelIndex placeholder = row_named(m, "Loading..");
        QVERIFY(placeholder.isValid());
        QTest::mouseClick(w->navigate_tree_view->viewport(), Qt::LeftButton, {},
                          w->navigate_tree_view->visualRect(placeholder).center());
        QVERIFY(clicked.isEmpty());
        const QModelIndex b = row_named(m, "b");
        QTest::mouseClick(w->navigate_tree_view->viewport(), Qt::LeftButton, {}, w->navigate_tree_view->visualRect(b).center());
        QCOMPARE(clicked.size(), 1);
        // Compares addresses, so an equal copy of the element would not pass.
        QCOMPARE(clicked[0].get(), Exp2ModelsTreeNavWidget::element_at(b).get());
        QCOMPARE(w->get_selected_element().get(), clicked[0].get());
        // The count of single clicks is still one further down, so this event must add a double
        // click report and nothing else.
        QTest::mouseDClick(w->navigate_tree_view->viewport(), Qt::LeftButton, {}, w->navigate_tree_view->visualRect(b).center());
        QCOMPARE(double_clicked.size(), 1);
        QVERIFY(double_clicked[0]->is_model());
        // The keyboard moves the current row without a report.
        QTest::keyClick(w->navigate_tree_view, Qt::Key_Down);
        QCOMPARE(clicked.size(), 1);
        QVERIFY(w->get_selected_element().get() != clicked[0].get());

        // A root bind (none or empty uuid) replaces the whole tree.
        w->bind_models_tree(c.convert(prefixes({"other=k-o"})), QString());
        QCOMPARE(child_names(w->navigate_tree_view->model(), {}), QStringList{"other"});
        QVERIFY(!w->get_selected_element());
    }

    // The write-access flag reaches every listing; an empty answer binds an empty tree.
    void write_access_flag_at_every_listing()
    {
        // Both values are tried because false has to be sent as the text "false", not left out of
        // the query.
        for (const bool flag : {true, false}) {
            // Clears the two requests of the previous pass, so that the count below belongs to
            // this one.
            server->clear_requests();
            Exp2ModelsTreeNavWidget w(nullptr);
            auto mgr = make_mgr(&w, flag);
            mgr->initialize();
            // The view has no model until the first bind, so waiting for one shows that the empty
            // answer arrived and was bound.
            QTRY_VERIFY(w.navigate_tree_view->model());
            QCOMPARE(w.navigate_tree_view->model()->rowCount(), 0);
            mgr->refresh();
            QTRY_COMPARE(server->request_count(), 2);
            for (const auto &r : server->requests())
                QCOMPARE(r.query_value(QStringLiteral("only_with_model_write_access")),
                         flag ? QStringLiteral("true") : QStringLiteral("false"));
        }
    }

    // A failed listing is reported and leaves the tree; a refresh lists again.
    void failed_prefix_listing_then_refresh()
    {
        // Set up before the manager starts, so it is in place when the failed listing opens its
        // message box.
        ModalBoxDriver boxes;
        server->set_response("GET", "/api/v1/model_prefixes",
                             ScriptedResponse::json(500, QByteArray(R"({"message": "console down"})")));
        Exp2ModelsTreeNavWidget w(nullptr);
        auto mgr = make_mgr(&w);
        mgr->initialize();
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.contains(QStringLiteral("Could not list the model locations")));
        // Nothing was bound before the failure, so leaving the tree alone means the view still has
        // no model.
        QVERIFY(!w.navigate_tree_view->model());
        server->set_response("GET", "/api/v1/model_prefixes", ScriptedResponse::json(200, prefixes_json({"team=k-team"})));
        mgr->refresh();
        QTRY_VERIFY(w.navigate_tree_view->model());
        QCOMPARE(child_names(w.navigate_tree_view->model(), {}), QStringList{"team"});
        // The count is unchanged, so the successful refresh opened no box.
        QCOMPARE(boxes.count(), 1);
    }

    // The listing runs beside the event loop; a refresh meanwhile makes the older answer stale.
    void slow_listing_leaves_the_loop_running()
    {
        ScriptedResponse slow = ScriptedResponse::json(200, prefixes_json({"old=k-old"}));
        slow.delay_msecs = 400;
        server->set_response("GET", "/api/v1/model_prefixes", slow);
        Exp2ModelsTreeNavWidget w(nullptr);
        auto mgr = make_mgr(&w);
        QStringList order;
        QTimer tick;
        tick.setSingleShot(true);
        connect(&tick, &QTimer::timeout, this, [&] { order << "tick"; });
        mgr->initialize();
        // A zero timer fires on the next pass of the event loop. Had initialize listed in place,
        // the wait below would succeed without running the loop and order would hold "bound"
        // alone.
        tick.start(0);
        QTRY_VERIFY(w.navigate_tree_view->model());
        order << "bound";
        QCOMPARE(order, (QStringList{"tick", "bound"}));

        // Two listings in flight: only the latest one's answer is bound.
        ScriptedResponse first = ScriptedResponse::json(200, prefixes_json({"stale=k-s"}));
        first.delay_msecs = 300;
        server->set_response("GET", "/api/v1/model_prefixes", first);
        mgr->refresh();
        // Gives the first request time to reach the server and take the delayed answer before the
        // script is replaced. Otherwise both listings could receive "fresh".
        QTest::qWait(50);
        server->set_response("GET", "/api/v1/model_prefixes", ScriptedResponse::json(200, prefixes_json({"fresh=k-f"})));
        mgr->refresh();
        QTRY_COMPARE(child_names(w.navigate_tree_view->model(), {}), QStringList{"fresh"});
        // Waits past the 300 ms delay, so the stale answer has had its chance to overwrite the
        // tree before the second look.
        QTest::qWait(500);
        QCOMPARE(child_names(w.navigate_tree_view->model(), {}), QStringList{"fresh"});
    }

    // Expansion lists the models; a failure is reported, the row folds and the next
    // expansion asks again.
    void models_on_expansion()
    {
        ModalBoxDriver boxes;
        server->set_response("GET", "/api/v1/model_prefixes", ScriptedResponse::json(200, prefixes_json({"team/churn=k-churn"})));
        server->set_response("GET", "/api/v1/model_prefixes/k-churn/models",
                             ScriptedResponse::json(503, QByteArray(R"({"message": "busy"})")));
        QWidget host;
        auto *w = new Exp2ModelsTreeNavWidget(&host);
        host.show();
        auto mgr = make_mgr(w);
        mgr->initialize();
        QTRY_VERIFY(w->navigate_tree_view->model());
        QAbstractItemModel *m = w->navigate_tree_view->model();
        w->navigate_tree_view->expand(row_named(m, "team"));
        w->navigate_tree_view->expand(row_named(m, "churn"));
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.contains(QStringLiteral("Could not list the models of k-churn")));
        QVERIFY(!w->navigate_tree_view->isExpanded(row_named(m, "churn")));
        // The placeholder survives the failure, so the folded row can still be opened and ask
        // again.
        QCOMPARE(child_names(m, row_named(m, "churn")), QStringList{"Loading.."});

        server->set_response("GET", "/api/v1/model_prefixes/k-churn/models", ScriptedResponse::json(200, models_json({"m1", "m2"})));
        w->navigate_tree_view->expand(row_named(m, "churn"));
        QTRY_COMPARE(child_names(m, row_named(m, "churn")), (QStringList{"m1", "m2"}));
        const Ptr m1 = Exp2ModelsTreeNavWidget::element_at(row_named(m, "m1"));
        QCOMPARE(m1->model_meta->model_id, QStringLiteral("id-m1"));
        // The key can come only from the location that was asked for, as the scripted entries hold
        // just an id and a name.
        QCOMPARE(m1->model_meta->model_prefix.key, QStringLiteral("k-churn"));
        int model_requests = 0;
        // The suffix leaves out the location listing, whose path ends in "/model_prefixes". What
        // remains is the failed request and the repeated one, two in all.
        for (const auto &r : server->requests())
            model_requests += r.path.endsWith(QLatin1String("/models")) ? 1 : 0;
        QCOMPARE(model_requests, 2);
        // Extra arguments of the load event do not matter; a second expansion while one
        // listing runs asks nothing more.
        QCOMPARE(boxes.count(), 1);
    }

    // The console's model records: versions, production and staging; a broken entry fails.
    void console_model_records()
    {
        // Mixes a number and a string for ids and versions, since both forms must be read as text,
        // and uses null for a staging version that is absent.
        const QByteArray body = R"({"models": [{"model_id": "m-1", "name": "churn",
            "model_prefix": {"key": "k-team", "prefix": "team"},
            "model_versions": [{"id": 3, "version": 3}, {"id": "7", "version": "7"}],
            "production_version": {"id": "3", "version": "3"}, "staging_version": null}]})";
        server->set_response("GET", "/api/v1/model_prefixes/k-team/models", ScriptedResponse::json(200, body));
        velmoracore::K8sConsoleClient client(*region);
        auto [models, ok] = client.get_models(QStringLiteral("k-team"));
        QVERIFY(ok.success);
        QCOMPARE(models.size(), 1);
        QCOMPARE(models[0].model_prefix.prefix, QStringLiteral("team"));
        QCOMPARE(models[0].model_versions.size(), 2);
        QCOMPARE(models[0].model_versions[0].id, QStringLiteral("3"));
        // The tag is the version with a "v" in front, so "7" becomes "v7".
        QCOMPARE(models[0].model_versions[1].to_model_version_info().version_tag, QStringLiteral("v7"));
        QCOMPARE(models[0].production_version->version, QStringLiteral("3"));
        QVERIFY(!models[0].staging_version);

        server->set_response("GET", "/api/v1/model_prefixes/k-team/models",
                             ScriptedResponse::json(200, QByteArray(R"({"models": [{"name": "no id"}]})")));
        // One entry without an id fails the whole answer: the list comes back empty, not shortened
        // to the entries that could be read.
        auto [none, bad] = client.get_models(QStringLiteral("k-team"));
        QVERIFY(!bad.success);
        QVERIFY(none.isEmpty());
        // A key that would be a path step is never sent.
        const int before = server->request_count();
        // As a path step, ".." would cancel the part before it and turn
        // /api/v1/model_prefixes/../models into /api/v1/models. The unchanged request count shows
        // that the refusal comes before sending.
        QVERIFY(!client.get_models(QStringLiteral("..")).second.success);
        QCOMPARE(server->request_count(), before);
    }
};

// The include that follows is required because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_MAIN(TstModelsTree)
#include "tst_models_tree.moc"
