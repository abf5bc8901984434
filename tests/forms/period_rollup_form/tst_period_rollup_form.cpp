// The time sample dialog layout as generated from its Designer file.
#include "forms/period_rollup_form/period_rollup_form.h"
#include "support/form_probe.h"

#include "app/glyph_library/icon_manager.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::focus_chain;
using velmora::test::has_policy;

class TestPeriodRollupForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void grid_data();
    void grid();
    void dialog_and_header();
    void focus_order();
    void closes_only_through_opener();
};

void TestPeriodRollupForm::grid_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<bool>("policy_set");
    QTest::addColumn<int>("hpol");
    QTest::addColumn<QString>("text");
    const int E = QSizePolicy::Expanding, P = QSizePolicy::Preferred;
    QTest::newRow("frequency") << "frequency_combo" << 3 << 1 << false << 0 << "";
    QTest::newRow("date label") << "date_column_label" << 0 << 0 << false << 0 << "Date Column:";
    QTest::newRow("frequency label") << "frequency_type_label" << 3 << 0 << false << 0 << "Frequency:";
    QTest::newRow("method") << "agg_method_combo" << 2 << 1 << true << E << "";
    QTest::newRow("summary") << "summary_column_combo" << 1 << 1 << true << E << "";
    QTest::newRow("date") << "date_column_combo" << 0 << 1 << false << 0 << "";
    QTest::newRow("summary label") << "summary_column_label" << 1 << 0 << true << P << "Summary Column:";
    QTest::newRow("method label") << "agg_method_label" << 2 << 0 << true << P << "Summary Method:";
    QTest::newRow("visualize label") << "visualize_now_label" << 4 << 0 << false << 0 << "Visualize:";
    QTest::newRow("visualize check") << "visualize_now_check" << 4 << 1 << false << 0 << "";
}

void TestPeriodRollupForm::grid()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(bool, policy_set);
    QFETCH(int, hpol);
    QFETCH(QString, text);
    QDialog d;
    Ui_TimeSampleDialog ui;
    ui.setupUi(&d);
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget(), &d);
    QCOMPARE(ui.gridLayout->itemAtPosition(row, col)->widget(), w);
    if (policy_set) {
        QVERIFY(has_policy(w, QSizePolicy::Policy(hpol), QSizePolicy::Fixed));
    } else {
        const QSizePolicy def = qobject_cast<QComboBox *>(w) ? QComboBox().sizePolicy()
                                : qobject_cast<QCheckBox *>(w) ? QCheckBox().sizePolicy() : QLabel().sizePolicy();
        QCOMPARE(w->sizePolicy(), def);
    }
    if (auto *c = qobject_cast<QComboBox *>(w)) {
        QCOMPARE(c->count(), 0);
        QCOMPARE(c->currentIndex(), -1);
        QVERIFY(!c->currentData().isValid());
    } else if (auto *l = qobject_cast<QLabel *>(w)) {
        QCOMPARE(l->text(), text);
    } else {
        auto *check = qobject_cast<QCheckBox *>(w);
        QCOMPARE(check->text(), text);
        QVERIFY(!check->isChecked());
    }
}

void TestPeriodRollupForm::dialog_and_header()
{
    velmora::icons_glbl(); // loads the library that holds the resource images
    QDialog d;
    Ui_TimeSampleDialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("TimeSampleDialog"));
    QCOMPARE(d.size(), QSize(406, 302));
    QCOMPARE(d.windowTitle(), QStringLiteral("Time Sample Summary"));
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->count(), 4);
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.verticalLayout->itemAt(1)->layout(), ui.gridLayout);
    QSpacerItem *stretch = ui.verticalLayout->itemAt(2)->spacerItem();
    QVERIFY(stretch);
    QCOMPARE(stretch->sizeHint(), QSize(1, 1));
    QCOMPARE(stretch->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.verticalLayout->itemAt(3)->widget(), ui.buttonBox);
    QCOMPARE(ui.horizontalLayout->count(), 3);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.header_img_label);
    QSpacerItem *gap = ui.horizontalLayout->itemAt(1)->spacerItem();
    QVERIFY(gap);
    QCOMPARE(gap->sizeHint(), QSize(10, 10));
    QCOMPARE(gap->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.horizontalLayout->itemAt(2)->widget(), ui.header_label);
    QVERIFY(has_policy(ui.header_img_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(ui.header_img_label->text().isEmpty());
    QVERIFY(!ui.header_img_label->pixmap().isNull());
    QVERIFY(has_policy(ui.header_label, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QCOMPARE(ui.header_label->minimumSize(), QSize(300, 0));
    QCOMPARE(ui.header_label->text(), QStringLiteral("You can summarize a column to view how it changes over time. "
                                                     "This is especially useful for time series frecasting."));
    QVERIFY(ui.header_label->wordWrap());
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    QCOMPARE(ui.gridLayout->rowCount(), 5);
    QCOMPARE(ui.gridLayout->columnCount(), 2);
    // Only the visualize caption is translatable; a title the opener set stays.
    d.setWindowTitle(QStringLiteral("Mine"));
    ui.visualize_now_label->clear();
    ui.date_column_label->setText(QStringLiteral("x"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.visualize_now_label->text(), QStringLiteral("Visualize:"));
    QCOMPARE(ui.date_column_label->text(), QStringLiteral("x"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Mine"));
}

void TestPeriodRollupForm::focus_order()
{
    QDialog d;
    Ui_TimeSampleDialog ui;
    ui.setupUi(&d);
    QCOMPARE(focus_chain(&d).mid(0, 5), QStringList({"frequency_combo", "agg_method_combo", "summary_column_combo",
                                                     "date_column_combo", "visualize_now_check"}));
}

void TestPeriodRollupForm::closes_only_through_opener()
{
    QDialog d;
    Ui_TimeSampleDialog ui;
    ui.setupUi(&d);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
    QVERIFY(d.isVisible());
    QObject::connect(ui.buttonBox, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
    QCOMPARE(d.exec(), int(QDialog::Accepted));
}

QTEST_MAIN(TestPeriodRollupForm)
#include "tst_period_rollup_form.moc"
