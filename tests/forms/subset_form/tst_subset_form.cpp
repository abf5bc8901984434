// The file-preview sampling dialog layout as generated from its Designer file.
#include "forms/subset_form/subset_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::has_policy;

// Each test sets up its own dialog, and the last one does so once per button. The first two
// inspect the form without showing it; ok_and_cancel runs the dialog for real, since the result
// code exists only once it has closed.
class TestSubsetForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tree();
    void texts_keep_their_spaces();
    void ok_and_cancel();
};

void TestSubsetForm::tree()
{
    QDialog d;
    Ui_SubsetForm ui;
    ui.setupUi(&d);
    // The object name differs from the name of the form class, so lookups and style sheets by name
    // must use SamplingDialog.
    QCOMPARE(d.objectName(), QStringLiteral("SamplingDialog"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Preview file"));
    QCOMPARE(d.size(), QSize(1045, 456));
    const QList<QWidget *> top = {ui.previewTableView, ui.fileSummaryLabel, ui.frame_2, ui.buttonBox};
    for (int i = 0; i < top.size(); ++i)
        QCOMPARE(ui.verticalLayout->itemAt(i)->widget(), top[i]);
    QCOMPARE(ui.previewTableView->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(ui.horizontalLayout_2->contentsMargins(), QMargins(0, 5, 0, 0));
    QCOMPARE(ui.horizontalLayout_3->contentsMargins(), QMargins(0, 0, 0, 0));
    // The six items are label, combo box, spacer, frame, spacer and label, so the sampling frame
    // stands between two spacers. spacerItem() is null for an item that holds a widget, which is
    // how items 2 and 4 are told apart from the rest.
    QCOMPARE(ui.horizontalLayout_2->count(), 6);
    QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.label_3);
    QCOMPARE(ui.horizontalLayout_2->itemAt(1)->widget(), ui.samplingTechniqueComboBox);
    QVERIFY(ui.horizontalLayout_2->itemAt(2)->spacerItem());
    QCOMPARE(ui.horizontalLayout_2->itemAt(3)->widget(), ui.samplingFrame);
    QVERIFY(ui.horizontalLayout_2->itemAt(4)->spacerItem());
    QCOMPARE(ui.horizontalLayout_2->itemAt(5)->widget(), ui.summaryLabel);
    const QList<QWidget *> inner = {ui.samplingLabel, ui.readRowsLineEdit, ui.label_4, ui.readPercentageSpinBox, ui.label_5};
    for (int i = 0; i < inner.size(); ++i)
        QCOMPARE(ui.horizontalLayout_3->itemAt(i)->widget(), inner[i]);
    QCOMPARE(ui.frame_2->frameShape(), QFrame::NoFrame);
    QCOMPARE(ui.samplingFrame->frameShadow(), QFrame::Raised);
    QVERIFY(has_policy(ui.frame_2, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.readRowsLineEdit, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QCOMPARE(ui.samplingTechniqueComboBox->count(), 1);
    QCOMPARE(ui.samplingTechniqueComboBox->currentText(), QStringLiteral("Load All"));
    // The range starts at 1, so a share of 0 percent cannot be entered.
    QCOMPARE(ui.readPercentageSpinBox->minimum(), 1);
    QCOMPARE(ui.readPercentageSpinBox->maximum(), 100);
    QCOMPARE(ui.readPercentageSpinBox->value(), 1);
    QVERIFY(ui.readRowsLineEdit->text().isEmpty());
}

void TestSubsetForm::texts_keep_their_spaces()
{
    QDialog d;
    Ui_SubsetForm ui;
    ui.setupUi(&d);
    QCOMPARE(ui.label_3->text(), QStringLiteral("Sampling: "));
    // The blanks space the words around the fields. In layout order, label_4, the spin box at 1
    // and label_5 read as "rows, or   ~1%  of total ".
    QCOMPARE(ui.label_4->text(), QStringLiteral("rows, or   ~"));
    QCOMPARE(ui.label_5->text(), QStringLiteral("%  of total "));
    QVERIFY(ui.summaryLabel->text().contains(QStringLiteral("top ~25 MB </span>")));
    QVERIFY(ui.fileSummaryLabel->text().contains(QStringLiteral("~20 million")));
    // A marker text shows whether retranslateUi writes the label; it must stay as it is.
    ui.label_3->setText(QStringLiteral("x"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.label_3->text(), QStringLiteral("x"));
}

void TestSubsetForm::ok_and_cancel()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_SubsetForm ui;
        ui.setupUi(&d);
        // The click is queued before exec starts to block. Capturing the loop variable by
        // reference works because exec returns within the same pass.
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        // Nothing in this test connects the button box to the dialog, so exec returning with the
        // matching code shows that setupUi did.
        QCOMPARE(d.exec(), button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

QTEST_MAIN(TestSubsetForm)
#include "tst_subset_form.moc"
