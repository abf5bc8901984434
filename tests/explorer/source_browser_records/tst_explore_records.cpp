// The explorer's request, answers and saved-connection groups.

#include "core/conn/defined_connection.h"
#include "core/data/conn_conf.h"
#include "explorer/source_browser_records/exp2_defined_connection_group.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QtTest>

using namespace velmora;
using velmoracore::VMRConn;

namespace {

using Conns = QList<velmoracore::DefinedConnectionPtr>;
using OptKinds = std::optional<QList<VMRConn>>;

// Builds a connection with just a uuid and, if given, a configuration; without one conn_conf stays
// null. The group tests recognise connections by the uuid alone.
velmoracore::DefinedConnectionPtr conn(const QString &uuid, velmoracore::ConnConfPtr conf = {})
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = uuid;
    c->conn_conf = std::move(conf);
    return c;
}

// The host is the same for every region made here, so name and email are what tell two of them
// apart. Two calls with equal arguments give separate objects whose hash keys are expected to
// match, which the region and group tests below depend on.
std::shared_ptr<velmoracore::K8sRegion> k8s(const QString &name, const QString &email)
{
    auto r = std::make_shared<velmoracore::K8sRegion>(name);
    r->k8s_config.email = email;
    r->k8s_config.host_url = QStringLiteral("https://console.example");
    return r;
}

// Reduces a list to its uuids in list order, so one comparison checks both which connections are
// present and how they are ordered.
QStringList uuids(const Conns &list)
{
    QStringList out;
    for (const auto &c : list)
        out << c->uuid;
    return out;
}

} // namespace

// QtTest carries the values of data columns through Qt's meta-type system, so the types used in
// addColumn and QFETCH are declared here. The macro has to stand at global scope, outside the
// unnamed namespace above.
Q_DECLARE_METATYPE(Explore2Mode)
Q_DECLARE_METATYPE(OptKinds)
Q_DECLARE_METATYPE(VMRConn)

class TstExploreRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest pairs a slot with the slot of the same name plus _data and runs it once per row, so
    // the two must be renamed together. The data slots are not run as tests themselves.
    void mode_queries_data();
    void mode_queries();
    void task_given_only_a_mode();
    void regions_data();
    void regions();
    void conn_kinds_data();
    void conn_kinds();
    void conn_allowed_data();
    void conn_allowed();
    void group_lists_kinds_in_fixed_order();
    void group_update_replaces_a_kind();
    void group_default_and_find();
    void group_hash_key_is_the_region_key();
    void results();
};

void TstExploreRecords::mode_queries_data()
{
    QTest::addColumn<Explore2Mode>("mode");
    QTest::addColumn<QString>("true_query"); // the one mode query that holds
    QTest::addColumn<bool>("connections_visible");
    QTest::newRow("LOAD") << Explore2Mode::LOAD << "load" << false;
    QTest::newRow("SAVE") << Explore2Mode::SAVE << "can_write" << true;
    QTest::newRow("SELECT_PATH") << Explore2Mode::SELECT_PATH << "select_path" << true;
    QTest::newRow("SELECT_MODEL") << Explore2Mode::SELECT_MODEL << "select_model" << false;
    QTest::newRow("SELECT_MODEL_PATH") << Explore2Mode::SELECT_MODEL_PATH << "select_model_path" << false;
}

// Checks the queries that must be false as well as the one that must be true. For SAVE,
// can_write() has to hold and the other four have to fail.
void TstExploreRecords::mode_queries()
{
    QFETCH(Explore2Mode, mode);
    QFETCH(QString, true_query);
    QFETCH(bool, connections_visible);
    const Explore2Task t(mode);
    // The keys must match the true_query strings of the data rows exactly, because the loop
    // derives each expected value by comparing the two texts.
    const QMap<QString, bool> got{{"load", t.load()},
                                  {"can_write", t.can_write()},
                                  {"select_path", t.select_path()},
                                  {"select_model", t.select_model()},
                                  {"select_model_path", t.select_model_path()}};
    for (auto it = got.begin(); it != got.end(); ++it)
        QCOMPARE(it.value(), it.key() == true_query);
    QCOMPARE(t.initial_connections_visibility(), connections_visible);
}

// Pins the defaults of a task: optional restrictions are absent, which means unrestricted, while
// the permission flags are off, which means refused.
void TstExploreRecords::task_given_only_a_mode()
{
    const Explore2Task t(Explore2Mode::SELECT_PATH);
    QCOMPARE(t.ok_button_text, QStringLiteral("Load"));
    QVERIFY(!t.regions && !t.allowed_conn_types && !t.allowed_node_instance_ids && !t.default_file_name);
    QVERIFY(!t.models_allowed && !t.select_model_versions_allowed && !t.only_with_model_write_access &&
            !t.workflows_allowed);
    // With no region list the task accepts a region it has never been told about.
    QVERIFY(t.region_allowed(*k8s("a", "x@example.com")));
    for (VMRConn kind : velmoracore::all_vmr_conns())
        QVERIFY(t._conn_type_allowed(kind));
    // Both objects are refused although every kind was just shown to be allowed, so what decides
    // here is the pair of flags. The second task sets those flags and accepts the very same
    // objects.
    auto model = std::make_shared<velmoracore::ModelsConnection>();
    auto flow = std::make_shared<velmoracore::WorkflowsConnection>();
    QVERIFY(!t.conn_allowed(*model));
    QVERIFY(!t.conn_allowed(*flow));

    // The explorer tab's task, given by name.
    const Explore2Task tab(Explore2Mode::LOAD, {.models_allowed = true, .select_model_versions_allowed = true,
                                                .workflows_allowed = true});
    QVERIFY(tab.conn_allowed(*model) && tab.conn_allowed(*flow));
}

// An absent list and an empty one behave alike: has_region is false and every region asked about
// is allowed. This differs from connection kinds, where an empty list refuses. Only a list with a
// region in it restricts, as the last row shows.
void TstExploreRecords::regions_data()
{
    QTest::addColumn<int>("regions"); // -1 absent, 0 empty, 1 the one region R
    QTest::addColumn<bool>("same_key"); // the region asked about has R's key
    QTest::addColumn<bool>("has_region");
    QTest::addColumn<bool>("contains");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("absent") << -1 << false << false << false << true;
    QTest::newRow("empty, R") << 0 << true << false << false << true;
    QTest::newRow("empty, other") << 0 << false << false << false << true;
    QTest::newRow("R, a record with R's key") << 1 << true << true << true << true;
    QTest::newRow("R, another key") << 1 << false << true << false << false;
}

void TstExploreRecords::regions()
{
    QFETCH(int, regions);
    QFETCH(bool, same_key);
    const auto r = k8s(QStringLiteral("eu"), QStringLiteral("a@example.com"));
    Explore2TaskArgs args;
    // Assigning an empty list engages the optional, so -1 leaves it absent and 0 leaves it present
    // but empty.
    if (regions >= 0)
        args.regions = QList<velmoracore::CloudRegionPtr>{};
    // Going through the optional with -> is valid only because the step above has already engaged
    // it for the value 1.
    if (regions == 1)
        args.regions->append(r);
    const Explore2Task t(Explore2Mode::SAVE, args);
    // Another record of the same region differs in every attribute but the key.
    auto asked = k8s(QStringLiteral("eu"), same_key ? QStringLiteral("a@example.com") : QStringLiteral("b@example.com"));
    // A different uuid and long name make sure that a match can come only from the key, not from
    // comparing whole records or pointers.
    asked->uuid = QStringLiteral("other-uuid");
    asked->long_name = QStringLiteral("Other name");
    // Confirms the premise of the row before the task is asked: the uuid and long name do not
    // enter the key, and a changed email does. If this failed, the checks below would prove
    // nothing.
    QCOMPARE(asked->hash_key() == r->hash_key(), same_key);
    // QTEST compares the value with the named column of the current row, so the expected columns
    // need no QFETCH.
    QTEST(t.has_region(), "has_region");
    QTEST(t.contains_region(*asked), "contains");
    QTEST(t.region_allowed(*asked), "allowed");
}

// Here absent and empty are opposites: no list allows every kind, an empty list allows none.
void TstExploreRecords::conn_kinds_data()
{
    QTest::addColumn<OptKinds>("allowed");
    QTest::addColumn<VMRConn>("kind");
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent allows all") << OptKinds{} << VMRConn::S3 << true;
    // The inner list is spelled out because OptKinds{} alone would be an absent optional, which is
    // the opposite case.
    QTest::newRow("empty allows none") << OptKinds{QList<VMRConn>{}} << VMRConn::LOCAL_FILE << false;
    QTest::newRow("node file only: node file") << OptKinds{{VMRConn::NODE_FILE}} << VMRConn::NODE_FILE << true;
    QTest::newRow("node file only: local file") << OptKinds{{VMRConn::NODE_FILE}} << VMRConn::LOCAL_FILE << false;
}

void TstExploreRecords::conn_kinds()
{
    QFETCH(OptKinds, allowed);
    QFETCH(VMRConn, kind);
    const Explore2Task t(Explore2Mode::SELECT_PATH, {.allowed_conn_types = allowed});
    QTEST(t._conn_type_allowed(kind), "expected");
}

// The rows fix an order of decision. When a connection has a configuration, its kind alone decides
// and the model and workflow flags are ignored. Without one, it passes if it is a model and models
// are allowed, or is a workflow and workflows are allowed.
void TstExploreRecords::conn_allowed_data()
{
    QTest::addColumn<OptKinds>("allowed_kinds");
    QTest::addColumn<bool>("models_allowed");
    QTest::addColumn<bool>("workflows_allowed");
    QTest::addColumn<int>("conf"); // -1 none, else a VMRConn
    QTest::addColumn<bool>("is_model");
    QTest::addColumn<bool>("is_workflow");
    QTest::addColumn<bool>("expected");
    const int s3 = int(VMRConn::S3);
    QTest::newRow("configured kind allowed, model flag ignored") << OptKinds{{VMRConn::S3}} << false << false << s3 << true << false << true;
    // Models are allowed and this is a model connection, yet it is refused: its S3 configuration
    // is judged against a list holding only NODE_FILE.
    QTest::newRow("configured kind refused, models allowed") << OptKinds{{VMRConn::NODE_FILE}} << true << false << s3 << true << false << false;
    QTest::newRow("empty kinds refuse configured") << OptKinds{QList<VMRConn>{}} << true << true << s3 << false << false << false;
    // The empty kind list does not refuse this one, since there is no configuration whose kind
    // could be looked up.
    QTest::newRow("empty kinds, model connection, models allowed") << OptKinds{QList<VMRConn>{}} << true << false << -1 << true << false << true;
    QTest::newRow("absent kinds allow configured") << OptKinds{} << false << false << s3 << false << false << true;
    // For a connection that is both, one matching permission is enough. This row and the next
    // grant one each, and the row after them grants neither.
    QTest::newRow("model and workflow, workflows allowed") << OptKinds{} << false << true << -1 << true << true << true;
    QTest::newRow("model and workflow, models allowed") << OptKinds{} << true << false << -1 << true << true << true;
    QTest::newRow("model and workflow, neither allowed") << OptKinds{} << false << false << -1 << true << true << false;
    QTest::newRow("neither model nor workflow") << OptKinds{} << true << true << -1 << false << false << false;
}

void TstExploreRecords::conn_allowed()
{
    QFETCH(OptKinds, allowed_kinds);
    QFETCH(bool, models_allowed);
    QFETCH(bool, workflows_allowed);
    QFETCH(int, conf);
    QFETCH(bool, is_model);
    QFETCH(bool, is_workflow);
    // Designated initializers must follow the declaration order of the argument struct's members;
    // what is left out keeps its default.
    const Explore2Task t(Explore2Mode::LOAD, {.allowed_conn_types = allowed_kinds,
                                              .models_allowed = models_allowed,
                                              .workflows_allowed = workflows_allowed});
    // Any negative number means no configuration, so the sentinel works only while the VMRConn
    // values used in the rows are not negative.
    auto c = conn(QStringLiteral("c"), conf < 0 ? nullptr : std::make_shared<velmoracore::ConnConf>(VMRConn(conf)));
    c->is_model_connection = is_model;
    c->is_workflow_connection = is_workflow;
    QTEST(t.conn_allowed(*c), "expected");
}

void TstExploreRecords::group_lists_kinds_in_fixed_order()
{
    // The second argument turns show_in_a_branch off. The next test leaves it out and finds the
    // flag on.
    Exp2DefinedConnectionGroup g(std::make_shared<velmoracore::LocalRegion>(QStringLiteral("Local")), false);
    QVERIFY(!g.show_in_a_branch);
    // A group that has received no connections answers with an empty list and null pointers, so
    // callers of default_conn() and find_conn() have to expect null.
    QVERIFY(g.conn_list().isEmpty());
    QVERIFY(!g.default_conn());
    QVERIFY(!g.find_conn(QStringLiteral("x")));
    // Stored in an order unlike the listing's; the two kinds never listed stay out.
    g.update_connections({conn("data1"), conn("data2")}, Exp2Tree::DATA_CONNECTION);
    g.update_connections({conn("web")}, Exp2Tree::GENERIC_WEB_PAGE);
    g.update_connections({conn("exp")}, Exp2Tree::EXPERIMENT);
    g.update_connections({conn("flow")}, Exp2Tree::AIRFLOW);
    g.update_connections({conn("model")}, Exp2Tree::MODEL);
    g.update_connections({conn("wn1"), conn("wn2")}, Exp2Tree::WN_FILE);
    g.update_connections({conn("unknown")}, Exp2Tree::UNKNOWN);
    g.update_connections({conn("local")}, Exp2Tree::LOCAL_FILE);
    // Ten connections are stored and eight listed: the web page and unknown kinds are left out.
    // The order of kinds is fixed whatever the order of the updates, while within one kind the
    // order passed in is kept, so wn1 stays before wn2.
    QCOMPARE(uuids(g.conn_list()),
             (QStringList{"local", "wn1", "wn2", "model", "flow", "exp", "data1", "data2"}));
    // The list handed out is the caller's own.
    auto list = g.conn_list();
    list.clear();
    QCOMPARE(g.conn_list().size(), 8);
}

// An update sets the whole list of one kind and leaves the others alone. After a and b are
// replaced by c, the listing is w, c, with w first because WN_FILE is listed before
// DATA_CONNECTION.
void TstExploreRecords::group_update_replaces_a_kind()
{
    Exp2DefinedConnectionGroup g(k8s("eu", "a@example.com"));
    QVERIFY(g.show_in_a_branch);
    g.update_connections({conn("a"), conn("b")}, Exp2Tree::DATA_CONNECTION);
    g.update_connections({conn("w")}, Exp2Tree::WN_FILE);
    g.update_connections({conn("c")}, Exp2Tree::DATA_CONNECTION);
    QCOMPARE(uuids(g.conn_list()), (QStringList{"w", "c"}));
    // Passing an empty list is the way to clear a kind; it is not ignored as an update with
    // nothing in it.
    g.update_connections({}, Exp2Tree::DATA_CONNECTION);
    QCOMPARE(uuids(g.conn_list()), QStringList{"w"});
}

// Uses one uuid three times, twice within a kind and once in another, to show that a search takes
// the first match in listing order.
void TstExploreRecords::group_default_and_find()
{
    Exp2DefinedConnectionGroup g(k8s("eu", "a@example.com"));
    auto wn_dup = conn("dup");
    auto data_dup = conn("dup");
    auto wn_dup_later = conn("dup");
    g.update_connections({conn("w1"), wn_dup, wn_dup_later}, Exp2Tree::WN_FILE);
    g.update_connections({data_dup}, Exp2Tree::DATA_CONNECTION);
    QCOMPARE(g.default_conn()->uuid, QStringLiteral("w1"));
    // The comparison is of pointers, so it tells wn_dup from the two others with the same uuid. A
    // search that began with the data connections would return data_dup.
    QCOMPARE(g.find_conn(QStringLiteral("dup")), wn_dup);
    QVERIFY(!g.find_conn(QStringLiteral("DUP"))); // plain text equality
    // The default follows the current listing instead of staying with the first answer: LOCAL_FILE
    // is listed ahead of WN_FILE, so adding it later displaces w1.
    auto local = conn("local");
    g.update_connections({local}, Exp2Tree::LOCAL_FILE);
    QCOMPARE(g.default_conn(), local);
}

// Groups built on separate records of one region must share a key, even when their long names
// differ. The last check changes only the email and expects another key.
void TstExploreRecords::group_hash_key_is_the_region_key()
{
    auto a = k8s("eu", "a@example.com");
    auto b = k8s("eu", "a@example.com");
    b->long_name = QStringLiteral("Another record");
    QCOMPARE(Exp2DefinedConnectionGroup(a).hash_key(), Exp2DefinedConnectionGroup(b).hash_key());
    QCOMPARE(Exp2DefinedConnectionGroup(a).hash_key(), a->hash_key());
    QVERIFY(Exp2DefinedConnectionGroup(a).hash_key() != Exp2DefinedConnectionGroup(k8s("eu", "z@example.com")).hash_key());
}

void TstExploreRecords::results()
{
    auto conf = std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/d/a.csv"));
    auto region = std::make_shared<velmoracore::LocalRegion>(QStringLiteral("Local"));
    const Explore2Result r(conf, region);
    // The expected value is converted to the base pointer type so that both sides of QCOMPARE have
    // the same type; equality then means the same object.
    QCOMPARE(r.conn_conf, velmoracore::ConnConfPtr(conf));
    QCOMPARE(r.region, velmoracore::CloudRegionPtr(region));
    QVERIFY(!r.node && !r.eng_conf && !r.sampling_settings && !r.filter_str);
    QVERIFY(!r.cancelled);

    // Holders tell the two answers apart by type.
    const Explore2ResultBasePtr data = std::make_shared<Explore2Result>(conf, region);
    const Explore2ResultBasePtr model = std::make_shared<Explore2ModelResult>(k8s("eu", "a@example.com"));
    // A holder of the base pointer casts to find out which answer it has, so the failing cast to
    // the other type matters as much as the one that works.
    QVERIFY(std::dynamic_pointer_cast<Explore2Result>(data));
    QVERIFY(!std::dynamic_pointer_cast<Explore2ModelResult>(data));
    auto m = std::dynamic_pointer_cast<Explore2ModelResult>(model);
    QVERIFY(m && m->region);
    // A model result may carry a region and nothing else, so each of these fields has to be tested
    // before it is read.
    QVERIFY(!m->model_prefix && !m->model_meta && !m->version_info);
    const Explore2ModelResult chosen(k8s("eu", "a@example.com"), std::nullopt,
                                     velmoracore::ModelMeta{QStringLiteral("id"), QStringLiteral("churn"), {}},
                                     velmoracore::ModelVersionInfo{QStringLiteral("3"), {}});
    QCOMPARE(chosen.model_meta->name, QStringLiteral("churn"));
    QCOMPARE(chosen.version_info->version, QStringLiteral("3"));
}

// Creates an application object without GUI support, so tests that need widgets cannot be added
// here. The moc include below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstExploreRecords)
#include "tst_explore_records.moc"
