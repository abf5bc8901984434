// The sort dialog layout as generated from its Designer file.
#include "forms/ordering_form/ordering_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::focus_chain;
using velmora::test::has_policy;

// rows covers what the five sort rows have in common, once per row. The other tests look at the
// dialog as a whole, its geometry and tab order, and the order in which handlers run on Ok.
class TestOrderingForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rows_data();
    void rows();
    void dialog();
    void widths_and_focus();
    void ok_runs_accept_before_later_handlers();
};

void TestOrderingForm::rows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    // Row 1 breaks the pattern: its label has no number in its name, and its text ends in a space.
    // Rows 2 to 5 follow label_N, so r = 3 gives label_3.
    QTest::newRow("1") << 1 << "label" << "Sort by: ";
    for (int r = 2; r <= 5; ++r)
        QTest::newRow(qPrintable(QString::number(r))) << r << QStringLiteral("label_%1").arg(r) << "Then by:";
}

// Names count from 1 and layout positions from 0. For row 3 the test expects horizontalLayout_3 at
// index 2, holding the label, columnComboBox_3 and sortOrderComboBox_3 in that order.
void TestOrderingForm::rows()
{
    QFETCH(int, row);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QDialog d;
    Ui_OrderingForm ui;
    ui.setupUi(&d);
    auto *layout = d.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout_%1").arg(row));
    QVERIFY(layout);
    QCOMPARE(ui.verticalLayout->itemAt(row - 1)->layout(), layout);
    auto *l = d.findChild<QLabel *>(label);
    auto *col = d.findChild<QComboBox *>(QStringLiteral("columnComboBox_%1").arg(row));
    auto *order = d.findChild<QComboBox *>(QStringLiteral("sortOrderComboBox_%1").arg(row));
    QVERIFY(l && col && order);
    QCOMPARE(layout->itemAt(0)->widget(), l);
    QCOMPARE(layout->itemAt(1)->widget(), col);
    QCOMPARE(layout->itemAt(2)->widget(), order);
    QCOMPARE(l->text(), text);
    QVERIFY(has_policy(l, QSizePolicy::Fixed, QSizePolicy::Preferred));
    QVERIFY(has_policy(col, QSizePolicy::Minimum, QSizePolicy::Fixed));
    QVERIFY(has_policy(order, QSizePolicy::Maximum, QSizePolicy::Fixed));
    // The width is capped at 300; 16777215 is Qt's limit for a widget's size, so the height is not
    // capped.
    QCOMPARE(col->maximumSize(), QSize(300, 16777215));
    QCOMPARE(col->count(), 0);
    QCOMPARE(order->count(), 3);
    QCOMPARE(order->itemText(0), QString());
    QCOMPARE(order->itemText(1), QStringLiteral("Sort A to Z"));
    QCOMPARE(order->itemText(2), QStringLiteral("Sort Z to A"));
    // The entries carry no user data, so code reading the choice has to go by index or text. Index
    // 0, the blank entry, is current at the start.
    QVERIFY(!order->itemData(1).isValid());
    QCOMPARE(order->currentIndex(), 0);
}

void TestOrderingForm::dialog()
{
    QDialog d;
    Ui_OrderingForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("SortDialog"));
    QCOMPARE(d.windowModality(), Qt::ApplicationModal);
    QVERIFY(d.isModal());
    QCOMPARE(d.size(), QSize(466, 279));
    QCOMPARE(d.windowTitle(), QStringLiteral("Sort"));
    // Five rows at indexes 0 to 4, then the button box at 5.
    QCOMPARE(ui.verticalLayout->count(), 6);
    QCOMPARE(ui.verticalLayout->itemAt(5)->widget(), ui.buttonBox);
    QVERIFY(has_policy(ui.buttonBox, QSizePolicy::Expanding, QSizePolicy::Fixed));
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    QVERIFY(!ui.buttonBox->centerButtons());
    ui.label->setText(QStringLiteral("x"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.label->text(), QStringLiteral("x"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Sort"));
}

void TestOrderingForm::widths_and_focus()
{
    QDialog d;
    Ui_OrderingForm ui;
    ui.setupUi(&d);
    // 200 wide letters push the box's preferred width past its cap, and the 1200 pixel dialog
    // leaves room to grow, so a width of exactly 300 shows the cap at work.
    ui.columnComboBox_1->addItem(QString(200, QLatin1Char('w')));
    d.resize(1200, 279);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(ui.columnComboBox_1->width(), 300);
    QVERIFY(ui.sortOrderComboBox_1->width() <= ui.sortOrderComboBox_1->sizeHint().width());
    QStringList expected;
    for (int r = 1; r <= 5; ++r)
        expected << QStringLiteral("columnComboBox_%1").arg(r) << QStringLiteral("sortOrderComboBox_%1").arg(r);
    // The order alternates column and sort order, row by row. Five rows of two boxes make 10
    // names; what follows them in the chain is not checked.
    QCOMPARE(focus_chain(&d).mid(0, 10), expected);
}

void TestOrderingForm::ok_runs_accept_before_later_handlers()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_OrderingForm ui;
        ui.setupUi(&d);
        // -1 is neither Rejected (0) nor Accepted (1), so it marks a handler that has not run.
        int result_seen = -1;
        // Slots run in the order they were connected. This one is added after setupUi, so the
        // form's own accept has already set the result when it is read here.
        QObject::connect(ui.buttonBox, &QDialogButtonBox::accepted, &d, [&] { result_seen = d.result(); });
        // The click is queued before exec because exec blocks; it fires once the dialog's event
        // loop runs and lets exec return.
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        const int r = d.exec();
        QCOMPARE(r, button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
        if (button == QDialogButtonBox::Ok)
            QCOMPARE(result_seen, int(QDialog::Accepted));
    }
}

QTEST_MAIN(TestOrderingForm)
#include "tst_ordering_form.moc"
