// The filter dialog layout as generated from its Designer file.
#include "forms/row_sieve_form/row_sieve_form.h"
#include "support/form_probe.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::focus_chain;
using velmora::test::has_policy;

// Each slot builds its own dialog, so nothing set in one test reaches the next. Qt Test pairs
// condition_row with condition_row_data by the name suffix and runs it once for each row.
class TestRowSieveForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void condition_row_data();
    void condition_row();
    void dialog_and_regions();
    void editor_starts_empty_and_plain();
    void buttons();
};

// One row for each widget of the top line. A horizontal policy of -1 means the policy of a plain
// QToolButton is expected, and a maximum width of -1 means no limit was set.
void TestRowSieveForm::condition_row_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("hpol");
    QTest::addColumn<int>("max_width");
    // The policies are held as int because the column is declared as int, and Qt Test insists that
    // a streamed value has the type of its column.
    const int P = QSizePolicy::Preferred, F = QSizePolicy::Fixed, E = QSizePolicy::Expanding;
    QTest::newRow("column") << "columnNameComboBox" << P << 300;
    QTest::newRow("condition") << "filterConditionComboBox" << F << 200;
    QTest::newRow("value") << "filterValueLineEdit" << E << 300;
    QTest::newRow("date") << "filterValueDateTimeEdit" << F << 300;
    QTest::newRow("pick") << "pickValueToolButton" << -1 << -1;
    QTest::newRow("add") << "addPushButton" << F << -1;
}

void TestRowSieveForm::condition_row()
{
    QFETCH(QString, name);
    QFETCH(int, hpol);
    QFETCH(int, max_width);
    QDialog d;
    Ui_RowSieveForm ui;
    ui.setupUi(&d);
    // Gives the expected position in the row: "filterValueLineEdit" is at index 2 here, so it has
    // to be item 2 of horizontalLayout.
    static const QStringList order = {"columnNameComboBox", "filterConditionComboBox", "filterValueLineEdit",
                                      "filterValueDateTimeEdit", "pickValueToolButton", "addPushButton"};
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    // Widgets placed in a nested layout become children of the widget that carries the outer
    // layout, so the parent is the dialog itself.
    QCOMPARE(w->parentWidget(), &d);
    QCOMPARE(ui.horizontalLayout->indexOf(w), order.indexOf(name));
    if (hpol >= 0)
        QVERIFY(has_policy(w, QSizePolicy::Policy(hpol), QSizePolicy::Fixed));
    else
        QCOMPARE(w->sizePolicy(), QToolButton().sizePolicy());
    // 16777215 is the value of QWIDGETSIZE_MAX, so in both cases the height is unlimited and only
    // the width can be capped.
    QCOMPARE(w->maximumSize(), max_width < 0 ? QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX) : QSize(max_width, 16777215));
    QCOMPARE(w->minimumSize(), QSize(0, 0));
    // A child counts as visible only once its window is shown, so the dialog must be shown before
    // the check below.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QVERIFY(w->isVisible() && w->isEnabled());
}

void TestRowSieveForm::dialog_and_regions()
{
    QDialog d;
    Ui_RowSieveForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("FilterDialog"));
    QCOMPARE(d.size(), QSize(647, 256));
    QCOMPARE(d.windowTitle(), QStringLiteral("Filter Data"));
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->count(), 4);
    // Asking for layout() or widget() checks the kind of the item as well as its position, since
    // the wrong accessor gives null.
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.verticalLayout->itemAt(1)->widget(), ui.labelFilter);
    QCOMPARE(ui.verticalLayout->itemAt(2)->widget(), ui.filterTextEdit);
    QCOMPARE(ui.verticalLayout->itemAt(3)->layout(), ui.horizontalLayout_2);
    QCOMPARE(ui.horizontalLayout_2->count(), 2);
    QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.tipPushButton);
    QCOMPARE(ui.horizontalLayout_2->itemAt(1)->widget(), ui.buttonBox);
    QCOMPARE(ui.labelFilter->text(), QStringLiteral("Filter to show:"));
    QCOMPARE(ui.tipPushButton->text(), QStringLiteral("Tip"));
    QCOMPARE(ui.pickValueToolButton->text(), QStringLiteral("..."));
    QCOMPARE(ui.pickValueToolButton->toolTip(), QStringLiteral("Pick values from list"));
    QCOMPARE(ui.addPushButton->text(), QStringLiteral("Add"));
    QCOMPARE(ui.columnNameComboBox->count(), 0);
    QCOMPARE(ui.filterConditionComboBox->count(), 0);
    QCOMPARE(ui.filterValueDateTimeEdit->displayFormat(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QVERIFY(ui.filterValueDateTimeEdit->calendarPopup());
    QCOMPARE(ui.filterValueDateTimeEdit->timeSpec(), Qt::UTC);
    // The value is given in UTC, the same as the editor's time spec, so no conversion shifts the
    // hour. Its single-digit month, hour, minute and second show that the format pads with zeros.
    ui.filterValueDateTimeEdit->setDateTime(QDateTime(QDate(2024, 1, 31), QTime(7, 5, 9), Qt::UTC));
    QCOMPARE(ui.filterValueDateTimeEdit->text(), QStringLiteral("2024-01-31 07:05:09"));
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    // A changed title that survives retranslateUi shows that this function does not set the title;
    // setupUi alone does.
    d.setWindowTitle(QStringLiteral("Mine"));
    ui.retranslateUi(&d);
    QCOMPARE(d.windowTitle(), QStringLiteral("Mine"));
    QCOMPARE(ui.tipPushButton->text(), QStringLiteral("Tip"));
    QCOMPARE(focus_chain(&d).mid(0, 6), QStringList({"columnNameComboBox", "filterConditionComboBox",
                                                     "filterValueLineEdit", "filterValueDateTimeEdit",
                                                     "pickValueToolButton", "addPushButton"}));
}

void TestRowSieveForm::editor_starts_empty_and_plain()
{
    QDialog d;
    Ui_RowSieveForm ui;
    ui.setupUi(&d);
    QCOMPARE(ui.filterTextEdit->value(), QString());
    // An empty text document still has one block, so 1 is the count for no content.
    QCOMPARE(ui.filterTextEdit->document()->blockCount(), 1);
    // The clipboard gets the same expression as HTML and as plain text. The editor has to take the
    // plain one, without the bold markup. The clipboard takes ownership of the object, so it is
    // not deleted here.
    auto *rich = new QMimeData;
    rich->setHtml(QStringLiteral("<b>col[a]</b> == 1"));
    rich->setText(QStringLiteral("col[a] == 1"));
    QGuiApplication::clipboard()->setMimeData(rich);
    ui.filterTextEdit->paste();
    QCOMPARE(ui.filterTextEdit->value(), QStringLiteral("col[a] == 1"));
}

void TestRowSieveForm::buttons()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_RowSieveForm ui;
        ui.setupUi(&d);
        // Neither Accepted (1) nor Rejected (0), so a handler that never ran cannot look like a
        // result.
        int result_seen = -1;
        // Connected after setupUi, so it runs after the form's own connection and already sees the
        // final result.
        QObject::connect(ui.buttonBox, &QDialogButtonBox::accepted, &d, [&] { result_seen = d.result(); });
        // exec() blocks, so the click is queued beforehand and is delivered once the dialog's
        // event loop runs. The captured locals outlive it because exec() returns within the same
        // loop round.
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        const int expected = button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected);
        QCOMPARE(d.exec(), expected);
        // Cancel does not emit accepted, so result_seen stays at -1 in that round and is not
        // compared.
        if (button == QDialogButtonBox::Ok)
            QCOMPARE(result_seen, expected);
    }
}

QTEST_MAIN(TestRowSieveForm)
#include "tst_row_sieve_form.moc"
