// Sampling settings and sampling, connection and engine configurations.

#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/sampling.h"
#include "core/data/sampling_settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <typeinfo>

using namespace velmoracore;

// Checks sampling settings, row sampling, and the connection and engine configurations by calling
// them directly and comparing results. Settings are driven through a chain of changes, while
// sampling is checked by the rows it picks from a ten-row frame and by its repeatability under a
// seed. Connection configurations go to a dict and back through the factory, are cloned, compared
// and filled with credentials, and engine configurations make the same dict trip. The class has no
// fields, so the tests share nothing through it; the in-memory configuration is looked up by id in
// a registry outside it.
class TestSamplingConn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settings_change_operations();
    void settings_are_values();
    // Qt Test pairs slots by name: the one ending in _data is not a test itself but fills the
    // table, and its partner then runs once per row of it.
    void sample_techniques_data();
    void sample_techniques();
    void random_sample_is_reproducible();
    void sample_errors();
    void conn_conf_dict_round_trip_data();
    void conn_conf_dict_round_trip();
    void conn_conf_equality_and_copies();
    void copies_with_credentials();
    void conn_kind_flags();
    void factory_refuses_unknown_kinds();
    void eng_conf();
};

// One object carries its state through the whole test, so each expected number rests on the calls
// before it and the order can't be changed freely.
void TestSamplingConn::settings_change_operations() {
    SamplingSettings s = SamplingSettings::create_default_instance();
    s.total_rows = 1000;
    // The percentage is derived from the total: 250 of 1000 rows is 25.
    s.change_with_sample_size_app(250, false);
    QCOMPARE(s.sample_size_app, std::optional<std::int64_t>(250));
    QCOMPARE(s.sample_size_app_percentage, 25);
    // The other direction: 10 percent of 1000 rows sets the count to 100.
    s.change_with_percentage(10);
    QCOMPARE(s.sample_size_app, std::optional<std::int64_t>(100));
    s.change_with_percentage(500); // bounded
    QCOMPARE(s.sample_size_app_percentage, 100);
    QCOMPARE(s.sample_size_app, std::optional<std::int64_t>(1000));
    s.change_with_sample_size_node(400, false);
    QCOMPARE(s.sample_size_node, std::optional<std::int64_t>(400));
    QCOMPARE(s.sample_size_app, std::optional<std::int64_t>(400)); // never more than the worker reads
    // The limit works both ways. Asking for 600 rows while the node size is 400 raises the node
    // size to 600 instead of cutting the request.
    s.change_with_sample_size_app(600, false);
    QCOMPARE(s.sample_size_node, std::optional<std::int64_t>(600));
    // "All" replaces the 600 rows with the total of 1000.
    s.change_with_sampling_technique(QStringLiteral("All"));
    QCOMPARE(s.sampling_technique, QStringLiteral("All"));
    QCOMPARE(s.sample_size_app, std::optional<std::int64_t>(1000));
    QCOMPARE(s.create_eng_conf().eng, VMREng::AUTO);
    // The engine was AUTO until here because none had been chosen; a chosen one is passed on to
    // the engine configuration.
    s.engine = VMREng::SPARK;
    QCOMPARE(s.create_eng_conf().eng, VMREng::SPARK);
    QCOMPARE(SamplingSettings::from_dict(s.to_dict()), s);
    // Two leading digits are kept: 1234567 becomes 1200000.
    QCOMPARE(NumberUtil::round_int_to_readable_number(1234567), std::int64_t(1200000));
}

// A copy must not share state with its source: after b changes, a still has no node size and the
// technique it started with.
void TestSamplingConn::settings_are_values() {
    SamplingSettings a;
    SamplingSettings b = a;
    b.change_with_sample_size_node(5, true);
    b.sampling_technique = QStringLiteral("Random");
    QVERIFY(!a.sample_size_node);
    QCOMPARE(a.sampling_technique, QStringLiteral("Top"));
}

// The rows column holds the expected row labels out of a frame of ten rows, labelled 0 to 9.
void TestSamplingConn::sample_techniques_data() {
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("n");
    QTest::addColumn<QList<qint64>>("rows");
    QTest::newRow("top") << "TOP" << 3 << QList<qint64>{0, 1, 2};
    // The last two rows come back in frame order, 8 then 9, not counted from the end.
    QTest::newRow("bottom, any case") << "Bottom" << 2 << QList<qint64>{8, 9};
    QTest::newRow("all ignores n") << "ALL" << 2 << QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    QTest::newRow("n past the end") << "TOP" << 20 << QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    QTest::newRow("zero rows") << "RANDOM" << 0 << QList<qint64>{};
}

void TestSamplingConn::sample_techniques() {
    QFETCH(QString, technique);
    QFETCH(int, n);
    QFETCH(QList<qint64>, rows);
    std::vector<std::int64_t> v(10);
    for (int i = 0; i < 10; ++i)
        v[std::size_t(i)] = 100 + i;
    const DataFrame df = DataFrame::from_columns({"v"}, {Column::from_int64(v)});
    const DataFrame s = sample_frame(df, technique, n);
    QList<qint64> got;
    for (std::int64_t r = 0; r < s.num_rows(); ++r) {
        // A sampled row keeps the label it had in the source frame, so the labels tell which rows
        // were picked.
        got << s.row_label(r).as_int();
        // Row i was given the value 100 + i, so label 8 must come with 108. This catches values
        // and labels that are taken from different rows.
        QCOMPARE(s.cell(r, 0).as_int(), 100 + s.row_label(r).as_int());
    }
    QCOMPARE(got, rows);
}

// The last argument is the seed: the same seed gives the same rows whatever the technique's case,
// and another seed gives others.
void TestSamplingConn::random_sample_is_reproducible() {
    const auto a = sample_rows(100000, "RANDOM", 500, 11);
    QCOMPARE(a, sample_rows(100000, "random", 500, 11));
    QVERIFY(a != sample_rows(100000, "RANDOM", 500, 12));
    QCOMPARE(a.size(), std::size_t(500));
    QVERIFY(std::is_sorted(a.begin(), a.end()));
    // Neighbours are enough to find a repeated row because the rows were just shown to be sorted;
    // the range check below relies on that too.
    QVERIFY(std::adjacent_find(a.begin(), a.end()) == a.end());
    QVERIFY(a.front() >= 0 && a.back() < 100000);
}

// A negative count is an error, whereas zero rows and a count past the end are accepted, as the
// table of techniques shows.
void TestSamplingConn::sample_errors() {
    QVERIFY_THROWS_EXCEPTION(ValueError, sample_rows(10, "MIDDLE", 2));
    QVERIFY_THROWS_EXCEPTION(ValueError, sample_rows(10, "TOP", -1));
}

// Rows are stored as base pointers that keep their own class, which the round trip compares by
// typeid.
void TestSamplingConn::conn_conf_dict_round_trip_data() {
    QTest::addColumn<ConnConfPtr>("conf");
    auto lf = std::make_shared<LocalFileConnConf>("/data/sales 2024.xlsx", "u1");
    lf->sheet_name = "Q1";
    lf->sampling_method = "TOP";
    lf->sample_size_app = 1000;
    QTest::newRow("local file") << ConnConfPtr(lf);
    QTest::newRow("file on a Cloud Worker") << ConnConfPtr(std::make_shared<NodeFileConnConf>("/home/worker/x.parquet", "u2"));
    auto es = std::make_shared<ConnConf>(VMRConn::ELASTICSEARCH, "u3");
    es->params.insert("host", "db.local");
    es->sample_size = 50;
    QTest::newRow("a kind without its own class") << ConnConfPtr(es);
    auto s3 = std::make_shared<S3ConnConf>("bucket/in/", "u4");
    s3->params.insert("region", "eu-west-1");
    QTest::newRow("S3") << ConnConfPtr(s3);
    auto pg = std::make_shared<RelationalConnConf>(VMRConn::POSTGRESQL, "u5");
    pg->params.insert("host", "db.local");
    QTest::newRow("relational") << ConnConfPtr(pg);
}

void TestSamplingConn::conn_conf_dict_round_trip() {
    QFETCH(ConnConfPtr, conf);
    const ConnConfPtr back = ConnConfFactory::create_or_get(conf->to_dict());
    QVERIFY(back->equals(*conf));
    // The same class comes back (pages are chosen by it).
    QCOMPARE(typeid(*back).name(), typeid(*conf).name());
    QCOMPARE(back->friendly_desc(), conf->friendly_desc());
    QCOMPARE(back->to_dict(), conf->to_dict());
    // A configuration object held in a QVariant is handed back as it is.
    QCOMPARE(ConnConfFactory::create_or_get(QVariant::fromValue(conf)).get(), conf.get());
}

// The two flags are independent: SQLITE is relational alone, DYNAMODB an extension alone, TERADATA
// both and S3 neither.
void TestSamplingConn::conn_kind_flags() {
    // (kind, relational, extension)
    const struct { VMRConn kind; bool relational; bool extension; } rows[] = {
        {VMRConn::POSTGRESQL, true, false}, {VMRConn::SQLITE, true, false},  {VMRConn::TERADATA, true, true},
        {VMRConn::SNOWFLAKE, true, true},   {VMRConn::S3, false, false},     {VMRConn::DYNAMODB, false, true},
        {VMRConn::LOCAL_FILE, false, false}, {VMRConn::NODE_FILE, false, false}, {VMRConn::IN_MEMORY, false, false},
    };
    for (const auto &r : rows) {
        QCOMPARE(is_relational(r.kind), r.relational);
        QCOMPARE(is_extension(r.kind), r.extension);
    }
    // A value outside the enumerators must answer false.
    QVERIFY(!is_relational(VMRConn(999)));
}

void TestSamplingConn::conn_conf_equality_and_copies() {
    LocalFileConnConf a("/d/a.csv", "u");
    ConnConfPtr b = a.clone();
    QVERIFY(*b == a);
    // The cast holds because clone returns the source's own class. Changing the copy must leave
    // the path in a as it was.
    static_cast<LocalFileConnConf *>(b.get())->file_path = "/d/b.csv";
    QVERIFY(!(*b == a));
    QCOMPARE(a.file_path, QStringLiteral("/d/a.csv"));
    QCOMPARE(a.friendly_long_desc(), QStringLiteral("Local File: /d/a.csv"));
    QVERIFY(!(NodeFileConnConf("/d/a.csv", "u") == a)); // another kind
    // A plain configuration of a kind that has its own class compares the same both ways.
    const ConnConf plain_s3(VMRConn::S3, "u");
    QVERIFY(S3ConnConf({}, "u") == plain_s3 && plain_s3 == S3ConnConf({}, "u"));
    // A path set on the S3 side is a difference, even though the plain configuration has no such
    // field.
    QVERIFY(!(S3ConnConf("b/", "u") == plain_s3));
    QVERIFY(RelationalConnConf(VMRConn::MYSQL, "u") == ConnConf(VMRConn::MYSQL, "u"));
    // In-memory configurations find their frame by worksheet id while they live.
    const DataFrame df = DataFrame::from_columns({"x"}, {Column::from_int64({1, 2})});
    {
        auto mem = InMemoryConnConf::create("mem-1", df);
        auto found = ConnConfFactory::create_or_get(mem->to_dict());
        QVERIFY(static_cast<InMemoryConnConf *>(found.get())->df.equals(df));
    }
    // Both holders, mem and found, ended with the block above, so the id must no longer lead to a
    // configuration.
    QVERIFY(!ConnConfFactory::find_in_memory("mem-1"));
}

void TestSamplingConn::copies_with_credentials() {
    const QVariantMap creds{{"aws_access_key_id", "AKDUMMY"}, {"aws_secret_access_key", "dummy-secret"}};
    // A kind without credential fields: a plain copy.
    LocalFileConnConf local("/d/a.csv", "u");
    // Equal content in a new object, so a caller can change the copy without touching the source.
    ConnConfPtr lc = local.copy_with_credentials(creds);
    QVERIFY(lc.get() != &local && *lc == local);
    // S3 without keys of its own takes the user's; the source keeps none and its dict none.
    S3ConnConf s3("b/", "u");
    auto filled = std::static_pointer_cast<S3ConnConf>(s3.copy_with_credentials(creds));
    QCOMPARE(filled->aws_access_key_id, QStringLiteral("AKDUMMY"));
    QCOMPARE(filled->aws_secret_access_key, QStringLiteral("dummy-secret"));
    QVERIFY(s3.aws_access_key_id.isEmpty() && s3.aws_secret_access_key.isEmpty());
    // The whole dict is searched as JSON text, so the secret would be found under any key or
    // nesting level.
    const QByteArray dict = QJsonDocument(QJsonObject::fromVariantMap(filled->to_dict())).toJson();
    QVERIFY(!dict.contains("dummy-secret"));
    // The worker's dict is the one that does carry the secret, so the two dicts are not
    // interchangeable.
    QVERIFY(filled->to_worker_dict().value("aws_secret_access_key") == QStringLiteral("dummy-secret"));
    // Keys chosen for the connection win.
    S3ConnConf own("b/", "u");
    own.aws_access_key_id = "AKOWN";
    own.aws_secret_access_key = "own";
    auto kept = std::static_pointer_cast<S3ConnConf>(own.copy_with_credentials(creds));
    QCOMPARE(kept->aws_access_key_id, QStringLiteral("AKOWN"));
    QCOMPARE(kept->aws_secret_access_key, QStringLiteral("own"));
}

// Three ways to fail: an unknown kind, a dict without a kind, and a variant that is neither a dict
// nor a configuration.
void TestSamplingConn::factory_refuses_unknown_kinds() {
    QVERIFY_THROWS_EXCEPTION(ValueError, ConnConfFactory::create_or_get(QVariantMap{{"conn_type", "FTP"}}));
    QVERIFY_THROWS_EXCEPTION(ValueError, ConnConfFactory::create_or_get(QVariantMap{}));
    QVERIFY_THROWS_EXCEPTION(ValueError, ConnConfFactory::create_or_get(QVariant(42)));
}

void TestSamplingConn::eng_conf() {
    // Each engine's name must lead back to the same engine, so an engine added to the list is
    // covered without a change here.
    for (VMREng e : all_vmr_engs())
        QCOMPARE(vmr_eng_from_name(vmr_eng_name(e)), std::optional<VMREng>(e));
    EngConf c;
    c.eng = VMREng::RAPIDS_DASK;
    QCOMPARE(EngConf::from_dict(c.to_dict()), c);
    // A missing engine falls back to AUTO, unlike a missing connection kind, which throws; an
    // unknown engine name throws as well.
    QCOMPARE(EngConf::from_dict({}).eng, VMREng::AUTO);
    QVERIFY_THROWS_EXCEPTION(ValueError, EngConf::from_dict({{"eng", "HADOOP"}}));
}

// Runs the slots without a GUI application. The class with Q_OBJECT is declared in a .cpp, so its
// moc output has to be included after it.
QTEST_GUILESS_MAIN(TestSamplingConn)
#include "tst_sampling_conn.moc"
