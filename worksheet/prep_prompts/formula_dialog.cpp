// The formula builder: construction, the catalogue with its selection and search, the parameter
// rows with their type checks, the call text and its insertion, the tests on a row, OK, and the
// editor of user-defined functions.
#include "worksheet/prep_prompts/formula_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_highlighter.h"
#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/expr/expr_eval.h"
#include "core/data/expr/expr_parser.h"
#include "core/data/step.h"
#include "core/data/steps/date_parser.h"
#include "worksheet/prep_prompts/formula_eval_thread.h"

#include <QComboBox>
#include <QCompleter>
#include <QStringListModel>
#include <QValidator>
#include <QTextDocument>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextCursor>
#include <QTreeWidgetItem>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace velmora {

using namespace velmoracore;

namespace {

constexpr int RECORD_LIST_ROLE = Qt::UserRole;      // 0: arr_f, 1: arr_udf
constexpr int RECORD_INDEX_ROLE = Qt::UserRole + 1; // position in that list
// Shown as the category's label and compared again in _on_function_selection_changed, where it
// decides whether Edit and Delete appear. Both uses must keep the same text.
const QString CAT_UDF_LABEL = QStringLiteral("USER DEFINED (UDF)");

// A property that was never set reads as an empty string, which the callers take as "not given".
QString prop(const QObject *o, const char *name)
{
    return o->property(name).toString();
}

// An empty row and a row still at either prompt are the same thing here. Type checks, row growth
// and the call text all ask this function, so a prompt never passes for a value.
bool has_value(const QString &text)
{
    return !text.isEmpty() && text != FormulaDialog::SELECT_OR_TYPE && text != FormulaDialog::SELECT_OR_TYPE_OPTIONAL;
}

// The parameter a row belongs to: rows of the repeatable parameter share their catalogue name.
QString param_key(const QComboBox *c)
{
    // For a repeatable parameter "*x" the rows are named "x 1", "x 2" and so on, while each of
    // them carries "*x" as its dynamic name. Comparing keys therefore tells rows of one parameter
    // from rows of another.
    const QString dynamic = prop(c, "Dynamic_Param_Name");
    return dynamic.isEmpty() ? prop(c, "Param_Name") : dynamic;
}

// The same marker stands on both sides of the name. _on_add_function looks for it around the
// cursor to replace the placeholder, and _on_ok looks for it to warn about a missing parameter.
QString marked(const QString &name)
{
    return AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER + name + AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
}

} // namespace

// The text a new function starts from. Its name is in small letters, as _finish_register demands
// of any function it saves.
const QString FormulaDialog::UDF_TEMPLATE = QStringLiteral(
    "def udf_my_sine(some_number: float) -> float:\n"
    "    \"\"\"\n"
    "    (Optional) Describe what the UDF does here\n"
    "    :param some_number: The number to calculate Sine of\n"
    "    :return: Sine of given number\n"
    "    \"\"\"\n"
    "    import math\n"
    "\n"
    "    return math.sin(some_number)");

// Fills the result label until the first run or check writes its outcome there.
const QString FormulaDialog::UDF_TYPED_HINT = QStringLiteral(
    "Although you can code old school Python functions like: \n\ndef udf_my_function(i, j, k):\n\n"
    "We recommended you to define data types of parameters and the return value\n"
    "These are then used to hint the user for compatible types.\n\nSample:\n\n"
    "udf_xyz(i: int, j: float, k: bool) -> int:\n\n"
    "Supported types are:  int  float  str  bool  datetime\n\n"
    "For the rest of the types, you can leave data type empty (old school / dynamic)");

// Construction.

FormulaDialog::FormulaDialog(QWidget *parent, const DataFrame &df_) : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().formula_icon());
    change_font_size(ui.addFunctionGroupBox, {.weight = QFont::Medium});
    change_font_size(ui.paramErrorLabel, {.weight = QFont::Bold});
    change_font_size(ui.formulaTextEdit, {.increment_size = 3, .family = QStringLiteral("Courier New")});
    ui.functionsTreeWidget->setStyleSheet(QStringLiteral("QTreeWidget::item { padding: 2px 0; }"));
    df = df_;
    relevance = [](const QString &search, const QString &text) {
        // The shared score runs from 0 to 100; the search's thresholds are on a scale of 1.
        return TextUtil::fuzzy_search_multi_word(search, text) / 100.0;
    };

    // The catalogue and the highlighter that knows its names are made here, before the signals
    // below are connected, so filling them runs none of the handlers.
    ui.functionsTreeWidget->clear();
    _populate_function_tree();
    arr_column = df.columns();
    row_count = df.num_rows();

    connect(ui.functionsTreeWidget, &QTreeWidget::clicked, this, [this] { _on_function_selection_changed(); });
    connect(ui.addFunctionPushButton, &QPushButton::clicked, this, [this] { _on_add_function(); });
    connect(ui.testFunctionUsingRowLineEdit, &QLineEdit::textChanged, this, [this] { _on_test_function_row_no_edited(); });
    connect(ui.prevRowTestFuncToolButton, &QToolButton::clicked, this, [this] { _on_prev_row_for_test_func_clicked(); });
    connect(ui.nextRowTestFuncToolButton, &QToolButton::clicked, this, [this] { _on_next_row_for_test_func_clicked(); });
    new_column_name_edited_by_user = false;
    // textEdited is sent for the user's typing only. Names that _on_add_function proposes are set
    // from code and so do not count as the user's own.
    connect(ui.newColumnNameLineEdit, &QLineEdit::textEdited, this, [this] { _on_new_column_name_edited(); });
    connect(ui.testFormulaUsingRowLineEdit, &QLineEdit::textChanged, this, [this] { _on_test_formula_row_no_edited(); });
    connect(ui.prevRowTestFormulaToolButton, &QToolButton::clicked, this, [this] { _on_prev_row_for_test_formula_clicked(); });
    connect(ui.nextRowTestFormulaToolButton, &QToolButton::clicked, this, [this] { _on_next_row_for_test_formula_clicked(); });
    connect(ui.formulaTextEdit, &QPlainTextEdit::textChanged, this, [this] { _on_final_formula_text_changed(); });
    connect(ui.cancelPushButton, &QPushButton::clicked, this, [this] { _on_cancel(); });
    connect(ui.okPushButton, &QPushButton::clicked, this, [this] { _on_ok(); });

    // The chosen function's details and rows sit in a scroll area between the catalogue and
    // the final formula, there from the start with or without a function: however many rows a
    // function has, the dialog keeps its size and the catalogue, the final formula and the
    // column name keep their places (_fit_height).
    m_call_builder_area = new QScrollArea(this);
    m_call_builder_area->setObjectName(QStringLiteral("addFunctionScrollArea"));
    m_call_builder_area->setFrameShape(QFrame::NoFrame);
    m_call_builder_area->setWidgetResizable(true);
    m_call_builder_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_call_builder_area->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The position is read before the group box leaves the layout, so that the scroll area takes
    // exactly its place and the Add bar the one after it.
    const int builder_at = ui.verticalLayout_3->indexOf(ui.addFunctionGroupBox);
    ui.verticalLayout_3->removeWidget(ui.addFunctionGroupBox);
    m_call_builder_area->setWidget(ui.addFunctionGroupBox);
    ui.verticalLayout_3->insertWidget(builder_at, m_call_builder_area);
    ui.addFunctionGroupBox->hide();
    // The builder is as tall as its rows and wrapped details need at the area's width (a fixed
    // height from its plain hint cut the last rows and the Add button off on a low screen);
    // the room below them stays empty.
    QSizePolicy builder_policy = ui.addFunctionGroupBox->sizePolicy();
    builder_policy.setVerticalPolicy(QSizePolicy::Minimum);
    ui.addFunctionGroupBox->setSizePolicy(builder_policy);
    ui.verticalLayout_2->addStretch(1);
    // The Add button sits under the builder, in one place for every function: however many
    // rows scroll above it, it is whole and where the pointer left it.
    m_add_bar = new QWidget(this);
    m_add_bar->setObjectName(QStringLiteral("addFunctionBar"));
    auto *add_bar_layout = new QHBoxLayout(m_add_bar);
    add_bar_layout->setContentsMargins(0, 0, 0, 0);
    ui.addFunctionGridLayout->removeWidget(ui.addFunctionButtonFrame);
    add_bar_layout->addWidget(ui.addFunctionButtonFrame);
    ui.verticalLayout_3->insertWidget(builder_at + 1, m_add_bar);
    // Usable while a function's rows are shown.
    ui.addFunctionPushButton->setEnabled(false);
    // Watches for the builder being shown or hidden and switches the Add button with it. It is
    // installed after the hide above, which it therefore does not see; that is why the button is
    // disabled by hand first.
    ui.addFunctionGroupBox->installEventFilter(this);
    // On a low screen the catalogue gives way to the chosen function's details and rows: a few
    // rows of it stay, enough to scroll through.
    ui.functionsTreeWidget->setMinimumHeight(ui.functionsTreeWidget->fontMetrics().lineSpacing() * 4);
    // A click near the list's edge never scrolls it: a pointer that moves a pixel while the
    // button is down on a row cut by the edge scrolled a row and picked the next one. Keys
    // still bring the current row into view.
    ui.functionsTreeWidget->setAutoScrollMargin(0);
    // Two events matter on this label: a double-click opens the function's help, and a resize
    // means its wrapped text needs a new height.
    ui.functionDescriptionLabel->installEventFilter(this);
    h_pref_v_fixed_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The parameter rows are made per function; the form's sample row is only a placeholder.
    ui.param1Label->hide();
    // The form still owns the hidden sample widgets; the pointers are cleared because the rows in
    // use are the ones in arr_param_label, arr_param_combo and arr_param_test_label.
    ui.param1Label = nullptr;
    ui.param1ComboBox->hide();
    ui.param1ComboBox = nullptr;
    ui.paramTest1LineEdit->hide();
    ui.paramTest1LineEdit = nullptr;
    // The type warning keeps its place, shown or not, long or short: nothing under the pointer
    // moves as it comes and goes.
    ui.paramErrorLabel->setWordWrap(true);
    // Ignored across the width keeps a long warning from widening the dialog; the text wraps at
    // whatever width there is.
    QSizePolicy warning_policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    warning_policy.setRetainSizeWhenHidden(true);
    ui.paramErrorLabel->setSizePolicy(warning_policy);
    // Four lines and a little room: the warning built by _type_warning has three lines of its own,
    // which leaves one for wrapping.
    ui.paramErrorLabel->setFixedHeight(QFontMetrics(ui.paramErrorLabel->font()).lineSpacing() * 4 + 4);
    ui.paramErrorLabel->hide();
    ui.testFunctionDetailsFrame->hide();
    ui.testFunctionResultLabel->hide();

    // Room for one digit more than the row count has.
    const int row_box_width = QFontMetrics(ui.testFunctionUsingRowLineEdit->font())
                                  .horizontalAdvance(QString::number(row_count) + QLatin1Char('0'));
    ui.testFunctionUsingRowLineEdit->setMaximumWidth(row_box_width);
    // Row numbers are digits only, so a keystroke can never make a failing conversion.
    const QRegularExpression digits(QStringLiteral("\\d*"));
    // The pattern also accepts an empty field, so the user can clear it before typing another
    // number. _row_of then reports the empty field as a failure.
    ui.testFunctionUsingRowLineEdit->setValidator(new QRegularExpressionValidator(digits, ui.testFunctionUsingRowLineEdit));
    ui.testFormulaUsingRowLineEdit->setValidator(new QRegularExpressionValidator(digits, ui.testFormulaUsingRowLineEdit));
    // clicked is sent for the user's clicks and not when code sets the check mark, so the
    // handler's flip of the frame follows real clicks only.
    connect(ui.testFunctionCheckBox, &QCheckBox::clicked, this, [this] { _on_test_function_checkbox_clicked(); });
    ui.testFunctionResultLabel->setText(QString());
    ui.testFormulaFrame->hide();
    ui.testFormulaUsingRowLineEdit->setMaximumWidth(row_box_width);
    connect(ui.testFormulaCheckBox, &QCheckBox::clicked, this, [this] { _on_test_formula_checkbox_clicked(); });
    ui.testFormulaResultLabel->setText(QStringLiteral(" "));
    connect(ui.searchLineEdit, &QLineEdit::textChanged, this, [this] { _on_search_text_changed(); });

    udf_code_text_edit = new VMRCodeTextEdit(ui.codePlaceholderFrame, true);
    udf_code_text_edit->setObjectName(QStringLiteral("udf_code_text_edit"));
    code_box_layout = new QHBoxLayout(ui.codePlaceholderFrame);
    code_box_layout->setObjectName(QStringLiteral("code_box_layout"));
    code_box_layout->setContentsMargins(0, 0, 0, 0);
    code_box_layout->addWidget(udf_code_text_edit);
    ui.udfTestResultLabel->setText(UDF_TYPED_HINT);
    ui.udfGroupBox->hide();
    connect(ui.addUDFPushButton, &QPushButton::clicked, this, [this] { _on_add_udf(); });
    connect(ui.editUDFPushButton, &QPushButton::clicked, this, [this] { _on_edit_udf(); });
    connect(ui.deleteUDFPushButton, &QPushButton::clicked, this, [this] { _on_delete_udf(); });
    connect(ui.registerUDFPushButton, &QPushButton::clicked, this, [this] { _on_register_or_update_udf(); });
    connect(ui.ignoreUDFPushButton, &QPushButton::clicked, this, [this] { _on_ignore_udf(); });
    connect(ui.runUDFPushButton, &QPushButton::clicked, this, [this] { _on_run_udf(); });
    ui.editUDFPushButton->hide();
    ui.deleteUDFPushButton->hide();
    edit_udf_mode = false;

    // Starting a running single-shot timer begins its wait again. A burst of keystrokes therefore
    // leads to one test, run once the typing has paused.
    for (QTimer *t : {&m_function_test_timer, &m_formula_test_timer})
        t->setSingleShot(true);
    connect(&m_function_test_timer, &QTimer::timeout, this, [this] { _run_function_test(); });
    connect(&m_formula_test_timer, &QTimer::timeout, this, [this] { _run_formula_test(); });
    // Sized once, as the form asks and the screen allows: nothing the user does later resizes it.
    int open_height = height();
    // Leaves 40 pixels of the available height free: with 768 available the dialog opens at 728 at
    // most. The dialog's own minimum height wins over this limit.
    if (const QScreen *s = screen())
        open_height = std::min(open_height, s->availableGeometry().height() - 40);
    resize(width(), std::max(open_height, minimumHeight()));
}

FormulaDialog::~FormulaDialog()
{
    // Running tests end at their next check; their outcomes are no one's any more.
    for (const auto &t : {m_function_task, m_formula_task, m_udf_task})
        if (t)
            t->requestInterruption();
}

void FormulaDialog::_fit_height()
{
    // The catalogue and the call builder share the room between the search and the final
    // formula in one fixed proportion that follows the dialog's size only: choosing a function
    // with more or fewer rows, or none, moves no row of either under the pointer. The builder
    // scrolls what it cannot show. The dialog's own size is never changed here.
    if (!layout() || !m_call_builder_area || m_call_builder_area->isHidden())
        return;
    // Pending layout changes are applied first; without this the heights read below could still be
    // those from before a widget was shown or resized.
    layout()->activate();
    QTreeWidget *tree = ui.functionsTreeWidget;
    // The sum is what both have now. Moving the border between them leaves it the same, so calling
    // this again at the same dialog size gives the same result.
    const int shared = tree->height() + m_call_builder_area->height();
    // The share is capped so that the catalogue keeps its minimum height: with 600 pixels shared
    // and a minimum of 80, the builder gets its percentage of 600 but no more than 520. The outer
    // bound keeps the height from going below zero when there is less room than the catalogue's
    // minimum.
    const int wanted = std::max(0, std::min(shared * CALL_BUILDER_SHARE_PERCENT / 100, shared - tree->minimumHeight()));
    // Set only when it differs, so a resize that changes nothing does not start another round of
    // layout.
    if (m_call_builder_area->minimumHeight() != wanted || m_call_builder_area->maximumHeight() != wanted)
        m_call_builder_area->setFixedHeight(wanted);
}

void FormulaDialog::resizeEvent(QResizeEvent *event)
{
    // The base class handles the new size first; the split is then worked out from it.
    VMRDialog::resizeEvent(event);
    _fit_height();
}

void FormulaDialog::_fit_description()
{
    QLabel *label = ui.functionDescriptionLabel;
    const QMargins m = label->contentsMargins();
    const int width = label->width() - m.left() - m.right();
    // Before its first layout the label may have no width to wrap at. Nothing is set then, and the
    // resize that gives it a width calls this again through eventFilter.
    if (width <= 0)
        return;
    // Measures the text wrapped at the label's width in a rectangle tall enough not to limit it,
    // then adds the margins that were taken off the width's counterpart in height.
    const int needed = label->fontMetrics()
                           .boundingRect(QRect(0, 0, width, 1 << 20), int(label->alignment()) | Qt::TextWordWrap, label->text())
                           .height() + m.top() + m.bottom();
    // Changing the minimum height can resize the label, which leads back here. The second call
    // finds the same height and stops.
    if (needed != label->minimumHeight())
        label->setMinimumHeight(needed);
}

namespace {
// Text that enters a row showing its prompt by any road the keys do not take (the context
// menu's Paste, the middle-click paste of the selection, a drop) is inserted into the prompt:
// only the inserted text is kept.
class PromptReplacingValidator : public QValidator {
public:
    PromptReplacingValidator(const QString &prompt, QObject *parent) : QValidator(parent), m_prompt(prompt) {}
    // Every path returns Acceptable, so this never refuses what is typed; it works by rewriting
    // the text and the cursor position it is handed.
    State validate(QString &input, int &pos) const override
    {
        // How much longer the text is than the prompt. A text no longer than the prompt cannot be
        // the prompt with something inserted, so the prompt itself and short values pass
        // unchanged.
        const qsizetype extra = input.size() - m_prompt.size();
        if (extra <= 0)
            return Acceptable;
        qsizetype head = 0;
        // The text is known to be longer than the prompt at this point, so the index is in range
        // for both strings here and in the loop from the end.
        while (head < m_prompt.size() && input[head] == m_prompt[head])
            ++head;
        qsizetype tail = 0;
        while (tail < m_prompt.size() && input[input.size() - 1 - tail] == m_prompt[m_prompt.size() - 1 - tail])
            ++tail;
        // The matching start and end together do not cover the prompt, so the text is a value of
        // its own that is merely longer than the prompt. It is kept as it stands.
        if (head + tail < m_prompt.size())
            return Acceptable;
        input = input.mid(head, extra);
        pos = int(input.size());
        return Acceptable;
    }

private:
    QString m_prompt;
};
} // namespace

bool FormulaDialog::eventFilter(QObject *watched, QEvent *event)
{
    // The "to parent" events follow the box's own show and hide, even while the dialog itself is
    // not on screen. The event is only observed and still goes on to the widget.
    if (watched == ui.addFunctionGroupBox &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        ui.addFunctionPushButton->setEnabled(event->type() == QEvent::ShowToParent);
    if (watched == ui.functionDescriptionLabel && event->type() == QEvent::MouseButtonDblClick) {
        _on_formula_help();
        return true;
    }
    // The grid gives its spanning row only the label's plain hint, which a long wrapped text
    // outgrows: the label asks for the height its text needs at its width, and the catalogue
    // above gives way.
    if (watched == ui.functionDescriptionLabel && event->type() == QEvent::Resize)
        _fit_description();
    // Typing, pasting or erasing in a row that shows its prompt replaces the prompt: the prompt
    // is never part of a value. A click gives the focus to the combo box (its line edit's focus
    // proxy), which hands the keys to the line edit past that edit's own filters, so both watch.
    if (event->type() == QEvent::KeyPress && watched->property("Param_Prompt_Edit").toBool()) {
        // The filter sits on both the combo box and its line edit, so the watched object may be
        // either; in both cases the text to look at is the line edit's.
        QLineEdit *edit = qobject_cast<QLineEdit *>(watched);
        if (auto *combo = qobject_cast<QComboBox *>(watched))
            edit = combo->lineEdit();
        if (edit) {
            const auto *key = static_cast<QKeyEvent *>(event);
            // Paste, or a key that gives a printable character without Ctrl or Meta held.
            // Shortcuts such as select all or copy thus leave the prompt in place.
            const bool inserts = key->matches(QKeySequence::Paste) ||
                                 (!key->text().isEmpty() && key->text().front().isPrint() &&
                                  !(key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)));
            const bool erases = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete;
            const QString text = edit->text();
            if ((inserts || erases) && (text == SELECT_OR_TYPE || text == SELECT_OR_TYPE_OPTIONAL)) {
                // After clearing, an inserting key is passed on and its character lands in the
                // empty row. The clear itself also fires the row's change handler, which sees an
                // empty text and so no value.
                edit->clear();
                // The prompt went as a whole; the key erases nothing more.
                if (erases)
                    return true;
            }
        }
    }
    return VMRDialog::eventFilter(watched, event);
}

// Catalogue.

void FormulaDialog::_populate_function_tree()
{
    // Runs before the tree is filled because the loops below read the lists it prepares. Saving
    // and deleting a user-defined function both come back through here to show their effect.
    dpc.populate_arr_udf_related();
    QTreeWidget *tree = ui.functionsTreeWidget;
    // Deletes all items, the categories among them, so the category pointers kept from an earlier
    // fill are invalid until they are assigned again below. Any selection is gone too.
    tree->clear();
    IconManager &i = icons();
    const auto category = [tree](const QString &label, const QIcon &icon) {
        auto *item = new QTreeWidgetItem(tree);
        item->setText(0, label);
        item->setIcon(0, icon);
        return item;
    };
    cat_math_tree_item = category(QStringLiteral("MATH"), i.formula_math_icon());
    cat_text_tree_item = category(QStringLiteral("TEXT"), i.formula_text_icon());
    cat_statistics_tree_item = category(QStringLiteral("STATISTICS"), i.formula_statistics_icon());
    cat_datetime_tree_item = category(QStringLiteral("DATE TIME"), i.formula_datetime_icon());
    cat_logic_tree_item = category(QStringLiteral("LOGIC"), i.formula_logic_icon());
    cat_udf_tree_item = category(CAT_UDF_LABEL, i.formula_udf_icon());

    QStringList names;
    // An item stores which list its record is in and at which position, not a pointer to it, since
    // the lists can be filled anew. _on_function_selection_changed checks the position against the
    // name before using it.
    const auto add = [&names](QTreeWidgetItem *parent, const VMRFunction &f, int list, int index) {
        auto *item = new QTreeWidgetItem(parent);
        item->setText(0, f.name.toUpper());
        // A copy, because replace changes the string it is called on and the record must keep its
        // line breaks for the details text.
        QString description = f.description;
        item->setText(1, description.replace(QLatin1Char('\n'), QStringLiteral("  ")));
        item->setData(0, RECORD_LIST_ROLE, list);
        item->setData(0, RECORD_INDEX_ROLE, index);
        names << f.name.toUpper();
    };
    // The keys are the category names the records carry, which need not be the labels shown:
    // DATETIME records go under "DATE TIME".
    const QHash<QString, QTreeWidgetItem *> builtin{{QStringLiteral("MATH"), cat_math_tree_item},
                                                    {QStringLiteral("TEXT"), cat_text_tree_item},
                                                    {QStringLiteral("STATISTICS"), cat_statistics_tree_item},
                                                    {QStringLiteral("DATETIME"), cat_datetime_tree_item},
                                                    {QStringLiteral("LOGIC"), cat_logic_tree_item}};
    for (int k = 0; k < dpc.arr_f.size(); ++k) {
        const VMRFunction &f = dpc.arr_f[k];
        // A category missing from the table gives a null parent. That is raised as an error, so a
        // function cannot silently drop out of the catalogue.
        QTreeWidgetItem *parent = builtin.value(f.category);
        if (!parent)
            throw ValueError(QStringLiteral("Unknown function category %1").arg(f.category));
        add(parent, f, 0, k);
    }
    for (int k = 0; k < dpc.arr_udf.size(); ++k) {
        const VMRFunction &f = dpc.arr_udf[k];
        // Deleted entries get no item but still count in k, so the positions stored for the
        // functions after them stay right.
        if (f.category == QLatin1String("DELETED"))
            continue;
        if (f.category != QLatin1String("UDF"))
            throw ValueError(QStringLiteral("Unknown function category %1").arg(f.category));
        add(cat_udf_tree_item, f, 1, k);
    }
    arr_function_name = names;
    // The highlighter is given the function names when it is made, so it is replaced whenever the
    // catalogue is. The old one goes first, which leaves a single highlighter on the formula's
    // document.
    delete highlighter;
    highlighter = new VMRHighlighter(ui.formulaTextEdit->document(), true, arr_function_name);
    tree->resizeColumnToContents(0);
}

// Hiding the box also disables the Add button, through eventFilter. The function last chosen is
// left as it is; callers that must forget it reset current_vmr_function themselves.
void FormulaDialog::_clear_call_builder()
{
    ui.editUDFPushButton->hide();
    ui.deleteUDFPushButton->hide();
    ui.addFunctionGroupBox->hide();
}

void FormulaDialog::_on_function_selection_changed()
{
    ui.paramErrorLabel->hide();
    const QList<QTreeWidgetItem *> selected = ui.functionsTreeWidget->selectedItems();
    // Only a function has a parent item. A category, or no selection at all, has nothing to build
    // a call from.
    if (selected.size() != 1 || !selected.first()->parent()) {
        _clear_call_builder();
        return;
    }
    const QTreeWidgetItem *item = selected.first();
    const bool udf_item_selected = item->parent()->text(0) == CAT_UDF_LABEL;
    // The row carries its record; a record that left the lists (or moved) is gone.
    const QList<VMRFunction> &list = item->data(0, RECORD_LIST_ROLE).toInt() == 1 ? dpc.arr_udf : dpc.arr_f;
    // A position alone could point at another function after the lists have changed, so the name
    // must agree too. The item shows it in capitals, hence the comparison in capitals.
    const int index = item->data(0, RECORD_INDEX_ROLE).toInt();
    const bool found = index >= 0 && index < list.size() && list[index].name.toUpper() == item->text(0);
    if (!found) {
        current_vmr_function.reset();
        _clear_call_builder();
        return;
    }
    ui.addFunctionGroupBox->show();
    // Set before the grid is filled, because the rows, the title and the details are all read from
    // it.
    current_vmr_function = list[index];
    _populate_add_function_grid();
    ui.editUDFPushButton->setVisible(udf_item_selected);
    ui.deleteUDFPushButton->setVisible(udf_item_selected);
    _fit_height();
}

QString FormulaDialog::_get_function_details(const VMRFunction &vmr_function)
{
    QString parameters_info;
    // Each entry is name, type and description, with marks in front of the name: "*" for
    // repeatable, then "!" for required. The entry "*!x", "Decimal", "Values" becomes "x[1..n]:
    // Values (Decimal)"; without the "!" the description is preceded by "(optional)". A part
    // missing from an entry reads as empty.
    for (const QStringList &p : vmr_function.arr_param) {
        QString param_name = p.value(0);
        if (param_name.startsWith(QLatin1Char('*'))) {
            param_name.remove(QLatin1Char('*'));
            param_name += QStringLiteral("[1..n]");
        }
        QString optional_param_text = QStringLiteral("(optional) ");
        if (param_name.startsWith(QLatin1Char('!'))) {
            param_name.remove(QLatin1Char('!'));
            optional_param_text.clear();
        }
        // All texts go in through one arg call, which fills the places in a single pass, so a
        // percent sign with a digit inside a description is not taken for another place.
        parameters_info += QStringLiteral("%1: %2%3 (%4)\n").arg(param_name, optional_param_text, p.value(2), p.value(1));
    }
    if (parameters_info.isEmpty())
        parameters_info = QStringLiteral("None");
    const QString return_type = vmr_function.return_type.isEmpty() ? QStringLiteral("None") : vmr_function.return_type;
    return QStringLiteral("%1  \nReturn Type: %2\n\nParameters:\n%3").arg(vmr_function.description, return_type, parameters_info);
}

void FormulaDialog::_on_formula_help()
{
    if (!current_vmr_function || current_vmr_function->help_url.isEmpty())
        return;
    QDesktopServices::openUrl(QUrl(current_vmr_function->help_url));
}

// Search.

std::pair<int, int> FormulaDialog::_find_closest_match_in_function_tree(const QString &search_text)
{
    // Names and descriptions are scored apart and each keeps its best place as category and child
    // index. A later function must score strictly higher to take over, so among equals the first
    // in the tree stays.
    double max_func_name_relevance = 0.0;
    std::pair<int, int> name_at{-1, -1};
    double max_desc_relevance = 0.0;
    std::pair<int, int> desc_at{-1, -1};
    QTreeWidget *tree = ui.functionsTreeWidget;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem *category = tree->topLevelItem(i);
        // Categories are folded as the search passes them, so that the caller can open just the
        // one with the match.
        category->setExpanded(false);
        for (int j = 0; j < category->childCount(); ++j) {
            const QTreeWidgetItem *f = category->child(j);
            const double func_name_relevance = relevance(search_text, f->text(0).toLower());
            const double desc_relevance = relevance(search_text, f->text(1).toLower());
            if (func_name_relevance > max_func_name_relevance) {
                max_func_name_relevance = func_name_relevance;
                name_at = {i, j};
                // A name that matches fully ends the search at once, whatever the descriptions
                // might have scored. The categories after it are then not folded.
                if (func_name_relevance > 0.99)
                    return name_at;
            }
            if (desc_relevance > max_desc_relevance) {
                max_desc_relevance = desc_relevance;
                desc_at = {i, j};
            }
        }
    }
    // Below 0.6 on both scores there is no match worth showing. Past this check the better of the
    // two scores belongs to a real item.
    if (max_func_name_relevance < 0.6 && max_desc_relevance < 0.6)
        return {-1, -1};
    // Names weigh a fifth more than descriptions. A name at 0.7 counts as 0.84 and beats a
    // description at 0.8, while a name at 0.6 counts as 0.72 and loses to it.
    return max_func_name_relevance * 1.2 > max_desc_relevance ? name_at : desc_at;
}

void FormulaDialog::_on_search_text_changed()
{
    const QString search_text = ui.searchLineEdit->text().toLower();
    // One or two letters match too much to be useful, so the tree and its selection are left as
    // they are until there are three.
    if (search_text.size() < 3)
        return;
    const auto [cat_id, func_id] = _find_closest_match_in_function_tree(search_text);
    QTreeWidget *tree = ui.functionsTreeWidget;
    tree->clearSelection();
    if (cat_id < 0 || func_id < 0)
        return;
    QTreeWidgetItem *category_item = tree->topLevelItem(cat_id);
    QTreeWidgetItem *function_item = category_item->child(func_id);
    category_item->setExpanded(true);
    function_item->setSelected(true);
    tree->setCurrentItem(function_item);
    tree->scrollToItem(function_item);
    // Called directly because the tree's handler is connected to clicks, and selecting an item
    // from code is no click.
    _on_function_selection_changed();
}

// Parameter rows.

void FormulaDialog::_populate_add_function_grid()
{
    QGridLayout *grid = ui.addFunctionGridLayout;
    try {
        // The three lists run in step, one entry per row, so one index reaches all widgets of a
        // row. They are emptied together after the loop, since an entry left behind would point to
        // a widget about to be deleted.
        for (int k = 0; k < arr_param_label.size(); ++k) {
            QWidget *row[] = {arr_param_label[k], arr_param_combo[k], arr_param_test_label[k]};
            for (QWidget *w : row) {
                w->hide();
                grid->removeWidget(w);
                // Deletion waits for the event loop, so the widgets are hidden and taken out of
                // the grid right away; otherwise the old rows would show among the new ones until
                // then.
                w->deleteLater();
            }
        }
    } catch (...) {
        logger().error(QStringLiteral("Could not clear dynamic combos"), true);
    }
    arr_param_label.clear();
    arr_param_label_size_policy.clear();
    arr_param_combo.clear();
    arr_param_test_label.clear();
    ui.testFunctionResultLabel->setText(QStringLiteral(" "));
    ui.testFormulaResultLabel->setText(QStringLiteral(" "));
    // Must be zero before the first row is made: row numbers, grid places and the "x 1" numbering
    // are all counted from it.
    fn_param_grid_total_dynamic_param_shown = 0;
    ui.addFunctionGroupBox->setTitle(current_vmr_function->name);
    ui.functionDescriptionLabel->setText(_get_function_details(*current_vmr_function));
    grid->addWidget(ui.functionDescriptionLabel, 0, 0, 1, -1);
    _fit_description();
    for (int i = 0; i < current_vmr_function->arr_param.size(); ++i) {
        // Keeps its last value after the loop. When a repeatable parameter grows,
        // _add_param_to_function_grid uses it again to add one more row for that parameter, which
        // is why the repeatable one has to be last in the list.
        fn_param_grid_last_processed_param_id = i;
        _add_param_to_function_grid();
    }
    _add_function_grid_bottom_widgets();
}

void FormulaDialog::_add_param_to_function_grid()
{
    const int last = fn_param_grid_last_processed_param_id;
    const int dyn = fn_param_grid_total_dynamic_param_shown;
    // Row 0 holds the description, and parameters start at grid row 2. With parameters a and "*b",
    // a goes to row 2 and "b 1" to row 3; the next call finds last = 1 and dyn = 1 and puts "b 2"
    // in row 4.
    const int current_row = 2 + last + dyn;
    const QStringList entry = current_vmr_function->arr_param.at(last);
    if (entry.size() < 3)
        throw ValueError(QStringLiteral("Parameter %1 of %2 has no type or description").arg(last).arg(current_vmr_function->name));
    QString name = entry[0];
    const QString description = entry[2];
    const QString data_type = entry[1];
    // The new row's index in the three lists, which the widgets are looked up by at the end. In
    // the same example a, "b 1" and "b 2" get 0, 1 and 2. It is taken before the counter goes up
    // below.
    const int row_id = last + dyn;
    const bool is_dynamic_param = name.startsWith(QLatin1Char('*'));
    if (is_dynamic_param) {
        // The star goes first so that a "!" behind it becomes the first character and is seen by
        // the check below: "*!x" turns into "!x 1" and then into the required "x 1".
        name = name.remove(QLatin1Char('*')) + QLatin1Char(' ') + QString::number(dyn + 1);
        ++fn_param_grid_total_dynamic_param_shown;
    }
    bool is_optional_param = true;
    if (name.startsWith(QLatin1Char('!'))) {
        name.remove(QLatin1Char('!'));
        is_optional_param = false;
    }
    const QString tip = description + QStringLiteral(" (") + data_type + QLatin1Char(')');

    auto *label = new QLabel(ui.addFunctionGroupBox);
    label->setObjectName(QStringLiteral("param_label_%1").arg(row_id));
    QSizePolicy label_policy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    label_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    label->setSizePolicy(label_policy);
    arr_param_label_size_policy << label_policy;
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    label->setText(name + QStringLiteral(" :"));
    label->setToolTip(tip);
    label->setToolTipDuration(5000);
    arr_param_label << label;

    auto *combo = new QComboBox(ui.addFunctionGroupBox);
    combo->setObjectName(QStringLiteral("param_combo_%1").arg(row_id));
    combo->setMaximumSize(700, 16777215);
    fix_dark_mode(combo);
    QSizePolicy combo_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo_policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(combo_policy);
    combo->setEditable(true);
    combo->setToolTip(tip);
    combo->setToolTipDuration(5000);
    // The prompt is item 0 of the box, and _build_function later reads that item to tell a
    // required row from an optional one. It has to stay first and unchanged.
    const QString prompt = is_optional_param ? SELECT_OR_TYPE_OPTIONAL : SELECT_OR_TYPE;
    combo->addItem(prompt);
    combo->addItems(arr_column);
    combo->setCurrentText(prompt);
    // The same name is set on the row's test label further down; _on_param_combo_changed finds the
    // label by it.
    combo->setProperty("Param_Name", name);
    combo->setProperty("Param_Prompt_Edit", true);
    combo->installEventFilter(this);
    if (QLineEdit *edit = combo->lineEdit()) {
        edit->setProperty("Param_Prompt_Edit", true);
        edit->installEventFilter(this);
        // The line edit owns the validator, so it goes away with the row.
        edit->setValidator(new PromptReplacingValidator(prompt, edit));
    }
    // Typing offers the matching columns in a list and writes none into the row: a typed value
    // stays as typed, and a column is taken only when the user picks it. The prompt is no match.
    auto *completer = new QCompleter(new QStringListModel(arr_column, combo), combo);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    combo->setCompleter(completer);
    // Connected once the prompt and the columns are in place, so making a row starts no type
    // check, no further row and no test.
    connect(combo, &QComboBox::currentTextChanged, this,
            [this, combo](const QString &text) { _on_param_combo_changed(combo, text); });
    arr_param_combo << combo;

    auto *test_label = new QLabel(ui.addFunctionGroupBox);
    test_label->setObjectName(QStringLiteral("param_test_label_%1").arg(row_id));
    h_pref_v_fixed_size_policy.setHeightForWidth(test_label->sizePolicy().hasHeightForWidth());
    test_label->setSizePolicy(h_pref_v_fixed_size_policy);
    test_label->setVisible(ui.testFunctionCheckBox->isChecked());
    test_label->setProperty("Param_Name", name);
    combo->setProperty("Param_Type", data_type);
    // Keeps the name with its marks, which is the same for all rows of the repeatable parameter.
    // For an ordinary parameter it is empty, and that is how the other methods tell the two apart.
    combo->setProperty("Dynamic_Param_Name", is_dynamic_param ? entry[0] : QString());
    arr_param_test_label << test_label;

    ui.addFunctionGridLayout->addWidget(arr_param_label[row_id], current_row, 0, 1, 1);
    ui.addFunctionGridLayout->addWidget(arr_param_combo[row_id], current_row, 1, 1, 1);
    ui.addFunctionGridLayout->addWidget(arr_param_test_label[row_id], current_row, 2, 1, 1);
}

void FormulaDialog::_add_function_grid_bottom_widgets()
{
    // Counted from the same two numbers as the rows, so the test buttons land below the last
    // parameter row. Called again after a row is added, it moves them down, since adding a widget
    // to the grid takes it out of its former cell.
    const int current_row = 3 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    ui.addFunctionGridLayout->addWidget(ui.testFunctionButtonsFrame, current_row, 2, 1, 1);
    ui.addFunctionGridLayout->addWidget(ui.testFunctionResultLabel, current_row + 1, 2, 1, 1);
}

void FormulaDialog::_on_param_combo_changed(QComboBox *param_combo_box, const QString &text_)
{
    const QString param_name = prop(param_combo_box, "Param_Name");
    const QString param_type = prop(param_combo_box, "Param_Type");
    const QString dynamic_param_name = prop(param_combo_box, "Dynamic_Param_Name");
    // The call from _on_test_function_row_no_edited passes no text and only wants the row's sample
    // refreshed; the box's current text is used then. After the user clears a row both are empty
    // and the row has no value.
    const QString text = text_.isEmpty() ? param_combo_box->currentText() : text_;
    QString val_to_use;
    if (has_value(text)) {
        QString type_err;
        const int col = arr_column.indexOf(text);
        // A text that equals a column's name is that column, and its sample comes from the test
        // row. Anything else is a typed value, shown as typed and judged by how it reads.
        if (col >= 0) {
            // A row outside the frame shows no sample; the function test names the failure.
            QString failure;
            if (const auto row = _row_of(ui.testFunctionUsingRowLineEdit, &failure))
                val_to_use = _get_val_formatted(df.column(col).scalar(*row).to_variant());
            type_err = _check_df_param_type(param_name, df.column(col), param_type);
        } else {
            val_to_use = text;
            type_err = _check_typed_param_type(param_name, text, param_type);
        }
        if (!type_err.isEmpty()) {
            ui.paramErrorLabel->setText(type_err);
            ui.paramErrorLabel->show();
        } else {
            ui.paramErrorLabel->hide();
        }
    }
    for (QLabel *l : std::as_const(arr_param_test_label))
        if (prop(l, "Param_Name") == param_name) {
            // The value may be a long text: the label shows a start that fits beside its row.
            l->setText(TextBounds::fitted(val_to_use, l->fontMetrics(), 40 * l->fontMetrics().averageCharWidth()));
            break;
        }
    if (!dynamic_param_name.isEmpty()) {
        // Index of the newest row of the repeatable parameter: with last = 1 and two such rows
        // shown it is 1 + 2 - 1 = 2. Once that row has a value another is added, so one open row
        // waits at the end. Clearing a row removes none.
        const int last = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown - 1;
        if (last >= 0 && last < arr_param_combo.size() && has_value(arr_param_combo[last]->currentText())) {
            _add_param_to_function_grid();
            _add_function_grid_bottom_widgets();
            _fit_height();
        } else {
            _add_function_grid_bottom_widgets();
        }
    }
    // Only starts the delay, so the several calls made while a row number is edited end in one
    // test.
    _test_function();
}

QString FormulaDialog::_type_warning(const QString &param_name, const QString &expected, const QString &provided)
{
    // A hint and no barrier: the call can still be added to the formula with the warning showing.
    return QStringLiteral("Potential parameter type error: \n Parameter [%1] expects [%2] data type(s) but was provided "
                          "[%3] \n Function might fail")
        .arg(param_name, expected, provided);
}

QString FormulaDialog::_check_df_param_type(const QString &param_name, const Column &column, const QString &expected_type)
{
    try {
        // Expected types are searched for as words inside the text, so a parameter may name
        // several types at once. "Any" accepts whatever the column holds.
        if (expected_type.contains(QLatin1String("Any")))
            return QString();
        const DType t = column.dtype();
        QString provided;
        if (dtype_is_integer(t)) {
            // Whole numbers fit where decimals are expected but not the other way round: a float
            // column for an "Integer" parameter gets the warning.
            if (expected_type.contains(QLatin1String("Integer")) || expected_type.contains(QLatin1String("Decimal")))
                return QString();
            provided = QStringLiteral("Integer (%1)").arg(column.dtype_name());
        } else if (dtype_is_float(t)) {
            if (expected_type.contains(QLatin1String("Decimal")))
                return QString();
            provided = QStringLiteral("Decimal (%1)").arg(column.dtype_name());
        } else if (t == DType::OBJECT) {
            if (expected_type.contains(QLatin1String("Text")))
                return QString();
            provided = QStringLiteral("Text");
        } else if (t == DType::BOOL) {
            if (expected_type.contains(QLatin1String("Boolean")))
                return QString();
            provided = QStringLiteral("Boolean");
        } else if (t == DType::DATETIME) {
            if (expected_type.contains(QLatin1String("DateTime")))
                return QString();
            provided = QStringLiteral("Date Time (%1)").arg(column.dtype_name());
        } else {
            // A column type outside those above raises no warning, since there is nothing to
            // compare it with.
            return QString();
        }
        return _type_warning(param_name, expected_type, provided);
    } catch (...) {
        // The check is only advice, so a failure in it is logged and the row goes on without a
        // warning.
        logger().error(QStringLiteral("Can't verify dataframe type"), true);
        return QString();
    }
}

QString FormulaDialog::_check_typed_param_type(const QString &param_name, const QString &typed_text,
                                               const QString &expected_type)
{
    try {
        if (typed_text.isEmpty() || expected_type.contains(QLatin1String("Any")))
            return QString();
        QString err_provided_param;
        const QString trimmed = typed_text.trimmed();
        bool is_float = false;
        // The typed text is tried as a number, then as true or false, then as a date, and is plain
        // text only when all of these fail.
        const double float_num = trimmed.toDouble(&is_float);
        if (is_float) {
            bool is_whole = false;
            const qlonglong whole = trimmed.toLongLong(&is_whole);
            // "3" reads as a whole number. "3.0" reads as a number but not as a whole one, so it
            // counts as a decimal.
            const bool is_integer = is_whole && double(whole) == float_num;
            if (is_integer) {
                // A number does not pass for "Text", unlike a typed boolean or date below:
                // _build_function writes digits bare, so the function would receive a number.
                if (expected_type.contains(QLatin1String("Integer")) || expected_type.contains(QLatin1String("Decimal")))
                    return QString();
                err_provided_param = QStringLiteral("Integer");
            } else {
                if (expected_type.contains(QLatin1String("Decimal")))
                    return QString();
                err_provided_param = QStringLiteral("Decimal");
            }
        } else if (typed_text.toLower() == QLatin1String("true") || typed_text.toLower() == QLatin1String("false")) {
            if (expected_type.contains(QLatin1String("Boolean")) || expected_type.contains(QLatin1String("Text")))
                return QString();
            err_provided_param = QStringLiteral("Boolean");
        } else if (dates::parse_datetime(typed_text.toStdString())) {
            if (expected_type.contains(QLatin1String("DateTime")) || expected_type.contains(QLatin1String("Text")))
                return QString();
            err_provided_param = QStringLiteral("Date Time");
        } else {
            if (expected_type.contains(QLatin1String("Text")))
                return QString();
            err_provided_param = QStringLiteral("Text");
        }
        return _type_warning(param_name, expected_type, err_provided_param);
    } catch (...) {
        logger().error(QStringLiteral("Can't verify entered value type"), true);
        return QString();
    }
}

// The call text and its insertion.

bool FormulaDialog::_reads_as_expression(const QString &typed, const QString &param_type)
{
    // A date is a text the functions read as a date, never arithmetic over its digits.
    if (dates::parse_datetime(typed.trimmed().toStdString()))
        return false;
    try {
        // A text that does not parse raises ExprError, and the caller then quotes it as a plain
        // text.
        const expr::NodePtr root = expr::parse(typed);
        // What computes from the row (a column, a call) stays as typed; so does arithmetic over
        // plain numbers where no text is taken. A parameter that takes texts quotes the rest.
        bool computes = !expr::referenced_columns(*root).isEmpty();
        // Walks the parsed tree with a list of nodes still to visit and stops at the first
        // function or method call. When a column has already been found the walk is skipped.
        std::vector<const expr::Node *> open{root.get()};
        while (!computes && !open.empty()) {
            const expr::Node *n = open.back();
            open.pop_back();
            computes = n->kind == expr::NodeKind::Call || n->kind == expr::NodeKind::Method;
            for (const auto &a : n->args)
                open.push_back(a.get());
        }
        // "col[A] * 2" stays an expression for any parameter. "2 * 3" stays one for a "Decimal"
        // parameter but becomes a quoted text where "Text" or "Any" is accepted.
        return computes || (!param_type.contains(QLatin1String("Text")) && !param_type.contains(QLatin1String("Any")));
    } catch (const expr::ExprError &) {
        return false;
    }
}

FormulaDialog::BuiltCall FormulaDialog::_build_function() const
{
    BuiltCall out;
    if (!current_vmr_function)
        return out;
    // The start of the proposed column name; each value used is added to it below. The prefix is
    // dropped from the name only, the call itself keeps it.
    out.potential_formula_name = QString(current_vmr_function->name).remove(QStringLiteral("UDF_"));
    out.all_required_params_entered = true;
    QString params;
    for (int k = 0; k < arr_param_combo.size(); ++k) {
        const QComboBox *combo = arr_param_combo[k];
        const QString combo_val = combo->currentText();
        const bool required = combo->itemText(0) == SELECT_OR_TYPE;
        bool param_missing = false;
        if (!has_value(combo_val)) {
            // Rows of the repeatable parameter after its first close up.
            const bool dynamic = !prop(combo, "Dynamic_Param_Name").isEmpty();
            // Empty rows of the repeatable parameter after its first are skipped with no trace, so
            // values in rows 1 and 3 become neighbours in the call.
            if (dynamic && k > 0 && param_key(arr_param_combo[k - 1]) == param_key(combo))
                continue;
            if (required) {
                // A required row at its prompt or cleared by the user.
                param_missing = true;
                out.all_required_params_entered = false;
            } else {
                // An optional row is left out only when no later parameter has a value, so no
                // later value moves into its place; rows of the repeatable parameter close up.
                bool later_value = false;
                for (int j = k + 1; j < arr_param_combo.size() && !later_value; ++j)
                    later_value = param_key(arr_param_combo[j]) != param_key(combo) &&
                                  has_value(arr_param_combo[j]->currentText());
                if (!later_value)
                    continue;
                // Takes the optional parameter's place with a marked name. For F with a, an
                // optional b and c, where b is empty and c is 3, the call holds a, the marked b
                // and 3; without the mark, 3 would be passed as b.
                param_missing = true;
            }
        }
        if (!params.isEmpty())
            params += QStringLiteral(", ");
        if (param_missing) {
            params += marked(prop(combo, "Param_Name"));
            continue;
        }
        QString name_part = combo_val;
        // Characters that would clutter a column name are dropped, so a value 1.5 adds "_15" to
        // the proposal.
        for (const QChar c : {u' ', u'.', u'"', u'\'', u':'})
            name_part.remove(c);
        out.potential_formula_name += QLatin1Char('_') + name_part;

        // A working copy for the number test only: leading minus signs and the first dot are taken
        // off and the rest must be digits. "-1.5" leaves "15" and is a number; "1.2.3" leaves
        // "12.3" and is not; a lone "-" leaves nothing and is not. The text written into the call
        // is the untouched combo_val.
        QString str_combo_val = combo_val;
        while (str_combo_val.startsWith(QLatin1Char('-')))
            str_combo_val.remove(0, 1);
        if (const int dot = str_combo_val.indexOf(QLatin1Char('.')); dot >= 0)
            str_combo_val.remove(dot, 1);
        const bool digits_only = !str_combo_val.isEmpty() &&
                                 std::all_of(str_combo_val.cbegin(), str_combo_val.cend(), [](QChar c) { return c.isDigit(); });
        // Columns come first, so a column named 2020 is written as a column reference and not as
        // the number.
        if (arr_column.contains(combo_val))
            params += expr::col_ref(combo_val);
        else if (digits_only)
            params += combo_val;
        else if (str_combo_val.toLower() == QLatin1String("true"))
            params += QStringLiteral("True");
        else if (str_combo_val.toLower() == QLatin1String("false"))
            params += QStringLiteral("False");
        else if (str_combo_val.startsWith(QLatin1Char('\'')) || str_combo_val.startsWith(QLatin1Char('"')))
            params += combo_val;
        else if (_reads_as_expression(combo_val, prop(combo, "Param_Type")))
            params += combo_val;
        else
            params += expr::quote_text_literal(combo_val);
    }
    out.function_code = current_vmr_function->name + QLatin1Char('(') + params + QLatin1Char(')');
    return out;
}

void FormulaDialog::_on_add_function()
{
    BuiltCall call = _build_function();
    // No function has been chosen, so there is nothing to add. A call with missing parameters is
    // not stopped here: it carries its marked names into the formula.
    if (call.function_code.isEmpty())
        return;
    const QString current_formula = TextBounds::text_of(ui.formulaTextEdit);
    QString proposed = call.potential_formula_name;
    if (current_formula.isEmpty()) {
        TextBounds::set_box_text(ui.formulaTextEdit, call.function_code);
    } else {
        // The new call's name is appended to the name already shown, so a second call turns
        // "ABS_A" into "ABS_A_ROUND_B".
        proposed = ui.newColumnNameLineEdit->text() + QLatin1Char('_') + call.potential_formula_name;
        // Places of the formula, not of the box's blocks.
        const QTextCursor cursor = ui.formulaTextEdit->textCursor();
        const int selection_start = int(ui.formulaTextEdit->value_position(cursor.selectionStart()));
        const int selection_end = int(ui.formulaTextEdit->value_position(cursor.selectionEnd()));
        const QString &marker = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
        const QString appended = current_formula + QStringLiteral(" + \n") + call.function_code;
        QString text;
        // A formula still coming into the box has no place under its cursor: the call goes last.
        if (selection_start == current_formula.size() || ui.formulaTextEdit->loading()) {
            text = appended;
        } else if (selection_start != selection_end) {
            // Selected text gives way to the call, which lets the user swap one part of the
            // formula for a function.
            text = QString(current_formula).replace(selection_start, selection_end - selection_start, call.function_code);
        } else {
            // The search for the marker to the left starts one marker's length before the cursor,
            // so the marker found ends at or before it. With a two-character marker in "F(##x##)"
            // and the cursor at 4, it starts at 2 and finds the one at 2; the right-hand one is at
            // 5, and the five characters from 2 on are replaced.
            const int before = selection_start - int(marker.size());
            const int missing_param_start = before >= 0 ? int(current_formula.lastIndexOf(marker, before)) : -1;
            const int missing_param_end = int(current_formula.indexOf(marker, selection_start));
            if (missing_param_start > 0 && missing_param_end > 0)
                text = QString(current_formula)
                           .replace(missing_param_start, missing_param_end + marker.size() - missing_param_start,
                                    call.function_code);
            else
                text = appended;
        }
        // Changing the box's text also starts the formula test, if that is switched on.
        TextBounds::set_box_text(ui.formulaTextEdit, text);
    }
    // A name the user typed is left alone. Otherwise the proposal is cut to the allowed length
    // before it is shown, as names grow with each call added.
    if (!new_column_name_edited_by_user)
        ui.newColumnNameLineEdit->setText(proposed.left(TextBounds::fitting(proposed, AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME,
                                                                            AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME)));
    // Hides the builder and with it disables the Add button, so a second press cannot insert the
    // same call twice. Choosing a function brings both back.
    ui.addFunctionGroupBox->hide();
    ui.searchLineEdit->setFocus();
}

// Tests on a row.

QString FormulaDialog::_get_val_formatted(const QVariant &value) const
{
    // Missing values show as nothing, and so does a NaN in the decimal case below.
    if (!value.isValid() || value.isNull())
        return QString();
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        return std::isnan(d) ? QString() : vmr_number_format_util.format_float(d);
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return vmr_number_format_util.format_int(value.toLongLong());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::QDateTime: {
        const QDateTime t = value.toDateTime();
        // Milliseconds are written only when there are some, so whole seconds stay short.
        return t.toString(t.time().msec() ? QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    default:
        return value.toString();
    }
}

std::optional<int> FormulaDialog::_row_of(const QLineEdit *field, QString *failure) const
{
    bool ok = false;
    const qlonglong row = field->text().trimmed().toLongLong(&ok);
    // Rows count from 0, so with 10 rows the valid entries are 0 to 9. An empty field does not
    // convert and ends in the failure text as well; that text is set only when no row is returned.
    if (ok && row >= 0 && row < row_count)
        return int(row);
    *failure = row_count == 0 ? QStringLiteral("IndexError: The data has no rows to test on")
                              : QStringLiteral("IndexError: Enter a row number from 0 to %1").arg(row_count - 1);
    return std::nullopt;
}

void FormulaDialog::_start_task(QPointer<FormulaEvalThread> &slot, FormulaEvalThread *task,
                                std::function<void(FormulaEvalThread *)> on_done)
{
    // Asks the run before this one to stop but does not wait for it. It may still finish, and the
    // comparison in the callback then drops its outcome.
    if (slot)
        slot->requestInterruption();
    slot = task;
    task->time_limit_s = udf_time_limit_s;
    // The callback needs the slot as it is when the task ends, not as it is now, so it keeps the
    // slot's address. The slot passed in must therefore be a member and not a local variable.
    QPointer<FormulaEvalThread> *slot_ptr = &slot;
    thread_manager.start_thread(task, [slot_ptr, on_done](VMRThread *t) {
        auto *done = static_cast<FormulaEvalThread *>(t);
        // Comes before the check for the newest run, so runs that were replaced are freed too.
        // Deletion is deferred, which keeps the task readable for on_done below.
        done->deleteLater();
        // Only the newest run of the slot is shown.
        if (slot_ptr->data() != done)
            return;
        *slot_ptr = nullptr;
        on_done(done);
    });
}

void FormulaDialog::_test_function()
{
    if (!ui.testFunctionCheckBox->isChecked())
        return;
    m_function_test_timer.start(live_test_delay_msec);
}

void FormulaDialog::_run_function_test()
{
    // Asked again because the box may have been unticked while the delay was running.
    if (!ui.testFunctionCheckBox->isChecked())
        return;
    // Stands in for the call in the error text when building the call itself fails.
    QString under_test = QStringLiteral("NO_FUNC");
    QLabel *label = ui.testFunctionResultLabel;
    try {
        under_test = _build_function().function_code;
        if (under_test.isEmpty()) {
            if (m_function_task)
                m_function_task->requestInterruption();
            // With the slot empty, an outcome that still arrives belongs to no one and cannot
            // overwrite the label.
            m_function_task = nullptr;
            label->setText(QString());
            return;
        }
        // The label shows the call with its value; it may name a long column or hold a long
        // text, so it shows a start of it.
        const QString shown_test = TextBounds::shown(under_test, UNDER_TEST_CLUSTERS);
        QString failure;
        const auto row = _row_of(ui.testFunctionUsingRowLineEdit, &failure);
        if (!row) {
            if (m_function_task)
                m_function_task->requestInterruption();
            m_function_task = nullptr;
            label->setText(TextBounds::shown(shown_test + QStringLiteral(" =\n ") + failure));
            return;
        }
        if (DataPrepC::UDF_FORMULA_REGEX().match(under_test).hasMatch())
            _add_used_udf_to_list(under_test);
        // The task carries the text, the data, the row and the code of the functions used, all set
        // before it starts, so it reads nothing from the dialog's fields while it runs.
        auto *task = new FormulaEvalThread(this, FormulaEvalThread::Kind::EVAL);
        task->text = under_test;
        task->df = df;
        task->row = *row;
        task->udf_code_list = arr_used_udf;
        // The shown call is captured with the task, so the result stands beside the call it was
        // computed from even if the rows have been edited since.
        _start_task(m_function_task, task, [this, label, shown_test](FormulaEvalThread *t) {
            label->setText(TextBounds::shown(t->failed ? shown_test + QStringLiteral(" =\n ") + t->error_text
                                                       : shown_test + QStringLiteral(" = ") + _get_val_formatted(t->value)));
            _fit_height();
        });
    } catch (...) {
        label->setText(TextBounds::shown(TextBounds::shown(under_test, UNDER_TEST_CLUSTERS) + QStringLiteral(" =\n ") +
                                         FormulaEvalThread::error_text_of(std::current_exception())));
    }
}

void FormulaDialog::_on_test_function_checkbox_clicked()
{
    // The frame's own flag: the dialog may not be on screen yet.
    const bool was_visible = !ui.testFunctionDetailsFrame->isHidden();
    // The state is flipped from what the frame shows, and the result label and the rows' sample
    // labels follow it. Rows made later take theirs from the check box.
    ui.testFunctionDetailsFrame->setVisible(!was_visible);
    ui.testFunctionResultLabel->setVisible(!was_visible);
    for (QLabel *l : std::as_const(arr_param_test_label))
        l->setVisible(!was_visible);
    if (!was_visible) {
        ui.testFunctionCheckBox->setText(QStringLiteral("Test using row #"));
        _fit_height();
        _test_function();
    } else {
        ui.testFunctionCheckBox->setText(QStringLiteral("Test"));
    }
}

void FormulaDialog::_on_test_function_row_no_edited()
{
    // Refreshes each row's sample and type check for the new row number. Counted by index, since
    // the handler called may append to this very list.
    for (int k = 0; k < arr_param_combo.size(); ++k)
        _on_param_combo_changed(arr_param_combo[k]);
    _test_function();
}

void FormulaDialog::_step_row(QLineEdit *field, qint64 row_count, int delta)
{
    bool ok = false;
    const qlonglong row = field->text().trimmed().toLongLong(&ok);
    if (!ok)
        return;
    // Stepping never leaves the frame, even from a typed row outside it.
    const qlonglong next = std::min<qlonglong>(row + delta, row_count - 1);
    if (next < 0 || next == row || (delta > 0 && next < row))
        return;
    // Setting the text fires the field's change handler, which starts the test for the new row.
    field->setText(QString::number(next));
}

void FormulaDialog::_on_prev_row_for_test_func_clicked()
{
    _step_row(ui.testFunctionUsingRowLineEdit, row_count, -1);
}

void FormulaDialog::_on_next_row_for_test_func_clicked()
{
    _step_row(ui.testFunctionUsingRowLineEdit, row_count, 1);
}

QString FormulaDialog::get_formula_text() const
{
    QString text = TextBounds::text_of(ui.formulaTextEdit).trimmed();
    // Line breaks are removed with nothing in their place, so they must not be the only thing
    // between two words. The " + " and line break that _on_add_function inserts keeps its space.
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    return text;
}

void FormulaDialog::_test_formula()
{
    if (!ui.testFormulaCheckBox->isChecked())
        return;
    m_formula_test_timer.start(live_test_delay_msec);
}

void FormulaDialog::_run_formula_test()
{
    if (!ui.testFormulaCheckBox->isChecked())
        return;
    QLabel *label = ui.testFormulaResultLabel;
    const QString formula = get_formula_text();
    // Used where there is nothing to compute: the running test is asked to stop and its slot
    // emptied, so its late result cannot replace the text set here.
    const auto drop_running = [this] {
        if (m_formula_task)
            m_formula_task->requestInterruption();
        m_formula_task = nullptr;
    };
    // An empty formula is no error, so it clears the label and is checked before the row number
    // gets a chance to complain.
    if (formula.isEmpty()) {
        drop_running();
        label->setText(QStringLiteral(" "));
        return;
    }
    QString failure;
    const auto row = _row_of(ui.testFormulaUsingRowLineEdit, &failure);
    if (!row) {
        drop_running();
        label->setText(failure);
        return;
    }
    try {
        if (DataPrepC::UDF_FORMULA_REGEX().match(formula).hasMatch())
            _add_used_udf_to_list(formula);
        auto *task = new FormulaEvalThread(this, FormulaEvalThread::Kind::EVAL);
        // The formula as it is evaluated on OK, without line breaks, so the test and the final
        // check work on the same text.
        task->text = formula;
        task->df = df;
        task->row = *row;
        task->udf_code_list = arr_used_udf;
        _start_task(m_formula_task, task, [this, label](FormulaEvalThread *t) {
            label->setText(TextBounds::shown(t->failed ? t->error_text : QStringLiteral(" = ") + _get_val_formatted(t->value)));
            _fit_height();
        });
    } catch (...) {
        label->setText(TextBounds::shown(FormulaEvalThread::error_text_of(std::current_exception())));
    }
}

void FormulaDialog::_on_test_formula_checkbox_clicked()
{
    const bool was_visible = !ui.testFormulaFrame->isHidden();
    ui.testFormulaFrame->setVisible(!was_visible);
    // The old result is cleared on either switch, so reopening the frame does not show the value
    // of an earlier formula.
    ui.testFormulaResultLabel->setText(QStringLiteral(" "));
    if (!was_visible) {
        ui.testFormulaCheckBox->setText(QStringLiteral("Test using row #"));
        _test_formula();
    } else {
        ui.testFormulaCheckBox->setText(QStringLiteral("Test"));
    }
}

void FormulaDialog::_on_test_formula_row_no_edited()
{
    _test_formula();
}

void FormulaDialog::_on_prev_row_for_test_formula_clicked()
{
    _step_row(ui.testFormulaUsingRowLineEdit, row_count, -1);
}

void FormulaDialog::_on_next_row_for_test_formula_clicked()
{
    _step_row(ui.testFormulaUsingRowLineEdit, row_count, 1);
}

void FormulaDialog::_on_final_formula_text_changed()
{
    // Runs for typing and for text set from code alike, so a call added by the button is tested as
    // well.
    _test_formula();
}

void FormulaDialog::_on_new_column_name_edited()
{
    new_column_name_edited_by_user = true;
}

void FormulaDialog::_add_used_udf_to_list(const QString &formula_text)
{
    // The list holds the functions of the formula last scanned, not of all formulas tried before
    // it.
    arr_used_udf.clear();
    for (auto it = DataPrepC::UDF_FORMULA_REGEX().globalMatch(formula_text); it.hasNext();) {
        // The match may include the opening bracket, which is taken off, and the name is put in
        // small letters as functions are saved: "UDF_MY_SINE(" is looked up as "udf_my_sine". A
        // name with no stored code is left out.
        const QString name = it.next().captured(0).remove(QLatin1Char('(')).toLower();
        const QString code = DataPrepC::get_udf_code(name);
        if (!code.isEmpty())
            arr_used_udf << code;
    }
}

void FormulaDialog::_on_cancel()
{
    reject();
}

void FormulaDialog::_on_ok()
{
    // Blanks and line breaks alone are no formula.
    if (TextBounds::text_of(ui.formulaTextEdit).trimmed().isEmpty()) {
        // Emptied first, so that _on_add_function sees an empty box and puts the call in alone
        // instead of appending it to the blanks with a plus sign.
        TextBounds::set_box_text(ui.formulaTextEdit, QString());
        // Pressing OK with only a function filled in works as if Add had been pressed first. It
        // also proposes a column name, so the name is checked after this.
        _on_add_function();
        if (TextBounds::text_of(ui.formulaTextEdit).trimmed().isEmpty()) {
            alerts->error(QStringLiteral("There is no formula to add.\nPlease add functions to build the formula ortype "
                                         "one inside the final formula text box."),
                          {.user_error = true});
            return;
        }
    }
    // Read again from the box, since the call may have been added just above.
    const QString formula = TextBounds::text_of(ui.formulaTextEdit);
    if (ui.newColumnNameLineEdit->text().isEmpty()) {
        alerts->error(QStringLiteral("Please enter a new column name for the formula."), {.user_error = true});
        return;
    }
    const auto yes_no = QMessageBox::Yes | QMessageBox::No;
    // A formula with a marked parameter can still be accepted, but only after the user agrees;
    // such a formula also skips the trial run below, which it would be likely to fail.
    if (formula.contains(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER) &&
        alerts->question(
            QStringLiteral("Looks like a required parameter is missing.Your formula will probably fail.\n\nYou can do one of "
                           "the following to replace the missing parameter(s) shown between %1\n\n1) Manually type a fixed "
                           "value\n2) Replace with a column, col[column name]\n3) Click on the missing parameter name and "
                           "then click to add another function which will automatically replace\n\nWould you like to try "
                           "running the formula as-is anyways?")
                .arg(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER),
            {.title = QStringLiteral("Required parameter is missing"), .buttons = yes_no,
             .default_button = QMessageBox::Yes}) != QMessageBox::Yes)
        return;
    const QString name = ui.newColumnNameLineEdit->text();
    if (df.has_column(name) &&
        alerts->question(QStringLiteral("%1 column already exists. Overwrite with formula result?").arg(name),
                         {.title = QStringLiteral("Overwrite column"), .buttons = yes_no,
                          .default_button = QMessageBox::Yes}) != QMessageBox::Yes)
        return;
    // Calls in any letter case, as the store looks names up.
    const bool calls_udf = DataPrepC::UDF_FORMULA_REGEX().match(formula).hasMatch();
    // A formula the engine refuses (its form, its functions' types) is refused here with the
    // engine's reason, and the builder stays open with what was typed. It is tried on the first
    // rows only (a text column's type shows in its values), and never with the user's code.
    if (!calls_udf && !formula.contains(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER)) {
        try {
            // The result is thrown away; only whether it raises a ValueError matters. The text is
            // the one without line breaks, from the same method the tests use.
            expr::evaluate_formula(df.head(FORMULA_CHECK_ROWS), get_formula_text());
        } catch (const ValueError &e) {
            alerts->error(QStringLiteral("The formula cannot run: %1").arg(e.message()), {.user_error = true});
            return;
        }
    }
    // Tests may have filled the list for another text, so it is built again for the formula that
    // is accepted.
    if (calls_udf)
        _add_used_udf_to_list(formula);
    accept();
}

// The editor of user-defined functions.

void FormulaDialog::_toggle_udf_editing_mode(bool udf_components_visible)
{
    // The code editor and the formula builder take turns in the dialog: one flag shows the one and
    // hides the other, OK included, so a formula is not confirmed by its button while code is
    // being edited.
    const bool v = udf_components_visible;
    ui.udfGroupBox->setVisible(v);
    ui.searchFrame->setVisible(!v);
    ui.functionsTreeWidget->setVisible(!v);
    if (m_call_builder_area)
        m_call_builder_area->setVisible(!v);
    if (m_add_bar)
        m_add_bar->setVisible(!v);
    // Hidden on the way in and not shown on the way back, so the user chooses a function again
    // after editing code.
    if (v)
        ui.addFunctionGroupBox->hide();
    ui.finalFormulaGroupBox->setVisible(!v);
    ui.addUDFPushButton->setVisible(!v);
    if (v) {
        ui.editUDFPushButton->hide();
        ui.deleteUDFPushButton->hide();
    }
    ui.okPushButton->setVisible(!v);
}

void FormulaDialog::_on_add_udf()
{
    udf_code_text_edit->set_value(UDF_TEMPLATE);
    // Forgetting the edited name matters for saving: with no name of its own, a new function that
    // takes an existing name leads to the overwrite question in _finish_register.
    edit_udf_mode = false;
    m_edit_udf_name.clear();
    _toggle_udf_editing_mode(true);
}

void FormulaDialog::_on_edit_udf()
{
    edit_udf_mode = true;
    QString code;
    QString name;
    if (current_vmr_function)
        for (const VMRFunction &f : std::as_const(dpc.arr_udf))
            if (f.category == current_vmr_function->category && f.name == current_vmr_function->name) {
                name = f.name;
                code = DataPrepC::get_udf_code(f.name);
                break;
            }
    if (code.isEmpty())
        return;
    // Remembered so that _finish_register can tell saving under the same name from taking over
    // another function's.
    m_edit_udf_name = name;
    udf_code_text_edit->set_value(code);
    _toggle_udf_editing_mode(true);
}

void FormulaDialog::_on_ignore_udf()
{
    _toggle_udf_editing_mode(false);
}

void FormulaDialog::_on_run_udf()
{
    const QString udf_code = udf_code_text_edit->value();
    auto *task = new FormulaEvalThread(this, FormulaEvalThread::Kind::UDF_RUN);
    task->udf_code = udf_code;
    task->test_code = ui.testUDFLineEdit->text();
    ui.udfTestResultLabel->setText(QStringLiteral("Running..."));
    // Checks and test runs share one slot, so starting either asks the other to stop and only the
    // newest reports. The code is captured with the task because a reported line number refers to
    // that text. An error in the source comes first, then a refusal, then the result.
    _start_task(m_udf_task, task, [this, udf_code](FormulaEvalThread *t) {
        if (!t->source_error_details.isEmpty())
            _highlight_error(udf_code, t->source_error_details);
        else if (!t->refused_reason.isEmpty())
            ui.udfTestResultLabel->setText(QStringLiteral("Error: ") + t->refused_reason);
        else
            ui.udfTestResultLabel->setText(t->result_text);
    });
}

void FormulaDialog::_highlight_error(const QString &udf_code, const QString &err_details)
{
    ui.udfTestResultLabel->setText(err_details);
    const int at = int(err_details.indexOf(QLatin1String("line ")));
    if (at < 0)
        return;
    const int close = int(err_details.indexOf(QLatin1Char(')'), at));
    if (close < 0)
        return;
    bool ok = false;
    const int n = err_details.mid(at + 5, close - at - 5).trimmed().toInt(&ok);
    if (!ok)
        return;
    // Line n of the code as Python counts lines ("\n", "\r\n", "\r"), whatever blocks hold it.
    // A line the code does not have selects all of it.
    const QString &code = udf_code;
    qsizetype start = 0;
    // Each pass moves start past one line break. For "a", "\r\n", "b", "\n", "c" and n = 3, start
    // goes from 0 to 3 and then to 5, where "c" begins.
    for (int line = 1; line < n; ++line) {
        qsizetype i = start;
        while (i < code.size() && code[i] != u'\n' && code[i] != u'\r')
            ++i;
        if (i >= code.size()) {
            udf_code_text_edit->select_value(0, code.size());
            return;
        }
        // A carriage return followed by a line feed is one break of two characters; counted as two
        // breaks it would shift all later line numbers by one.
        start = i + (code[i] == u'\r' && i + 1 < code.size() && code[i + 1] == u'\n' ? 2 : 1);
    }
    if (n < 1) {
        udf_code_text_edit->select_value(0, code.size());
        return;
    }
    // The selection ends before the line's break, or at the end of the code for its last line.
    qsizetype end = start;
    while (end < code.size() && code[end] != u'\n' && code[end] != u'\r')
        ++end;
    udf_code_text_edit->select_value(start, end);
}

void FormulaDialog::_on_register_or_update_udf()
{
    const QString udf_code = udf_code_text_edit->value();
    auto *task = new FormulaEvalThread(this, FormulaEvalThread::Kind::UDF_CHECK);
    task->udf_code = udf_code;
    // Saving waits for the outcome of the check and goes on in _finish_register only when it
    // reports neither an error nor a refusal. It saves the captured code, the very text that was
    // checked, even if the editor has changed since.
    _start_task(m_udf_task, task, [this, udf_code](FormulaEvalThread *t) {
        if (!t->source_error_details.isEmpty())
            _highlight_error(udf_code, t->source_error_details);
        else if (!t->refused_reason.isEmpty())
            ui.udfTestResultLabel->setText(QStringLiteral("Error: ") + t->refused_reason);
        else
            _finish_register(udf_code);
    });
}

void FormulaDialog::_finish_register(const QString &udf_code)
{
    const QString name = Step::get_method_name_in_code(udf_code);
    if (name.isEmpty())
        return;
    // Names are looked up in small letters when a formula is scanned, so a name with capitals is
    // turned down before it is stored, with the accepted spelling as a hint.
    if (name != name.toLower()) {
        ui.udfTestResultLabel->setText(QStringLiteral("UDF name must bu all small letters. E.g. ") + name.toLower());
        return;
    }
    const QString stored = DataPrepC::get_udf_code(name);
    // Saving an edited function under its own name asks nothing; taking another's name does.
    const bool own_name = edit_udf_mode && name.compare(m_edit_udf_name, Qt::CaseInsensitive) == 0;
    if (!stored.isEmpty() && !own_name &&
        alerts->question(name.toUpper() + QStringLiteral(" already exists.\nWould you like to overwrite?"),
                         {.title = QStringLiteral("Overwrite UDF?"), .buttons = QMessageBox::Yes | QMessageBox::No,
                          .default_button = QMessageBox::No}) != QMessageBox::Yes)
        return;
    try {
        // When saving fails, the message is shown and the editor stays open with the code, so
        // nothing typed is lost.
        DataPrepC::save_udf(name, udf_code);
    } catch (const VMRError &e) {
        alerts->error(e.message(), {.user_error = true});
        return;
    }
    alerts->information(name.toUpper() + QStringLiteral("() has been saved."), {.title = QStringLiteral("UDF Saved")});
    // Puts the new function into the tree and its name into the highlighter. The rebuilt tree has
    // no selection, so the Edit and Delete buttons, which belong to a selected function, are
    // hidden next.
    _populate_function_tree();
    ui.editUDFPushButton->hide();
    ui.deleteUDFPushButton->hide();
    _toggle_udf_editing_mode(false);
}

void FormulaDialog::_on_delete_udf()
{
    if (!current_vmr_function)
        return;
    // Copied, because the messages and the deletion need the name on its own while the chosen
    // function is dropped at the end.
    const QString name = current_vmr_function->name;
    if (alerts->question(QStringLiteral("Are you sure that you want to delete the below User Defined Function?\n") + name +
                             QLatin1Char('.'),
                         {.title = QStringLiteral("Confirm deleting UDF"), .buttons = QMessageBox::Yes | QMessageBox::No,
                          .default_button = QMessageBox::No}) != QMessageBox::Yes)
        return;
    // On failure the catalogue and the selection stay as they were, so the user can try again.
    if (!DataPrepC::delete_udf(name)) {
        alerts->error(QStringLiteral("Could not delete UDF ") + name +
                          QStringLiteral("(). \n\nPlease try to close and re-open formula dialog."),
                      {.user_error = true});
        return;
    }
    alerts->information(QStringLiteral("UDF ") + name + QStringLiteral("() has been deleted"));
    // The deleted function leaves the catalogue at once, so no later edit or delete can act on it.
    _populate_function_tree();
    ui.functionsTreeWidget->clearSelection();
    // The edit and delete handlers act on this record and not on the tree's selection, so it has
    // to be emptied as well.
    current_vmr_function.reset();
    _clear_call_builder();
}

} // namespace velmora
