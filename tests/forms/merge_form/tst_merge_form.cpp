// The join dialog layout as generated from its Designer file.
#include "forms/merge_form/merge_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>

using velmora::test::focus_chain;
using velmora::test::has_policy;

namespace {

// The blanks at the line ends belong to the text: the first two newlines have a single blank
// between them, which a trimming editor would remove. dialog_and_column also checks the length, so
// a reworded tip needs a new count there.
const QString HELP_TIP = QStringLiteral(
    "You can join any data that you load from two very different sources. \n \nChanges to the right worksheet:\n"
    "When you join from cloud data sources, either the original data or the last saved location is used for the "
    "right worksheet to offer a consistent and scalable join operation.\n"
    "You can read more about this topic in the modern data pipelines help section.");

// The margins a layout reports for the sides it leaves unset: on a container widget, or nested.
QMargins unset_margins(bool on_widget)
{
    // The expected values are asked of sample layouts, since unset margins can depend on the
    // style. w is a child of window because styles may give top-level windows other margins than
    // inner widgets. The order of the statics matters: destruction runs backwards and takes
    // top_level and w away before their parents.
    static QWidget window;
    static QWidget w(&window);
    static QVBoxLayout top_level(&w);
    static QHBoxLayout *child = [] { auto *l = new QHBoxLayout; top_level.addLayout(l); return l; }();
    return on_widget ? top_level.contentsMargins() : child->contentsMargins();
}

} // namespace

// QTest pairs grid_cells with grid_cells_data by the _data suffix and runs it once for each row
// supplied. The other functions cover the dialog's main column, the advanced options and notes,
// the combos and focus order, and the result that exec returns. A new dialog is built for each
// run, so changes do not carry over.
class TestMergeForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void grid_cells_data();
    void grid_cells();
    void dialog_and_column();
    void advanced_and_notes();
    void combos_and_focus();
    void buttons();
};

// Values are streamed in the order of addColumn and must match its types. The row "right ws"
// reads: right_ws_combo, a QComboBox in grid row 2, column 4, centred both ways, preferred width,
// no current text.
void TestMergeForm::grid_cells_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("align");
    QTest::addColumn<int>("hpol");
    QTest::addColumn<QString>("text");
    // Flags and policies are stored as int to match the int columns. A plain 0 in the align column
    // means no alignment, in which case the combo takes the width of its cell.
    const int c = int(Qt::AlignHCenter | Qt::AlignVCenter), h = int(Qt::AlignHCenter);
    const int F = QSizePolicy::Fixed, P = QSizePolicy::Preferred, M = QSizePolicy::Minimum;
    QTest::newRow("left img") << "left_ws_img_label" << "QLabel" << 0 << 0 << c << F << "img";
    QTest::newRow("right col title") << "right_col_title_label" << "QLabel" << 4 << 4 << h << F << "Right column";
    QTest::newRow("style title") << "join_technique_label" << "QLabel" << 4 << 2 << h << F << "Join Style";
    QTest::newRow("left col") << "left_col_combo" << "QComboBox" << 5 << 0 << 0 << P << "";
    QTest::newRow("style") << "join_technique_combo" << "QComboBox" << 5 << 2 << 0 << P << "Left (Default)";
    QTest::newRow("right col") << "right_col_combo" << "QComboBox" << 5 << 4 << 0 << P << "";
    QTest::newRow("right ws") << "right_ws_combo" << "QComboBox" << 2 << 4 << c << P << "";
    QTest::newRow("right img") << "right_ws_img_label" << "QLabel" << 0 << 4 << c << M << "img";
    QTest::newRow("left col title") << "left_col_title_label" << "QLabel" << 4 << 0 << h << P << "Left column";
    QTest::newRow("left ws") << "left_ws_label" << "QLabel" << 2 << 0 << c << P << "Left Worksheet";
    QTest::newRow("style img") << "join_technique_img_label" << "QLabel" << 2 << 2 << c << F << "img";
}

void TestMergeForm::grid_cells()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(int, row);
    QFETCH(int, col);
    QFETCH(int, align);
    QFETCH(int, hpol);
    QFETCH(QString, text);
    QDialog d;
    Ui_join_dialog ui;
    ui.setupUi(&d);
    // Looked up by object name and not through ui, so the name itself is tested; a missing widget
    // ends the test before it is used.
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    // The exact class is compared, whereas a qobject_cast would accept subclasses too.
    QCOMPARE(w->metaObject()->className(), kind.toLatin1());
    QCOMPARE(w->parentWidget(), &d);
    // indexOf returns -1 for a widget outside the grid, and the four position variables below need
    // a valid index to be filled in.
    const int index = ui.gridLayout->indexOf(w);
    QVERIFY(index >= 0);
    int r, c, rs, cs;
    ui.gridLayout->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({row, col, 1, 1}));
    QCOMPARE(int(ui.gridLayout->itemAt(index)->alignment()), align);
    QVERIFY(has_policy(w, QSizePolicy::Policy(hpol), QSizePolicy::Fixed));
    if (auto *l = qobject_cast<QLabel *>(w)) {
        QCOMPARE(l->text(), text);
        // "img" marks the picture labels. Equal minimum and maximum hold them at 32x32 whatever
        // picture is put in.
        if (text == QLatin1String("img")) {
            QCOMPARE(l->minimumSize(), QSize(32, 32));
            QCOMPARE(l->maximumSize(), QSize(32, 32));
        }
    } else {
        QCOMPARE(qobject_cast<QComboBox *>(w)->currentText(), text);
    }
}

void TestMergeForm::dialog_and_column()
{
    QDialog d;
    Ui_join_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("join_dialog"));
    QCOMPARE(d.size(), QSize(350, 426));
    QCOMPARE(d.minimumSize(), QSize(350, 0));
    QVERIFY(has_policy(&d, QSizePolicy::Preferred, QSizePolicy::Minimum));
    QCOMPARE(d.windowTitle(), QStringLiteral("Join"));
    QCOMPARE(d.layout(), ui.verticalLayout_2);
    // The items below are addressed by index, so the count is settled first: a missing item would
    // make itemAt return null.
    QCOMPARE(ui.verticalLayout_2->count(), 7);
    QCOMPARE(ui.verticalLayout_2->itemAt(0)->layout(), ui.gridLayout);
    QSpacerItem *gap = ui.verticalLayout_2->itemAt(1)->spacerItem();
    QVERIFY(gap);
    QCOMPARE(gap->sizeHint(), QSize(12, 12));
    QCOMPARE(gap->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(ui.verticalLayout_2->itemAt(2)->widget(), ui.advanced_button);
    QCOMPARE(ui.verticalLayout_2->itemAt(3)->widget(), ui.advanced_options_widget);
    QCOMPARE(ui.verticalLayout_2->itemAt(4)->widget(), ui.notes_widget);
    // This spacer expands, taking up spare height so that the button row keeps to the bottom edge.
    QSpacerItem *stretch = ui.verticalLayout_2->itemAt(5)->spacerItem();
    QVERIFY(stretch);
    QCOMPARE(stretch->sizeHint(), QSize(1, 1));
    QCOMPARE(stretch->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.verticalLayout_2->itemAt(6)->layout(), ui.button_box_h_layout);
    QCOMPARE(ui.button_box_h_layout->itemAt(0)->widget(), ui.help_button);
    QCOMPARE(ui.button_box_h_layout->itemAt(1)->widget(), ui.buttonBox);
    // The form sets the top margin alone; the other three sides must equal those of an untouched
    // nested layout.
    const QMargins unset = unset_margins(false);
    QCOMPARE(ui.button_box_h_layout->contentsMargins(), QMargins(unset.left(), 5, unset.right(), unset.bottom()));
    QCOMPARE(ui.help_button->text(), QStringLiteral("?"));
    QCOMPARE(ui.help_button->toolTip(), HELP_TIP);
    QCOMPARE(ui.help_button->toolTip().size(), 355);
    QCOMPARE(ui.help_button->toolTip().split(u'\n').at(1), QStringLiteral(" "));
    // Columns 1 and 3 are the fixed 40-wide spacers; rows 1 and 3 the 5 and 7 high gaps.
    QSpacerItem *s = ui.gridLayout->itemAtPosition(5, 3)->spacerItem();
    QVERIFY(s && ui.gridLayout->itemAtPosition(5, 1)->spacerItem());
    QCOMPARE(s->sizeHint(), QSize(40, 5));
    QCOMPARE(ui.gridLayout->itemAtPosition(3, 2)->spacerItem()->sizeHint(), QSize(7, 7));
    QCOMPARE(ui.gridLayout->itemAtPosition(1, 2)->spacerItem()->sizeHint(), QSize(5, 5));
    QVERIFY(!ui.gridLayout->itemAtPosition(0, 2));
    QVERIFY(ui.left_ws_label->font().bold());
    // A title changed by the caller must survive retranslateUi, which shows that the call does not
    // write the form's own title again.
    d.setWindowTitle(QStringLiteral("Join mine"));
    ui.retranslateUi(&d);
    QCOMPARE(d.windowTitle(), QStringLiteral("Join mine"));
    QCOMPARE(ui.left_ws_label->text(), QStringLiteral("Left Worksheet"));
}

void TestMergeForm::advanced_and_notes()
{
    QDialog d;
    Ui_join_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(ui.advanced_button->styleSheet(), QStringLiteral("border: none;"));
    QCOMPARE(ui.advanced_button->text(), QStringLiteral("Advanced Options"));
    QVERIFY(ui.advanced_button->isCheckable());
    QCOMPARE(ui.advanced_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QCOMPARE(ui.advanced_button->arrowType(), Qt::RightArrow);
    QCOMPARE(ui.advanced_options_widget->layout(), ui.verticalLayout);
    const QMargins unset = unset_margins(true);
    // Left 25 indents the options under their button, and bottom 0 is explicit too; top and right
    // are left to the style.
    QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins(25, unset.top(), unset.right(), 0));
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.verticalLayout->itemAt(1)->widget(), ui.add_summary_check);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.suffix_label);
    QCOMPARE(ui.horizontalLayout->itemAt(1)->widget(), ui.suffix_edit);
    for (QWidget *w : {static_cast<QWidget *>(ui.suffix_label), static_cast<QWidget *>(ui.suffix_edit),
                       static_cast<QWidget *>(ui.add_summary_check)}) {
        QCOMPARE(w->parentWidget(), ui.advanced_options_widget);
        QVERIFY(has_policy(w, QSizePolicy::Preferred, QSizePolicy::Fixed));
    }
    QCOMPARE(ui.suffix_label->text(), QStringLiteral("Suffix for column name overlaps:"));
    QCOMPARE(ui.suffix_edit->text(), QStringLiteral("_right"));
    QCOMPARE(ui.add_summary_check->text(), QStringLiteral("Add summary column"));
    QVERIFY(!ui.add_summary_check->isChecked());
    QCOMPARE(ui.notes_widget->layout(), ui.notes_widget_v_layout);
    QCOMPARE(ui.notes_widget_v_layout->contentsMargins(), unset);
    QCOMPARE(ui.notes_label->parentWidget(), ui.notes_widget);
    QCOMPARE(ui.notes_label->text(), QStringLiteral("[notes]"));
    QVERIFY(ui.notes_label->wordWrap());
    // Nothing is wired to the toggle: a click only flips its check state.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    ui.advanced_button->click();
    QVERIFY(ui.advanced_button->isChecked());
    QCOMPARE(ui.advanced_button->arrowType(), Qt::RightArrow);
    // Visibility can be tested because the dialog is shown; a hidden window reports its children
    // as not visible. Showing and hiding the options, and turning the arrow, is left to the code
    // that uses the form.
    QVERIFY(ui.advanced_options_widget->isVisible() && ui.notes_widget->isVisible());
}

void TestMergeForm::combos_and_focus()
{
    QDialog d;
    Ui_join_dialog ui;
    ui.setupUi(&d);
    const QStringList styles = {"Left (Default)", "Right", "Inner (Intersection)", "Outer (Union)", "Cross (Cartesian)"};
    QCOMPARE(ui.join_technique_combo->count(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(ui.join_technique_combo->itemText(i), styles.at(i));
        QVERIFY(!ui.join_technique_combo->itemData(i).isValid());
    }
    QCOMPARE(ui.join_technique_combo->currentIndex(), 0);
    QCOMPARE(ui.join_technique_combo->layoutDirection(), Qt::LeftToRight);
    for (QComboBox *c : {ui.left_col_combo, ui.right_col_combo, ui.right_ws_combo}) {
        QCOMPARE(c->count(), 0);
        // -1 is Qt's index for no current item, and matches the empty text these combos have in
        // the grid table.
        QCOMPARE(c->currentIndex(), -1);
        QVERIFY(!c->isEditable());
    }
    QCOMPARE(focus_chain(&d).mid(0, 4),
             QStringList({"left_col_combo", "join_technique_combo", "right_col_combo", "right_ws_combo"}));
    const QStringList chain = focus_chain(&d);
    // indexOf gives -1 for a missing name. The comparison above has put right_ws_combo at 3, so a
    // missing suffix_edit fails here as well as a misplaced one.
    QVERIFY(chain.indexOf("suffix_edit") > chain.indexOf("right_ws_combo"));
    QVERIFY(chain.indexOf("add_summary_check") > chain.indexOf("suffix_edit"));
}

void TestMergeForm::buttons()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_join_dialog ui;
        ui.setupUi(&d);
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
        // Starts at a value that is neither Accepted (1) nor Rejected (0), so a signal that is not
        // emitted is noticed.
        int result_seen = -1;
        // Slots run in the order of connection. The form makes its connections in setupUi, so the
        // dialog's result is already set when these handlers read it.
        QObject::connect(ui.buttonBox, &QDialogButtonBox::accepted, &d, [&] { result_seen = d.result(); });
        QObject::connect(ui.buttonBox, &QDialogButtonBox::rejected, &d, [&] { result_seen = d.result(); });
        // exec() blocks until the dialog is closed, so the click is queued beforehand and happens
        // once the event loop is running.
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        const int expected = button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected);
        QCOMPARE(d.exec(), expected);
        QCOMPARE(result_seen, expected); // the form's connection ran first
    }
}

QTEST_MAIN(TestMergeForm)
#include "tst_merge_form.moc"
