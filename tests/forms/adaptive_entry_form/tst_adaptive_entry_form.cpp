// The free text dialog layout as generated from its Designer file.
#include "forms/adaptive_entry_form/adaptive_entry_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::focus_chain;

// Checks the form at rest and in use. layout_and_texts() compares the tree, the texts and the
// focus order without showing the dialog, while buttons() runs it modally, once for each row of
// buttons_data(), and compares the result code. Every run sets up its own dialog, so replaced
// buttons or texts don't carry over.
class TestAdaptiveEntryForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layout_and_texts();
    void buttons_data();
    void buttons();
};

void TestAdaptiveEntryForm::layout_and_texts()
{
    QDialog d;
    Ui_AdaptiveEntryForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("FlexEditDialog"));
    QCOMPARE(d.size(), QSize(678, 384));
    QCOMPARE(d.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->count(), 2);
    QCOMPARE(ui.verticalLayout->itemAt(0)->widget(), ui.mainPlainTextEdit);
    QCOMPARE(ui.verticalLayout->itemAt(1)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.horizontalLayout->count(), 3);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.firstPushButton);
    QCOMPARE(ui.horizontalLayout->itemAt(1)->widget(), ui.secondPushButton);
    QCOMPARE(ui.horizontalLayout->itemAt(2)->widget(), ui.buttonBox);
    for (const char *name : {"verticalLayout", "horizontalLayout"})
        QVERIFY(d.findChild<QLayout *>(QLatin1String(name)));
    // Two layouts arrange these widgets, yet the dialog is the parent of all four, since a layout
    // can't be a widget's parent.
    for (const char *name : {"mainPlainTextEdit", "firstPushButton", "secondPushButton", "buttonBox"})
        QCOMPARE(d.findChild<QWidget *>(QLatin1String(name))->parentWidget(), &d);
    QVERIFY(ui.mainPlainTextEdit->value().isEmpty());
    QVERIFY(!ui.mainPlainTextEdit->isReadOnly());
    QCOMPARE(ui.firstPushButton->text(), QStringLiteral("first"));
    QCOMPARE(ui.secondPushButton->text(), QStringLiteral("second"));
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
    // Stands for a caller that relabels the form: a later retranslateUi() must not bring back
    // "Dialog" or "first".
    d.setWindowTitle(QStringLiteral("Step"));
    ui.firstPushButton->setText(QStringLiteral("View UDF code"));
    ui.retranslateUi(&d);
    QCOMPARE(d.windowTitle(), QStringLiteral("Step"));
    QCOMPARE(ui.firstPushButton->text(), QStringLiteral("View UDF code"));
    // Only the first three are compared, which leaves the order inside the button box open.
    QCOMPARE(focus_chain(&d).mid(0, 3), QStringList({"mainPlainTextEdit", "firstPushButton", "secondPushButton"}));
}

void TestAdaptiveEntryForm::buttons_data()
{
    // Flags and enums travel as plain ints, so they need no metatype; buttons() casts them back.
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("result");
    QTest::newRow("ok") << int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
    QTest::newRow("cancel") << int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel) << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
    // A caller swaps in a single Close button; the reject connection still ends the dialog.
    QTest::newRow("close") << int(QDialogButtonBox::Close) << int(QDialogButtonBox::Close) << int(QDialog::Rejected);
}

void TestAdaptiveEntryForm::buttons()
{
    QFETCH(int, buttons);
    QFETCH(int, press);
    QFETCH(int, result);
    QDialog d;
    Ui_AdaptiveEntryForm ui;
    ui.setupUi(&d);
    // This deletes the old buttons and creates new ones, so the button to press is looked up only
    // afterwards, inside the timer's lambda.
    ui.buttonBox->setStandardButtons(QDialogButtonBox::StandardButtons(buttons));
    // Has to be queued before exec(), which blocks until the dialog closes. The click then runs
    // inside the dialog's own event loop, while the captured locals are still alive.
    QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(QDialogButtonBox::StandardButton(press))->click(); });
    QCOMPARE(d.exec(), result);
}

QTEST_MAIN(TestAdaptiveEntryForm)
#include "tst_adaptive_entry_form.moc"
