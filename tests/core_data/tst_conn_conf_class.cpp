// Field tables of the relational kinds, the validator, and the secrets of saved
// configurations (kept in the secret store, out of dictionary and text forms).

#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/conn_conf_class.h"
#include "core/data/conn_secrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace velmoracore;

// Checks how connection configurations are built from field tables, validated, turned into
// dictionaries and text, and parted from their secrets. Qt Test runs each private slot as a test
// of its own, and validate once for each row that validate_data adds. Most tests take a class from
// the factory by connection kind, create an object from a map of texts, and then read back typed
// values or exported forms. The class has no fields of its own, so each test builds its own
// configurations; the last one also writes to the secret store and removes its entries at its end.
class TestConnConfClass : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void every_relational_kind_has_a_table();
    void create_converts_and_keeps_bad_text();
    void validate_data();
    void validate();
    void secrets_stay_out_of_dict_and_text();
    void secrets_round_trip_through_the_store();
};

void TestConnConfClass::every_relational_kind_has_a_table() {
    for (VMRConn k : all_vmr_conns()) {
        if (!is_relational(k)) {
            // For a kind without a table the two lookups differ: find gives null, get throws
            // ValueError.
            QVERIFY(!ConnConfClassFactory::find_conn_conf_class(k));
            QVERIFY_THROWS_EXCEPTION(ValueError, ConnConfClassFactory::get_conn_conf_class(k));
            continue;
        }
        const auto cls = ConnConfClassFactory::get_conn_conf_class(k);
        QVERIFY2(cls, qPrintable(to_string(k)));
        QVERIFY(cls->field(QStringLiteral("sql_query")) && cls->field(QStringLiteral("target_table_name")));
        int shown = 0;
        for (const ConnFieldDesc &f : cls->fields) {
            const auto m = f.ui_map();
            if (!m)
                continue;
            // The bool adds 0 or 1, so shown counts the fields displayed automatically; the check
            // after the loop needs at least one.
            shown += m->auto_display;
            QVERIFY(!m->visible_name.isEmpty());
            if (m->is_password)
                QVERIFY2(!m->default_value, qPrintable(to_string(k) + " " + f.name));
        }
        QVERIFY(shown > 0);
        // Objects can be made with no value given.
        QCOMPARE(cls->create()->conn_type, k);
    }
}

void TestConnConfClass::create_converts_and_keeps_bad_text() {
    const auto cls = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL);
    auto c = cls->create();
    QCOMPARE(c->value("port"), QVariant(qlonglong(5432)));
    c = cls->create({{"port", " 6543 "}, {"host", "db"}, {"sql_query", "sql_query"}});
    // The type is checked by itself because toLongLong would also turn a stored text "6543" into
    // the number.
    QCOMPARE(c->value("port").typeId(), QMetaType::LongLong);
    QCOMPARE(c->value("port").toLongLong(), 6543);
    QCOMPARE(c->sql_query, QStringLiteral("sql_query"));
    c = cls->create({{"port", "54x"}});
    // Text that is no number does not make create throw; it is kept under the field's name in
    // unconverted_values. An unknown field name, tested below, does throw.
    QCOMPARE(c->unconverted_values.value("port").toString(), QStringLiteral("54x"));
    // A later good value clears the bad one.
    cls->assign(*c, {{"port", "1"}});
    QVERIFY(c->unconverted_values.isEmpty());
    QVERIFY_THROWS_EXCEPTION(ValueError, cls->create({{"no_such_field", "x"}}));
    // The dictionary form keeps the port a number.
    auto back = RelationalConnConf::from_dict(VMRConn::POSTGRESQL, cls->create({{"port", "7000"}})->to_dict());
    QCOMPARE(back->value("port").typeId(), QMetaType::LongLong);
    QCOMPARE(*back, *cls->create({{"port", "7000"}}));
}

void TestConnConfClass::validate_data() {
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("field");
    const QVariantMap ok{{"host", "h"}, {"database", "d"}, {"username", "u"}};
    // Copies the valid map for each row, so one row's change never reaches another; insert
    // replaces a key already there and adds password or port, which the map lacks.
    auto with = [&](const char *k, const QVariant &v) {
        QVariantMap m = ok;
        m.insert(k, v);
        return m;
    };
    QTest::newRow("valid") << ok << QString();
    QTest::newRow("password optional") << with("password", "") << QString();
    QTest::newRow("host missing") << with("host", "") << "host";
    QTest::newRow("host blank") << with("host", "   ") << "host";
    QTest::newRow("port text") << with("port", "abc") << "port";
    // An empty port is an error, while the valid row, which gives no port at all, passes with the
    // default.
    QTest::newRow("port empty") << with("port", "") << "port";
    QTest::newRow("port zero") << with("port", "0") << "port";
    // 65536 is one past the highest TCP port, 65535.
    QTest::newRow("port too big") << with("port", "65536") << "port";
}

void TestConnConfClass::validate() {
    QFETCH(QVariantMap, values);
    QFETCH(QString, field);
    const auto conf = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)->create(values);
    const auto [name, error] = VMRValidator::validate(*conf);
    QCOMPARE(name, field);
    // The name and the error go together: both are empty for a valid configuration, both are set
    // for a refused one.
    QCOMPARE(error.isEmpty(), field.isEmpty());
}

void TestConnConfClass::secrets_stay_out_of_dict_and_text() {
    auto rel = ConnConfClassFactory::get_conn_conf_class(VMRConn::MYSQL)->create(
        {{"host", "h"}, {"password", "pw-SECRET-1"}});
    S3ConnConf s3;
    s3.aws_secret_access_key = "sk-SECRET-2";
    s3.aws_session_token = "tok-SECRET-3";
    // All three secrets contain SECRET, so one search per text finds a leak of any of them.
    for (const QString &text : {QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(rel->to_dict())).toJson()),
                                rel->text_form(), rel->friendly_long_desc(),
                                QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(s3.to_dict())).toJson()),
                                s3.text_form()})
        QVERIFY2(!text.contains("SECRET"), qPrintable(text));
    QVERIFY(rel->text_form().contains("password=********"));
    // The worker dictionary is the form that does carry the secrets in plain text.
    QCOMPARE(rel->to_worker_dict().value("password").toString(), QStringLiteral("pw-SECRET-1"));
    QCOMPARE(s3.to_worker_dict().value("aws_session_token").toString(), QStringLiteral("tok-SECRET-3"));
}

void TestConnConfClass::secrets_round_trip_through_the_store() {
    auto rel = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL)->create(
        {{"host", "h"}, {"password", "pw-1"}});
    S3ConnConf s3;
    s3.aws_access_key_id = "AK";
    s3.aws_secret_access_key = "sk-1";
    QVERIFY(ConnSecrets::save(*rel, "uuid-rel"));
    QVERIFY(ConnSecrets::save(s3, "uuid-s3"));
    // Taken after the saves, since the dictionary must hold the reference under which the secrets
    // were stored.
    const QVariantMap rel_dict = rel->to_dict(), s3_dict = s3.to_dict();
    QCOMPARE(rel_dict.value(ConnSecrets::REF_KEY).toString(), QStringLiteral("uuid-rel"));

    auto rel_back = std::dynamic_pointer_cast<RelationalConnConf>(ConnConfFactory::from_dict(rel_dict));
    auto s3_back = std::dynamic_pointer_cast<S3ConnConf>(ConnConfFactory::from_dict(s3_dict));
    // A cast to the wrong kind gives null, so this must come before the pointers are used.
    QVERIFY(rel_back && s3_back);
    QVERIFY(!rel_back->field_values.contains("password"));
    ConnSecrets::load(*rel_back);
    ConnSecrets::load(*s3_back);
    QCOMPARE(rel_back->value("password").toString(), QStringLiteral("pw-1"));
    QCOMPARE(s3_back->aws_secret_access_key, QStringLiteral("sk-1"));
    QVERIFY(s3_back->aws_session_token.isEmpty());

    ConnSecrets::remove(*rel_back);
    ConnSecrets::remove(*s3_back);
    ConnSecrets::load(*rel_back);
    ConnSecrets::load(*s3_back);
    // Loading after the removal must leave no password key at all, although the earlier load had
    // filled it in this same object.
    QVERIFY(!rel_back->field_values.contains("password"));
    QVERIFY(s3_back->aws_secret_access_key.isEmpty());
}

QTEST_GUILESS_MAIN(TestConnConfClass)
#include "tst_conn_conf_class.moc"
