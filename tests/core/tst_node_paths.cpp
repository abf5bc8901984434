// File names with and without an extension, a worker's home folder, and the Jupyter Lab
// address of a worker path.
#include "core/base/core_def.h"
#include "core/base/file_path_util.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/node_paths.h"

#include <QDir>
#include <QtTest>

using velmoracore::CloudNode;
using velmoracore::FilePathUtil;

// Plain function calls on paths and nodes. Only the last test touches the disk, inside a temporary
// folder of its own.
class TstNodePaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void has_extension_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("expected");
        QTest::newRow("plain") << "/w/a.py" << true;
        QTest::newRow("two dots") << "/w/a.tar.gz" << true;
        QTest::newRow("upper case") << "A.CSV" << true;
        QTest::newRow("none") << "/w/Makefile" << false;
        // Leading dots mark a hidden file and do not start an extension. In .config.json the
        // second dot does, since a name stands before it.
        QTest::newRow("dot first only") << "/w/.profile" << false;
        QTest::newRow("dots first only") << "/w/..a" << false;
        QTest::newRow("hidden with one") << "/w/.config.json" << true;
        // A dot with nothing after it is no extension.
        QTest::newRow("dot last") << "/w/a." << false;
        // Only the part after the last slash counts, so the dot in v1.2 is ignored. A path that
        // ends in a slash has no name there at all.
        QTest::newRow("dot in a folder only") << "/w/v1.2/notes" << false;
        QTest::newRow("folder key") << "/w/data/" << false;
        QTest::newRow("empty") << "" << false;
    }
    void has_extension()
    {
        QFETCH(QString, path);
        QFETCH(bool, expected);
        QCOMPARE(FilePathUtil::has_extension(path), expected);
    }

    void home_by_kind()
    {
        CloudNode reported;
        reported.home_path = QStringLiteral("/srv/w");
        // A reported home is returned as it is, without a slash added, so callers must cope with
        // both forms.
        QCOMPARE(velmoracore::node_home_path(reported), QStringLiteral("/srv/w"));
        CloudNode cloud;
        QCOMPARE(velmoracore::node_home_path(cloud), QStringLiteral("/home/ubuntu/"));
        velmoracore::LocalTestCloudNode local;
        // Emptied so that the answer has to come from the fallback for this kind of node and not
        // from a path already set on it.
        local.home_path.clear();
        QCOMPARE(velmoracore::node_home_path(local), velmoracore::CoreDef::NODE_HOME_PATH());
    }

    void notebook_suffix_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected"); // empty: not sent
        // The home is cut off and the rest follows "/doc/tree/": /home/ubuntu/work/a.ipynb leaves
        // work/a.ipynb.
        QTest::newRow("home stripped") << "/home/ubuntu/" << "/home/ubuntu/work/a.ipynb" << "/doc/tree/work/a.ipynb";
        QTest::newRow("home without slash") << "/srv/w" << "/srv/w/a.py" << "/doc/tree/a.py";
        QTest::newRow("space") << "/srv/w" << "/srv/w/my notes.txt" << "/doc/tree/my%20notes.txt";
        // Characters with a meaning in an address are escaped: # becomes %23, ? becomes %3F and %
        // becomes %25. The slashes between folders stay, or the path would turn into one long
        // name.
        QTest::newRow("hash, question, percent") << "/srv/w" << "/srv/w/d#1/a?b%c.py" << "/doc/tree/d%231/a%3Fb%25c.py";
        // Other characters are escaped byte by byte in UTF-8, where é is the two bytes C3 A9.
        QTest::newRow("non-ASCII") << "/srv/w" << "/srv/w/é.py" << "/doc/tree/%C3%A9.py";
        QTest::newRow("double slash") << "/srv/w" << "/srv/w//a.py" << "/doc/tree/a.py";
        // The text begins with the home, but the two steps up lead from /srv/w/x to /srv, outside
        // it.
        QTest::newRow("dot-dot segment") << "/srv/w" << "/srv/w/x/../../etc/passwd" << "";
        // Refused even though it would stay under the home: dot segments are turned down, not
        // resolved.
        QTest::newRow("dot segment") << "/srv/w" << "/srv/w/./a.py" << "";
        QTest::newRow("outside") << "/srv/w" << "/data/a.py" << "";
        // The home must end at a folder boundary. Comparing the bare text would take /srv/w2 for
        // something inside /srv/w.
        QTest::newRow("sibling with the home's name as prefix") << "/srv/w" << "/srv/w2/a.py" << "";
        QTest::newRow("relative") << "/srv/w" << "a.py" << "";
    }
    void notebook_suffix()
    {
        QFETCH(QString, home);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        CloudNode node;
        node.home_path = home;
        const auto suffix = velmoracore::notebook_url_suffix(node, path);
        // An empty expectation means no suffix at all, not an empty one. If one comes back, it is
        // shown in the failure.
        if (expected.isEmpty())
            QVERIFY2(!suffix, qPrintable(suffix.value_or(QString())));
        else
            QCOMPARE(suffix.value_or(QStringLiteral("<not sent>")), expected);
        // The full view takes the same path after "/lab/tree/", and refuses the same paths.
        const auto lab = velmoracore::notebook_url_suffix(node, path, false);
        // This has to come before the comparison below, which reads suffix whenever lab is set.
        QCOMPARE(lab.has_value(), suffix.has_value());
        if (lab)
            QCOMPARE(*lab, QStringLiteral("/lab/tree/") + suffix->mid(QStringLiteral("/doc/tree/").size()));
    }

    // A worker on this machine whose home is reached through a link: its listed (real) paths
    // are still under its home.
    void local_home_through_a_link()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("real"))));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link"))));
        CloudNode node;
        node.dns_address = QStringLiteral("127.0.0.1");
        node.home_path = dir.filePath(QStringLiteral("link"));
        // The canonical form also resolves links in the temporary folder's own path, so it is the
        // real path in full.
        const QString real = QDir(dir.filePath(QStringLiteral("real"))).canonicalPath();
        QCOMPARE(velmoracore::notebook_url_suffix(node, real + QStringLiteral("/a.py")).value_or(QString()),
                 QStringLiteral("/doc/tree/a.py"));
        // A cloud worker's paths are never resolved on this machine.
        node.dns_address = QStringLiteral("10.1.2.3");
        // Home and path are the same as before and only the address differs. As text, the path
        // under "real" does not begin with the home "link", so there is no suffix.
        QVERIFY(!velmoracore::notebook_url_suffix(node, real + QStringLiteral("/a.py")));
    }
};

// No application object is created, so the tests here must not need one.
QTEST_APPLESS_MAIN(TstNodePaths)
#include "tst_node_paths.moc"
