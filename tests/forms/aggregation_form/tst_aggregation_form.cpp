// The group-by form as generated from its Designer file.
#include "forms/aggregation_form/aggregation_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::has_policy;

// Covers the form from three sides: single widgets and combos through data tables, the nesting of
// layouts and spacers by walking the tree, and behaviour by running the dialog and calling
// retranslateUi(). The _data slots feed the slot of the same name, one run per row. Each run sets
// up a new dialog, so items or rows added to it are gone before the next.
class TestAggregationForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialog_settings();
    void widgets_data();
    void widgets();
    void combos_data();
    void combos();
    void layout_tree();
    void ok_and_cancel();
    void retranslate_changes_nothing();
};

void TestAggregationForm::dialog_settings()
{
    QDialog d;
    Ui_AggregationForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("GroupByDialog"));
    QCOMPARE(d.size(), QSize(406, 150));
    QCOMPARE(d.windowTitle(), QStringLiteral("Group By & Summarize"));
    QCOMPARE(d.toolTip(), QString());
    QCOMPARE(d.layout(), ui.verticalLayout);
    // 15 at the left and right; top and bottom keep the style's default.
    QWidget plain;
    // Default margins depend on the style, so they are read from an untouched layout instead of
    // being written as numbers. It must be declared after its widget: locals are destroyed in
    // reverse, so the layout goes first and the widget never tries to delete an object on the
    // stack.
    QVBoxLayout def(&plain);
    const QMargins m = ui.verticalLayout->contentsMargins();
    QCOMPARE(m.left(), 15);
    QCOMPARE(m.right(), 15);
    QCOMPARE(m.top(), def.contentsMargins().top());
    QCOMPARE(m.bottom(), def.contentsMargins().bottom());
    // QMargins() is zero on all four sides, so the layouts inside the two frames add nothing to
    // the dialog's own 15.
    QCOMPARE(ui.groupByLayout->contentsMargins(), QMargins());
    QCOMPARE(ui.summaryFrameVerticalLayout->contentsMargins(), QMargins());
}

// The text column counts only for labels and is left empty elsewhere. The fixed column means fixed
// in both directions; false doesn't ask for a particular policy except on combos.
void TestAggregationForm::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fixed");
    QTest::newRow("group-by frame") << "groupByFrame" << "QFrame" << "GroupByDialog" << "" << false;
    QTest::newRow("group-by header") << "groupByHeaderLabel" << "QLabel" << "groupByFrame" << "Group by:" << true;
    QTest::newRow("group-by combo") << "groupBy1ComboBox" << "QComboBox" << "groupByFrame" << "" << false;
    QTest::newRow("line") << "line" << "QFrame" << "GroupByDialog" << "" << false;
    QTest::newRow("summary frame") << "summaryFrame" << "QFrame" << "GroupByDialog" << "" << false;
    QTest::newRow("summary header") << "summaryHeaderLabel" << "QLabel" << "summaryFrame"
                                    << "Summarize, using method:" << true;
    QTest::newRow("summary combo") << "summary1ComboBox" << "QComboBox" << "summaryFrame" << "" << false;
    QTest::newRow("method combo") << "summaryMethod1ComboBox" << "QComboBox" << "summaryFrame" << "" << true;
    QTest::newRow("buttons") << "buttonBox" << "QDialogButtonBox" << "GroupByDialog" << "" << false;
}

void TestAggregationForm::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QString, text);
    QFETCH(bool, fixed);
    QDialog d;
    Ui_AggregationForm ui;
    ui.setupUi(&d);
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    // Compares the exact class name, so a subclass would fail here although a qobject_cast would
    // accept it.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    if (auto *label = qobject_cast<QLabel *>(w))
        QCOMPARE(label->text(), text);
    // A combo that isn't marked fixed must keep the policy of a newly made QComboBox, which saves
    // naming Qt's default here. Frames and the button box that aren't fixed get no policy check.
    if (fixed)
        QVERIFY(has_policy(w, QSizePolicy::Fixed, QSizePolicy::Fixed));
    else if (auto *combo = qobject_cast<QComboBox *>(w))
        QCOMPARE(combo->sizePolicy(), QComboBox().sizePolicy());
}

void TestAggregationForm::combos_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("tip");
    QTest::newRow("group by") << "groupBy1ComboBox" << "Select" << "Column to group by";
    // The blank before the line break is part of the expected tip, as the comparison is exact.
    QTest::newRow("summary") << "summary1ComboBox" << "Select"
                             << "Column to summarize (aggregate) \nOnly showing numeric columns";
    QTest::newRow("method") << "summaryMethod1ComboBox" << "Sum" << "Summary (aggregation) method";
}

void TestAggregationForm::combos()
{
    QFETCH(QString, name);
    QFETCH(QString, item);
    QFETCH(QString, tip);
    QDialog d;
    Ui_AggregationForm ui;
    ui.setupUi(&d);
    auto *c = d.findChild<QComboBox *>(name);
    QVERIFY(c);
    QCOMPARE(c->count(), 1);
    QCOMPARE(c->itemText(0), item);
    // An item is already selected when the form opens, so currentText() gives "Select" or "Sum"
    // and not an empty string.
    QCOMPARE(c->currentIndex(), 0);
    QVERIFY(!c->isEditable());
    QCOMPARE(c->toolTip(), tip);
    // Names added by a dialog come after the form's item.
    c->addItems({QStringLiteral("b"), QStringLiteral("a")});
    QCOMPARE(c->itemText(0), item);
    // Appending leaves the current index at 0. Had the combo been empty, the first added name
    // would have become current instead.
    QCOMPARE(c->currentText(), item);
}

// Walks the tree by position. An item's widget(), layout() and spacerItem() return null for the
// other kinds, so each comparison checks the kind of item as well as which one it is.
void TestAggregationForm::layout_tree()
{
    QDialog d;
    Ui_AggregationForm ui;
    ui.setupUi(&d);
    QCOMPARE(ui.verticalLayout->count(), 3);
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.GroupByAndSummaryHorizontalLayout);
    QSpacerItem *bottom = ui.verticalLayout->itemAt(1)->spacerItem();
    QVERIFY(bottom);
    QCOMPARE(bottom->sizeHint(), QSize(13, 5));
    // This spacer takes up spare height, so when the dialog grows the button box stays at the
    // bottom.
    QCOMPARE(bottom->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.verticalLayout->itemAt(2)->widget(), ui.buttonBox);

    QBoxLayout *row = ui.GroupByAndSummaryHorizontalLayout;
    // Five items: group-by side, gap, line, gap, summary side. The gaps at 1 and 3 are 10 wide and
    // fixed, so widening the dialog doesn't move the sides away from the line.
    QCOMPARE(row->count(), 5);
    QCOMPARE(row->itemAt(0)->layout(), ui.groupByTopVerticalLayout);
    QCOMPARE(row->itemAt(2)->widget(), ui.line);
    QCOMPARE(row->itemAt(4)->layout(), ui.summaryTopVerticalLayout);
    for (int i : {1, 3}) {
        QSpacerItem *s = row->itemAt(i)->spacerItem();
        QVERIFY(s);
        QCOMPARE(s->sizeHint(), QSize(10, 1));
        QCOMPARE(s->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    QCOMPARE(ui.line->frameShape(), QFrame::VLine);
    QCOMPARE(ui.line->frameShadow(), QFrame::Sunken);
    QCOMPARE(ui.groupByFrame->frameShape(), QFrame::NoFrame);
    QCOMPARE(ui.summaryFrame->frameShape(), QFrame::NoFrame);

    // The group-by side's spacer sits beside its frame, the summary side's under its grid.
    QCOMPARE(ui.groupByTopVerticalLayout->count(), 2);
    QCOMPARE(ui.groupByTopVerticalLayout->itemAt(0)->widget(), ui.groupByFrame);
    QCOMPARE(ui.groupByTopVerticalLayout->itemAt(1)->spacerItem()->sizeHint(), QSize(10, 1));
    QCOMPARE(ui.groupByFrame->layout(), ui.groupByLayout);
    QCOMPARE(ui.groupByLayout->count(), 2);
    QCOMPARE(ui.groupByLayout->itemAt(0)->widget(), ui.groupByHeaderLabel);
    QCOMPARE(ui.groupByLayout->itemAt(1)->widget(), ui.groupBy1ComboBox);

    // Only the frame sits at this level; the summary side's spacer is the third item of the
    // frame's own layout, checked below.
    QCOMPARE(ui.summaryTopVerticalLayout->count(), 1);
    QCOMPARE(ui.summaryFrame->layout(), ui.summaryFrameVerticalLayout);
    QCOMPARE(ui.summaryFrameVerticalLayout->count(), 3);
    QCOMPARE(ui.summaryFrameVerticalLayout->itemAt(0)->widget(), ui.summaryHeaderLabel);
    QCOMPARE(ui.summaryFrameVerticalLayout->itemAt(1)->layout(), ui.summaryGridLayout);
    QCOMPARE(ui.summaryFrameVerticalLayout->itemAt(2)->spacerItem()->sizeHint(), QSize(20, 1));
    // A grid reports at least one row even when empty, so the two cells are checked as well.
    QCOMPARE(ui.summaryGridLayout->rowCount(), 1);
    QCOMPARE(ui.summaryGridLayout->itemAtPosition(0, 0)->widget(), ui.summary1ComboBox);
    QCOMPARE(ui.summaryGridLayout->itemAtPosition(0, 1)->widget(), ui.summaryMethod1ComboBox);
    // No item may span. A combo stretched over two rows would already cover the place where the
    // next summary row goes.
    for (int i = 0; i < ui.summaryGridLayout->count(); ++i) {
        int r, c, rs, cs;
        ui.summaryGridLayout->getItemPosition(i, &r, &c, &rs, &cs);
        QCOMPARE(rs, 1);
        QCOMPARE(cs, 1);
    }
    // A further summary row goes straight below the form's one.
    auto *more = new QComboBox(ui.summaryFrame);
    // Placing a combo at row 1 takes the count from 1 to 2. The frame is its parent, so it is
    // deleted along with the dialog.
    ui.summaryGridLayout->addWidget(more, 1, 0);
    QCOMPARE(ui.summaryGridLayout->rowCount(), 2);
}

void TestAggregationForm::ok_and_cancel()
{
    // A dialog per button, because exec() ends with the first click. The lambda holds references
    // to this pass's locals, which stay valid since exec() returns before the pass ends.
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_AggregationForm ui;
        ui.setupUi(&d);
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        // The codes are cast to int because QCOMPARE wants both sides to have the same type, and
        // exec() returns an int.
        QCOMPARE(d.exec(), button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

void TestAggregationForm::retranslate_changes_nothing()
{
    QDialog d;
    Ui_AggregationForm ui;
    ui.setupUi(&d);
    d.setWindowTitle(QStringLiteral("changed"));
    // Puts another item at index 0, the place where a retranslate that set item texts by index
    // would write "Sum" again.
    ui.summaryMethod1ComboBox->clear();
    ui.summaryMethod1ComboBox->addItem(QStringLiteral("Mean"));
    ui.retranslateUi(&d);
    QCOMPARE(d.windowTitle(), QStringLiteral("changed"));
    QCOMPARE(ui.summaryMethod1ComboBox->itemText(0), QStringLiteral("Mean"));
    // Texts the test didn't touch must survive too, so the call may not blank them either.
    QCOMPARE(ui.groupByHeaderLabel->text(), QStringLiteral("Group by:"));
    QCOMPARE(ui.groupBy1ComboBox->itemText(0), QStringLiteral("Select"));
}

// Creates the application object and runs the slots; the include below supplies the moc code for a
// class declared in a .cpp file.
QTEST_MAIN(TestAggregationForm)
#include "tst_aggregation_form.moc"
