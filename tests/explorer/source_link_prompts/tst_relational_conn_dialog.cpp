// The database connection dialog: rows generated from the kind's field table, validation
// messages and the edit that keeps what has no box.

#include "cloud/fleet_control/cloud_app_manager.h"
#include "explorer/source_link_prompts/exp2_relational_conn_dialog.h"
#include "support/modal_box_driver.h"

#include <QGridLayout>
#include <QLabel>
#include <QtTest>

using namespace velmora;
using namespace velmoracore;

// Builds the dialog for several database kinds and checks it through its boxes, its _validate and
// the configuration that get_conn_conf gives. Qt Test runs initTestCase first, which creates the
// app manager singleton and hands it one local region; dialogs built afterwards offer that region
// behind a prompt entry. The cases build their own dialogs, so entries do not pass from one to the
// next. Generated edits are reached by field name through box(), the fixed parts through ui.
class TestRelationalConnDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { CloudAppManagerFactory::destroy_singleton(); }
    void generated_rows();
    void validation_messages();
    void new_conf();
    void edit_keeps_hidden_fields();
    void rendered();

private:
    static QLineEdit *box(Exp2RelationalConnDialog &d, const QString &field);
    CloudRegionPtr m_region;
};

void TestRelationalConnDialog::initTestCase() {
    CloudAppManagerFactory::create_singleton();
    m_region = CloudRegions::get_local_region();
    CloudAppManagerFactory::get_singleton().set_region_list({m_region});
}

QLineEdit *TestRelationalConnDialog::box(Exp2RelationalConnDialog &d, const QString &field) {
    for (QLineEdit *b : d.dynamic_field_line_edits)
        if (b->property("field_name").toString() == field)
            return b;
    // Null means that the dialog made no row for the field, which generated_rows relies on for the
    // hidden fields. A caller that reads the result directly must name a field that has a row.
    return nullptr;
}

void TestRelationalConnDialog::generated_rows() {
    Exp2RelationalConnDialog d(nullptr, VMRConn::POSTGRESQL);
    QCOMPARE(d.windowTitle(), VMRConnNames::get_name(VMRConn::POSTGRESQL) + " Connection");
    QCOMPARE(d.ui->conn_title_label->text(), d.windowTitle());
    QCOMPARE(d.ui->conn_name_line_edit->text(), "Sample " + VMRConnNames::get_name(VMRConn::POSTGRESQL) + " conn");
    // host, port, database, username, password; the hidden fields get no row.
    QCOMPARE(d.dynamic_field_line_edits.size(), 5);
    // Five rows fill grid rows 4 to 8 and the button box follows in row 9, so a change in the
    // number of shown fields moves the positions checked below.
    QCOMPARE(d.grid_row_index, Exp2RelationalConnDialog::STARTING_GRID_ROW_INDEX + 5);
    auto *grid = d.ui->gridLayout;
    QCOMPARE(grid->itemAtPosition(4, 1)->widget(), box(d, "host"));
    QCOMPARE(grid->itemAtPosition(4, 0)->widget()->objectName(), QStringLiteral("dynamic_field_label_4"));
    QCOMPARE(qobject_cast<QLabel *>(grid->itemAtPosition(4, 0)->widget())->text(), QStringLiteral("Host : "));
    QCOMPARE(qobject_cast<QLabel *>(grid->itemAtPosition(8, 0)->widget())->text(), QStringLiteral("Password (Optional): "));
    QCOMPARE(grid->itemAtPosition(9, 1)->widget(), d.button_box);
    QCOMPARE(box(d, "port")->text(), QStringLiteral("5432"));
    QCOMPARE(box(d, "host")->placeholderText(), QStringLiteral("db.example.com"));
    QCOMPARE(box(d, "password")->echoMode(), QLineEdit::Password);
    QVERIFY(box(d, "password")->text().isEmpty());
    QVERIFY(!box(d, "connect_timeout") && !box(d, "sql_query"));
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    d.activateWindow();
    // Focus arrives only once the window system has activated the window, so the check is repeated
    // until it holds.
    QTRY_COMPARE(d.focusWidget(), static_cast<QWidget *>(box(d, "host")));
}

void TestRelationalConnDialog::validation_messages() {
    Exp2RelationalConnDialog d(nullptr, VMRConn::POSTGRESQL);
    test::ModalBoxDriver driver;
    // Five presses are queued though four refusals are expected: one box too many would still be
    // answered, and the count at the end would show it.
    for (int i = 0; i < 5; ++i)
        driver.push(test::ModalAction::press(QMessageBox::Ok));
    d.ui->conn_name_line_edit->clear();
    QVERIFY(!d._validate());
    // The name is empty here as well, yet the host is reported: the generated fields are checked
    // before the name.
    QCOMPARE(driver.last().text, QStringLiteral("Host field is not valid.\nError: a value is required"));
    box(d, "host")->setText("h");
    box(d, "database")->setText("db");
    box(d, "username")->setText("u");
    box(d, "port")->setText("54x");
    QVERIFY(!d._validate());
    QCOMPARE(driver.last().text, QStringLiteral("Port field is not valid.\nError: '54x' is not a whole number"));
    box(d, "port")->setText("5432");
    QVERIFY(!d._validate());
    QCOMPARE(driver.last().text, QStringLiteral("You must enter connection name"));
    // Two blanks pass the name check, so the next refusal is about the region, whose index 0 is
    // the prompt entry.
    d.ui->conn_name_line_edit->setText("  ");
    d.ui->region_combo->setCurrentIndex(0);
    QVERIFY(!d._validate());
    QCOMPARE(driver.last().text, QStringLiteral("Please select a cloud region"));
    d.ui->region_combo->setCurrentIndex(1);
    QVERIFY(d._validate());
    QCOMPARE(driver.count(), 4);
}

void TestRelationalConnDialog::new_conf() {
    Exp2RelationalConnDialog d(nullptr, VMRConn::MYSQL);
    box(d, "host")->setText("h");
    box(d, "database")->setText("db");
    box(d, "username")->setText("u");
    box(d, "password")->setText("pw");
    auto c = std::dynamic_pointer_cast<RelationalConnConf>(d.get_conn_conf());
    QVERIFY(c);
    QCOMPARE(c->sql_query, QStringLiteral("sql_query"));
    // The port box was left alone, so this is the default for the kind, handed over as a whole
    // number and not as the text in the box.
    QCOMPARE(c->value("port"), QVariant(qlonglong(3306)));
    QCOMPARE(c->value("password").toString(), QStringLiteral("pw"));
    // A second call gives another object. The first is still held by c, so equal addresses cannot
    // come about by reuse.
    QVERIFY(c != d.get_conn_conf());
}

void TestRelationalConnDialog::edit_keeps_hidden_fields() {
    const auto cls = ConnConfClassFactory::get_conn_conf_class(VMRConn::POSTGRESQL);
    // The numbers go in as text and are read back further down as whole numbers. connect_timeout
    // and sql_query have no box, so an edit can keep them only by taking them from this
    // configuration.
    auto saved = cls->create({{"host", "old"}, {"port", "5433"}, {"database", "db"}, {"username", "u"},
                              {"connect_timeout", "30"}, {"sql_query", "select 1"}});
    auto conn = std::make_shared<DefinedConnection>();
    conn->name = "pg";
    conn->region = m_region;
    conn->conn_conf = saved;
    conn->can_write = false;
    conn->tree_path = QString();
    Exp2RelationalConnDialog d(nullptr, VMRConn::POSTGRESQL, conn);
    QVERIFY(!d.ui->region_combo->isEnabled());
    QVERIFY(d.ui->readonly_check->isChecked());
    QCOMPARE(d.get_conn_name(), QStringLiteral("pg"));
    QCOMPARE(box(d, "port")->text(), QStringLiteral("5433"));
    box(d, "host")->setText("new");
    box(d, "port")->setText("6000");
    auto c = std::dynamic_pointer_cast<RelationalConnConf>(d.get_conn_conf());
    QVERIFY(c);
    QCOMPARE(c->value("host").toString(), QStringLiteral("new"));
    QCOMPARE(c->value("port"), QVariant(qlonglong(6000)));
    QCOMPARE(c->value("connect_timeout"), QVariant(qlonglong(30)));
    QCOMPARE(c->sql_query, QStringLiteral("select 1"));
    // The saved configuration itself is untouched.
    QCOMPARE(saved->value("host").toString(), QStringLiteral("old"));
}

void TestRelationalConnDialog::rendered() {
    Exp2RelationalConnDialog d(nullptr, VMRConn::SNOWFLAKE);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // Widths are measured after the window is exposed, when the layout has given the labels their
    // size. A label narrower than its text would cut it off.
    for (QLabel *l : d.findChildren<QLabel *>())
        if (!l->text().isEmpty())
            QVERIFY2(l->width() >= l->fontMetrics().horizontalAdvance(l->text()), qPrintable(l->text()));
    if (const QByteArray out = qgetenv("VELMORA_GRAB_DIR"); !out.isEmpty())
        d.grab().save(QString::fromUtf8(out) + "/relational_conn_dialog.png");
}

QTEST_MAIN(TestRelationalConnDialog)
#include "tst_relational_conn_dialog.moc"
