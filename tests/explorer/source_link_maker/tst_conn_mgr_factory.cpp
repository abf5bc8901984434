// The page chosen for each kind of saved connection, and what the page is given.

#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"
#include "explorer/bucket_source/exp2_s3_conn_mgr.h"
#include "explorer/disk_source/exp2_local_file_conn_mgr.h"
#include "explorer/estimator_source/exp2_models_conn_mgr.h"
#include "explorer/machine_disk_source/exp2_wn_file_conn_mgr.h"
#include "explorer/site_source/exp2_web_page_conn_mgr.h"
#include "cloud/site_view/web_page_widget.h"
#include "explorer/site_source/exp2_web_page_widget.h"
#include "explorer/source_link_maker/exp2_conn_mgr_factory.h"
#include "explorer/sql_source/exp2_relational_conn_mgr.h"

#include <QtTest>

using namespace velmora;
using velmoracore::VMRConn;

namespace {

// Selects the class of the connection object, while Conf selects its configuration. The two vary
// independently so that rows can build pairs that do not belong together.
enum class Kind { Plain, Models, Workflows, LocalFile, NodeFile };
enum class Conf { None, Local, Node, S3, Relational, PlainPostgres, PlainElastic };

// Builds a connection with just the fields the factory is tested on. The uuid is the same for
// every one, so connections are told apart by pointer, not by id.
velmoracore::DefinedConnectionPtr make_conn(Kind kind, Conf conf, bool k8s_region)
{
    velmoracore::DefinedConnectionPtr c;
    switch (kind) {
    case Kind::Plain: c = std::make_shared<velmoracore::DefinedConnection>(); break;
    case Kind::Models: c = std::make_shared<velmoracore::ModelsConnection>(); break;
    case Kind::Workflows: c = std::make_shared<velmoracore::WorkflowsConnection>(); break;
    case Kind::LocalFile: c = std::make_shared<velmoracore::LocalFileConnection>(); break;
    case Kind::NodeFile: c = std::make_shared<velmoracore::NodeFileConnection>(); break;
    }
    c->uuid = QStringLiteral("c-1");
    switch (conf) {
    // Leaves conn_conf as the constructor of the connection set it, which gives the rows without a
    // configuration.
    case Conf::None: break;
    case Conf::Local: c->conn_conf = std::make_shared<velmoracore::LocalFileConnConf>(QStringLiteral("/d/a.csv")); break;
    case Conf::Node: c->conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/w/a.csv")); break;
    case Conf::S3: c->conn_conf = std::make_shared<velmoracore::S3ConnConf>(QStringLiteral("bucket/")); break;
    case Conf::Relational: c->conn_conf = std::make_shared<velmoracore::RelationalConnConf>(VMRConn::POSTGRESQL); break;
    // Carries the POSTGRESQL type in the base ConnConf class, unlike the Relational case above, so
    // type and class disagree.
    case Conf::PlainPostgres: c->conn_conf = std::make_shared<velmoracore::ConnConf>(VMRConn::POSTGRESQL); break;
    case Conf::PlainElastic: c->conn_conf = std::make_shared<velmoracore::ConnConf>(VMRConn::ELASTICSEARCH); break;
    }
    // The models page insists on a K8sRegion. Other rows get the local container region, the one
    // that appears as "Local" in the expected error text.
    if (k8s_region)
        c->region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("eu"));
    else
        c->region = velmoracore::CloudRegions::get_local_container_region();
    return c;
}

// Names a manager by its dynamic type, so a row can state the expected class as plain text. A null
// pointer fails every cast and also ends in "?".
QString page_of(const Exp2ConnMgr *m)
{
    if (dynamic_cast<const Exp2ModelsConnMgr *>(m))
        return QStringLiteral("models");
    if (dynamic_cast<const Exp2WebPageConnMgr *>(m))
        return QStringLiteral("web page");
    if (dynamic_cast<const Exp2LocalFileConnMgr *>(m))
        return QStringLiteral("local files");
    if (dynamic_cast<const Exp2WnFileConnMgr *>(m))
        return QStringLiteral("worker files");
    if (dynamic_cast<const Exp2S3ConnMgr *>(m))
        return QStringLiteral("S3");
    if (dynamic_cast<const Exp2RelationalConnMgr *>(m))
        return QStringLiteral("relational");
    return QStringLiteral("?");
}

} // namespace

// Lets these types be stored in test table columns. The macro specializes a global template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Conf)
Q_DECLARE_METATYPE(velmora::Exp2Tree)

class TstConnMgrFactory : public QObject {
    Q_OBJECT
    QObject app_parent;
    // Shared by every row of the table, so whatever a row leaves behind would still be there in
    // the next one.
    QWidget holder;

private Q_SLOTS:
    // Runs once, before the first row: the web view must be off before a web page is built, and
    // the manager singleton must exist before the factory is used.
    void initTestCase()
    {
        WebPageWidget::web_view_switch() = false;
        CloudAppManagerFactory::create_singleton(&app_parent);
    }
    // Ends the singleton while app_parent, a member of this object, is still alive.
    void cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }
    void dispatch_data();
    void dispatch();
    void two_calls_build_two_managers();
};

void TstConnMgrFactory::dispatch_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Conf>("conf");
    QTest::addColumn<bool>("k8s_region");
    QTest::addColumn<bool>("with_worker");
    QTest::addColumn<QString>("page");   // empty: a failure
    QTest::addColumn<bool>("gets_worker");
    QTest::addColumn<QString>("error");  // kind: text
    QTest::addColumn<Exp2Tree>("tree");

    // Fills the column that does not apply: page in failing rows, error in successful ones.
    // Failing rows also carry UNKNOWN as tree, which is never compared because dispatch returns
    // earlier.
    const QString none;
    // Models, workflows and local files do not use a worker: one is passed in, yet the manager
    // must end up without it.
    QTest::newRow("models, a worker given") << Kind::Models << Conf::None << true << true << "models" << false << none << Exp2Tree::MODEL;
    QTest::newRow("models outside a Kubernetes region")
        << Kind::Models << Conf::None << false << false << none << false
        << "AssertionError: Expected region type K8sRegion but found : Local" << Exp2Tree::UNKNOWN;
    QTest::newRow("workflows, a worker given") << Kind::Workflows << Conf::None << false << true << "web page" << false << none << Exp2Tree::GENERIC_WEB_PAGE;
    QTest::newRow("local files, a worker given") << Kind::LocalFile << Conf::Local << false << true << "local files" << false << none << Exp2Tree::LOCAL_FILE;
    QTest::newRow("local files of another configuration")
        << Kind::LocalFile << Conf::Node << false << false << none << false
        << "AssertionError: Expected conn_conf type LocalFileConnConf but found : NodeFileConnConf" << Exp2Tree::UNKNOWN;
    // Worker files are the one kind here that cannot do without a worker; the row after this one
    // leaves it out and expects an error.
    QTest::newRow("worker files with a worker") << Kind::NodeFile << Conf::Node << false << true << "worker files" << true << none << Exp2Tree::WN_FILE;
    QTest::newRow("worker files without a worker")
        << Kind::NodeFile << Conf::Node << false << false << none << false
        << "SystemError: WorkerNodeFile Connection requires node." << Exp2Tree::UNKNOWN;
    // The connection's kind decides before its configuration.
    QTest::newRow("worker files holding an S3 configuration")
        << Kind::NodeFile << Conf::S3 << false << true << none << false
        << "AssertionError: Expected conn_conf type NodeFileConnConf but found : S3ConnConf" << Exp2Tree::UNKNOWN;
    // For S3 and relational data the worker is optional: the same page is built either way, and
    // the worker is handed on when there is one.
    QTest::newRow("S3 with a worker") << Kind::Plain << Conf::S3 << false << true << "S3" << true << none << Exp2Tree::DATA_CONNECTION;
    QTest::newRow("S3 without a worker") << Kind::Plain << Conf::S3 << false << false << "S3" << false << none << Exp2Tree::DATA_CONNECTION;
    QTest::newRow("relational with a worker") << Kind::Plain << Conf::Relational << false << true << "relational" << true << none << Exp2Tree::DATA_CONNECTION;
    QTest::newRow("relational without a worker") << Kind::Plain << Conf::Relational << false << false << "relational" << false << none << Exp2Tree::DATA_CONNECTION;
    // The type leads to the relational branch, but the object is a plain ConnConf and fails the
    // check there. That assertion has no text, so the expected string ends after the colon and
    // space.
    QTest::newRow("a relational kind in a plain configuration")
        << Kind::Plain << Conf::PlainPostgres << false << true << none << false << "AssertionError: " << Exp2Tree::UNKNOWN;
    QTest::newRow("a kind no page shows")
        << Kind::Plain << Conf::PlainElastic << false << true << none << false
        << "SystemError: Exp2ConnMgr for type: ELASTICSEARCH is not supported" << Exp2Tree::UNKNOWN;
    // LOCAL_FILE is served through the LocalFile kind alone. Behind a plain connection the same
    // configuration counts as unsupported.
    QTest::newRow("a local file configuration behind the plain kind")
        << Kind::Plain << Conf::Local << false << false << none << false
        << "SystemError: Exp2ConnMgr for type: LOCAL_FILE is not supported" << Exp2Tree::UNKNOWN;
    // A missing configuration is reported as type None through the ordinary error, instead of
    // being dereferenced.
    QTest::newRow("no configuration")
        << Kind::Plain << Conf::None << false << true << none << false
        << "SystemError: Exp2ConnMgr for type: None is not supported" << Exp2Tree::UNKNOWN;
}

void TstConnMgrFactory::dispatch()
{
    QFETCH(Kind, kind);
    QFETCH(Conf, conf);
    QFETCH(bool, k8s_region);
    QFETCH(bool, with_worker);
    QFETCH(QString, page);
    QFETCH(bool, gets_worker);
    QFETCH(QString, error);
    QFETCH(Exp2Tree, tree);
    auto node = with_worker ? std::make_shared<velmoracore::CloudNode>() : nullptr;
    if (node)
        node->uuid = QStringLiteral("w-1");
    auto conn = make_conn(kind, conf, k8s_region);
    auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
    // Counted per row, because the holder is shared; a failing row must bring the number back to
    // exactly this value.
    const int children_before = holder.findChildren<QWidget *>().size();
    // Declared outside the try block so that its state can still be checked after a failure.
    Exp2ConnMgrPtr mgr;
    QString got_error;
    try {
        mgr = Exp2ConnMgrFactory::create(conn, &holder, task, node);
    } catch (const velmoracore::VMRError &e) {
        // Joins kind and text the way the table writes them, as in "SystemError: WorkerNodeFile
        // Connection requires node." Other exception types are not caught and would fail the test.
        got_error = e.kind() + QStringLiteral(": ") + e.message();
    }
    QCOMPARE(got_error, error);
    if (page.isEmpty()) {
        QVERIFY(!mgr);
        QCOMPARE(holder.findChildren<QWidget *>().size(), children_before); // nothing half-built
        return;
    }
    QCOMPARE(page_of(mgr.get()), page);
    // Compares shared pointers, so the manager must hold the very connection and task passed in,
    // not equal copies.
    QCOMPARE(mgr->conn, conn);
    QCOMPARE(mgr->explore2_task, task);
    QCOMPARE(mgr->conn_holder_widget.data(), &holder);
    QCOMPARE(mgr->node, gets_worker ? velmoracore::CloudNodePtr(node) : nullptr);
    // webs_client_mgr goes with the worker: it is set exactly in the rows where the manager
    // received one.
    QCOMPARE(bool(mgr->webs_client_mgr), gets_worker);
    QCOMPARE(mgr->exp2_tree_type, tree);
    // isHidden reads the page's own flag. Testing for not visible would prove nothing, since the
    // holder is never shown.
    QVERIFY(mgr->conn_widget && mgr->conn_widget->isHidden());
    QCOMPARE(mgr->conn_widget->parentWidget(), &holder);
    if (auto *web = dynamic_cast<Exp2WebPageConnMgr *>(mgr.get())) {
        // The start address handed to the page (no browser here: nothing is loaded).
        QCOMPARE(web->url, QString(velmoracore::core_conf_glbl().general__website_url));
        QVERIFY(web->page_widget()->site_view);
    }
    // The parent outlives the row, so the page is deleted here; otherwise pages would pile up in
    // the holder from row to row.
    delete mgr->conn_widget.data();
}

void TstConnMgrFactory::two_calls_build_two_managers()
{
    auto conn = make_conn(Kind::LocalFile, Conf::Local, false);
    auto task = std::make_shared<const Explore2Task>(Explore2Mode::LOAD);
    auto a = Exp2ConnMgrFactory::create(conn, &holder, task, nullptr);
    auto b = Exp2ConnMgrFactory::create(conn, &holder, task, nullptr);
    // The factory keeps no cache: the same connection, holder and task give two managers, each
    // with its own page.
    QVERIFY(a && b && a != b);
    QVERIFY(a->conn_widget != b->conn_widget);
    // The uuid is equal for both, so it cannot serve to tell two managers of one connection apart.
    QCOMPARE(a->uuid, b->uuid);
    delete a->conn_widget.data();
    delete b->conn_widget.data();
}

QTEST_MAIN(TstConnMgrFactory)
#include "tst_conn_mgr_factory.moc"
