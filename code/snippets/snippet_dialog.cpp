/*
 * Shows the snippet library as a searchable tree, with the chosen snippet's parameters and code,
 * and can run that snippet on a sample of the worksheet's data. A click sets selected_snippet; the
 * step, the test and the customized code are built from it, from the parameter rows and from the
 * text in the code editor. A failed read clears selected_snippet, so it has to be looked at again
 * after _prepare_snippet_details(). Searches replace the tree's model and successful tests the
 * table's, and a replaced model is deleted after its view has moved on. A test runs in its own
 * thread, tracked by m_test_task, and is stopped when the dialog closes.
 */
#include "code/snippets/snippet_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "app/runtime_snapshot/app_state.h"
#include "app/tab/sheet_pane_base.h"
#include "appdefs/app_def.h"
#include "code/snippets/test_snippet_thread.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/data_prep_c.h"
#include "core/data/steps/step_executor.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

namespace velmora {

using velmoracore::SnippetMeta;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

namespace {

// A text file read as UTF-8 with every line end as one line feed; none when it cannot be read.
std::optional<QString> read_text(const QString &path, QString *error)
{
    // An empty file gives an empty string, not none. error is written only on failure and must not
    // be null.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.errorString();
        return std::nullopt;
    }
    QString text = QString::fromUtf8(f.readAll());
    // Pairs go first: if lone carriage returns were turned first, each CR LF would end up as two
    // line feeds. In this order a, CR LF, b, CR, c becomes three lines.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The code without its earlier test function (the header line and the lines under it that
// are indented or blank); code after that function stays.
QString without_test_function(const QString &code, const QString &header, bool *found)
{
    // Take x, then the header of a function t, an indented return, a blank line and y: the cut
    // starts at the line feed before the header and ends at the one before y, so x and y remain on
    // adjacent lines. Only the first match is removed.
    const qsizetype at = code.indexOf(header);
    *found = at >= 0;
    if (at < 0)
        return code;
    // The header handed in begins with a line feed, so the search starts one past it and finds the
    // end of the header line.
    qsizetype line_start = code.indexOf(QLatin1Char('\n'), at + 1);
    while (line_start >= 0) {
        const qsizetype next = code.indexOf(QLatin1Char('\n'), line_start + 1);
        // Length -1 takes the rest of the text, for a last line without a line feed. The check
        // below tests for blank lines first because front() needs a non-empty string.
        const QString line = code.mid(line_start + 1, next < 0 ? -1 : next - line_start - 1);
        if (!line.trimmed().isEmpty() && !line.front().isSpace())
            break;
        line_start = next;
    }
    // The function ran to the end of the text, so there is no code after it to keep.
    if (line_start < 0)
        return code.left(at);
    return code.left(at) + code.mid(line_start);
}

} // namespace

SnippetDialog::SnippetDialog(QWidget *parent, SheetPaneBase *parent_sheet_pane_) : VMRDialog(parent)
{
    // The form comes first, because _connect_events() and _initial_view() both work on its
    // widgets.
    setup_fragment_library_form(ui, this);
    setWindowIcon(icons().snippets_icon());
    ui.snippets_tree->setStyleSheet(QStringLiteral("QTreeView::item { padding: 2px 0; }"));
    if (!parent_sheet_pane_ || !parent_sheet_pane_->wsm())
        throw velmoracore::TypeError(QStringLiteral("The snippet library needs a loaded worksheet"));
    parent_sheet_pane = parent_sheet_pane_;
    // Set once, when the dialog is built: the parameter rows offer the columns of this frame and
    // the tests sample it.
    df = parent_sheet_pane->wsm()->ws.df;
    _connect_events();
    _initial_view();
}

SnippetDialog::~SnippetDialog()
{
    // Stopping the test drops its completion handler, which would call into this dialog. The table
    // then lets go of grid_feed before the delete, since the view still exists while this body
    // runs.
    _stop_test();
    ui.test_table_view->setModel(nullptr);
    delete grid_feed;
}

// Each category becomes a node that holds its snippets as children. Only the snippet elements are
// given a SnippetMeta, which is why other methods check snippet_meta before use; a category
// without snippets still gets its node.
std::vector<SnippetTreeElement::Ptr> SnippetDialog::_generate_snippet_tree_elements_from_tuple(
    const SnippetTuples &snippet_tuple_list)
{
    std::vector<SnippetTreeElement::Ptr> out;
    for (const auto &[category, metas] : snippet_tuple_list) {
        std::vector<SnippetTreeElement::Ptr> children;
        for (const SnippetMeta &m : metas)
            children.push_back(std::make_shared<SnippetTreeElement>(m.name_for_users, SnippetTreeElementType::SNIPPET,
                                                                    std::vector<SnippetTreeElement::Ptr>{}, m));
        out.push_back(std::make_shared<SnippetTreeElement>(category, SnippetTreeElementType::CATEGORY, std::move(children)));
    }
    return out;
}

std::vector<SnippetTreeElement::Ptr> SnippetDialog::_generate_snippet_elements()
{
    using velmoracore::SnippetHelper;
    // Order of the top level: system categories, user categories, then the snippets found for the
    // user path itself, which stand beside the categories without a parent.
    auto out = _generate_snippet_tree_elements_from_tuple(
        SnippetHelper::generate_snippets_for_root_dir(AppDef::SYSTEM_SNIPPET_PATH(), true));
    for (auto &e : _generate_snippet_tree_elements_from_tuple(
             SnippetHelper::generate_snippets_for_root_dir(AppDef::USER_SNIPPET_PATH(), false)))
        out.push_back(std::move(e));
    for (const SnippetMeta &m : SnippetHelper::generate_snippets_for_dir(AppDef::USER_SNIPPET_PATH(), false))
        out.push_back(std::make_shared<SnippetTreeElement>(m.name_for_users, SnippetTreeElementType::SNIPPET,
                                                           std::vector<SnippetTreeElement::Ptr>{}, m));
    return out;
}

// The dialog is the context object of every connection here, so Qt drops them when it is
// destroyed.
void SnippetDialog::_connect_events()
{
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, [this]() { _on_ok(); });
    connect(ui.buttonBox, &QDialogButtonBox::rejected, this, [this]() { _on_cancel(); });
    connect(ui.view_code_button, &QToolButton::pressed, this, [this]() { _on_view_code_button(); });
    connect(ui.snippets_tree, &QTreeView::expanded, this, [this]() { _on_tree_view_expand(); });
    connect(ui.snippets_tree, &QTreeView::clicked, this, [this](const QModelIndex &i) { _on_tree_view_item_click(i); });
    connect(ui.test_button, &QPushButton::clicked, this, [this]() { _on_test(); });
    connect(ui.test_back_button, &QPushButton::clicked, this, [this]() { _on_test_back_button(); });
    connect(ui.customize_snippet_button, &QPushButton::clicked, this, [this]() { _on_customize_snippet(); });
    connect(ui.new_snippet_button, &QPushButton::clicked, this, [this]() { _on_new_snippet(); });
    connect(ui.search_edit, &QLineEdit::textChanged, this, [this]() { _on_search_text_changed(); });
}

void SnippetDialog::_initial_view()
{
    change_font_size(ui.view_code_button, {.increment_size = 1, .is_bold = true});
    change_font_size(ui.code_edit, {.increment_size = 1});
    ui.test_table_view->hide();
    ui.snippet_groupbox->hide();
    ui.code_container_groupbox->hide();
    ui.code_edit->hide();
    ui.snippet_actions_widget->hide();
    ui.test_back_button->hide();
    // A pane shown after the dialog opened would otherwise be given no height at all.
    ui.splitter->setChildrenCollapsible(false);
    highlighter = new VMRPythonHighlighter(ui.code_edit->document());
    snippet_tree_elements = _generate_snippet_elements();
    // This full model is not shown. It is kept as the one that searches run against, while the
    // tree gets a model of its own over the same elements.
    snippet_tree_original_model = new SnippetTreeModel(this, snippet_tree_elements);
    bind_snippets_tree(snippet_tree_elements);
    // Nothing is chosen yet; a click on a readable snippet enables Ok.
    set_ok_button_enabled(false);
    ui.test_table_view->setContentsMargins(0, 0, 0, 0);
    test_table_view_font = QFont();
    test_table_view_font.setPointSize(test_table_view_font.pointSize() + AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
    ui.test_table_view->setFont(test_table_view_font);
    ui.test_table_view->verticalHeader()->setDefaultSectionSize(test_table_view_font.pointSize() +
                                                               AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT);
    adjustSize();
}

// Null while the tree has no model, so callers have to allow for that.
SnippetTreeModel *SnippetDialog::shown_model() const
{
    return dynamic_cast<SnippetTreeModel *>(ui.snippets_tree->model());
}

// setModel() makes a new selection model but deletes neither the old one nor the old model, so
// both are fetched before the switch and deleted after it. selected_snippet and the details are
// left alone, so a chosen snippet stays in use while the user searches.
void SnippetDialog::bind_snippets_tree(const std::vector<SnippetTreeElement::Ptr> &elements)
{
    SnippetTreeModel *old = shown_model();
    QItemSelectionModel *old_selection = ui.snippets_tree->selectionModel();
    ui.snippets_tree->setModel(new SnippetTreeModel(ui.snippets_tree, elements));
    // The replaced model goes at once: a search per keystroke leaves one live model.
    delete old_selection;
    // The full model is spared because _search_snippets() still needs it. Deleting a null pointer
    // does nothing, so a tree without a model needs no check.
    if (old != snippet_tree_original_model)
        delete old;
    _resize_columns_to_navigate_tree_view_contents();
}

void SnippetDialog::_resize_columns_to_navigate_tree_view_contents()
{
    ui.snippets_tree->resizeColumnToContents(SnippetTreeModel::COLUMN_INDEX_SNIPPET);
    ui.snippets_tree->resizeColumnToContents(SnippetTreeModel::COLUMN_INDEX_DESC);
}

void SnippetDialog::_on_tree_view_expand()
{
    _resize_columns_to_navigate_tree_view_contents();
}

// Called from a timer, so exceptions are logged here and do not travel into Qt's event loop. The
// persistent index it is given turns invalid once its model is deleted, which the first check
// catches.
void SnippetDialog::_make_tree_item_visible(const QModelIndex &index)
{
    try {
        // An index of a model a later binding replaced is not scrolled to.
        if (!index.isValid() || index.model() != ui.snippets_tree->model())
            return;
        ui.snippets_tree->scrollTo(index, QAbstractItemView::EnsureVisible);
    } catch (...) {
        logger().error(QStringLiteral("Could not scroll tree view"), true);
    }
}

void SnippetDialog::set_ok_button_enabled(bool enabled)
{
    ui.buttonBox->button(QDialogButtonBox::Ok)->setEnabled(enabled);
}

std::optional<QString> SnippetDialog::get_snippet_sharing_friendly_path() const
{
    if (!selected_snippet || !selected_snippet->snippet_meta)
        return std::nullopt;
    return velmoracore::SnippetHelper::get_sharing_friendly_path(selected_snippet->snippet_meta->snippet_path);
}

// Reads the editor, not the file, so whatever the editor holds goes into the step, the test and
// the customized code. None means that no snippet is selected; an empty editor gives an empty
// string.
std::optional<QString> SnippetDialog::get_snippet_code() const
{
    if (!selected_snippet)
        return std::nullopt;
    return ui.code_edit->toPlainText();
}

void SnippetDialog::_on_tree_view_item_click(const QModelIndex &index)
{
    TreeNode *node = TreeModel::get_node(index);
    auto element = node ? std::dynamic_pointer_cast<SnippetTreeElement>(node->ref) : nullptr;
    if (!element)
        return;
    if (element->element_type == SnippetTreeElementType::CATEGORY) {
        ui.snippet_groupbox->hide();
        ui.code_container_groupbox->hide();
        ui.snippet_actions_widget->hide();
        // From here on get_snippet_code(), get_snippet_params() and get_current_snippet_as_step()
        // return none.
        selected_snippet.reset();
        set_ok_button_enabled(false);
        return;
    }
    // element keeps its own hold on the snippet: _populate_code_edit() may clear selected_snippet
    // and goes on reading that snippet's data for the error message.
    selected_snippet = element;
    _prepare_snippet_details();
    if (!selected_snippet) {
        // The snippet's file could not be read: nothing of it can be used.
        ui.code_container_groupbox->hide();
        ui.snippet_actions_widget->hide();
        set_ok_button_enabled(false);
        return;
    }
    ui.snippet_groupbox->show();
    ui.code_container_groupbox->show();
    ui.snippet_actions_widget->show();
    // _initial_view() hid the editor itself, so showing its group box is not enough when the code
    // view is on.
    if (view_code_on())
        ui.code_edit->show();
    // Called after the panes are shown, because QSplitter reports a size of 0 for a hidden one.
    _fit_details_pane();
    // Bound to the dialog: a closed dialog is never touched, a replaced model never scrolled.
    QTimer::singleShot(SCROLL_DELAY_MS, this,
                       [this, clicked = QPersistentModelIndex(index)]() { _make_tree_item_visible(clicked); });
    set_ok_button_enabled(true);
}

void SnippetDialog::_fit_details_pane()
{
    // The details pane starts at its minimum height: give it what its rows need, up to a
    // little under half the splitter, taken from the tree (which keeps its own minimum).
    QList<int> sizes = ui.splitter->sizes();
    if (sizes.size() != 3)
        return;
    ui.snippet_scroll_area_contents->adjustSize();
    // Example with sizes 400, 100 and 100 and 300 needed: want is the smaller of 300 and 270, the
    // tree gets 600 - 270 - 100 = 230, and the result is 230, 270, 100. With a tree minimum of 250
    // the details pane would get 250 instead. The third pane keeps its size, and a details pane
    // that is already large enough is not shrunk.
    const int total = sizes[0] + sizes[1] + sizes[2];
    const int needed = ui.snippet_scroll_area_contents->sizeHint().height() + 2 * ui.snippet_groupbox_vl->contentsMargins().top() + 4;
    const int want = std::min(needed, total * 45 / 100);
    if (sizes[1] >= want)
        return;
    const int tree = std::max(ui.top_area_widget->minimumHeight(), total - want - sizes[2]);
    ui.splitter->setSizes({tree, total - tree - sizes[2], sizes[2]});
}

QString SnippetDialog::details_text(const SnippetMeta &meta)
{
    // Name and descriptions go through safe_rich_text() one by one, before the tags are added
    // around them; line feeds are turned into breaks last, over the joined text.
    QString text = QStringLiteral("<b>") + SnippetParamContainer::safe_rich_text(meta.name_for_users) +
                   QStringLiteral("</b> &nbsp;") + SnippetParamContainer::safe_rich_text(meta.short_desc);
    // The snippet helper repeats the short description as the long one when there is no other.
    if (!meta.long_desc.isEmpty() && meta.long_desc != meta.short_desc)
        text += QStringLiteral("<br/>") + SnippetParamContainer::safe_rich_text(meta.long_desc);
    text.replace(QLatin1Char('\n'), QStringLiteral("<br/>\n"));
    return text;
}

void SnippetDialog::_prepare_snippet_details()
{
    if (!selected_snippet || !selected_snippet->snippet_meta)
        throw velmoracore::AssertionError(QStringLiteral("A snippet must be selected to prepare its details"));
    const SnippetMeta &meta = *selected_snippet->snippet_meta;
    // takeAt() hands over the layout item, which is deleted here. Its widget goes by
    // deleteLater(), so it is freed once control is back in the event loop and not in the middle
    // of this call.
    while (QLayoutItem *item = ui.all_params_widget_vl->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    snippet_param_container_list.clear();
    ui.snippet_scroll_area->verticalScrollBar()->setValue(0);
    int width = 0;
    // All rows share one label width, that of the widest label, up to
    // MAX_SNIPPET_PARAM_LABEL_WIDTH. With no parameters the width stays 0 and no row is made.
    for (const auto &p : meta.params)
        width = std::max(width, SnippetParamContainer::get_text_width(p.label_text));
    width = std::min(width, MAX_SNIPPET_PARAM_LABEL_WIDTH);
    for (const auto &p : meta.params) {
        auto row = std::make_unique<SnippetParamContainer>(ui.all_params_widget, p, df.columns(), width);
        ui.all_params_widget_vl->addWidget(row->ui.snippet_param_widget);
        // The layout holds the row's widget, but the container has to be kept too:
        // get_snippet_params() and the check for mandatory values read the row through it.
        snippet_param_container_list.push_back(std::move(row));
    }
    ui.snippet_details_label->setTextFormat(Qt::RichText);
    ui.snippet_details_label->setText(details_text(meta));
    // Comes last, since it may clear selected_snippet, into which meta refers.
    _populate_code_edit();
}

void SnippetDialog::_populate_code_edit()
{
    if (!selected_snippet || !selected_snippet->snippet_meta || selected_snippet->snippet_meta->snippet_path.isEmpty())
        throw velmoracore::AssertionError(QStringLiteral("A snippet with a file must be selected to show its code"));
    const SnippetMeta &meta = *selected_snippet->snippet_meta;
    QString error;
    const auto text = read_text(velmoracore::resolve_snippet_path(meta.snippet_path), &error);
    if (!text) {
        // Never one snippet's path and parameters with another's code.
        ui.code_edit->clear();
        selected_snippet.reset();
        set_ok_button_enabled(false);
        logger().error(QStringLiteral("Could not read snippet ") + meta.snippet_path + QStringLiteral(": ") + error);
        alerts->error(QStringLiteral("Could not read the snippet file ") + meta.snippet_path,
                      {.details = error});
        return;
    }
    ui.code_edit->setPlainText(*text);
    const QString wanted = QStringLiteral("def ") + meta.last_func_name + QLatin1Char('(');
    const QStringList lines = text->split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).contains(wanted)) {
            // QPlainTextEdit scrolls by lines, so the zero-based line number serves as the value:
            // a function on the twelfth line gives 11, which puts it at the top if no line above
            // wraps and enough text follows. The first match wins; without one nothing is
            // scrolled.
            ui.code_edit->verticalScrollBar()->setValue(i);
            break;
        }
}

bool SnippetDialog::view_code_on() const
{
    // The arrow itself holds the state of the toggle: down means that the code is shown.
    return ui.view_code_button->arrowType() == Qt::DownArrow;
}

void SnippetDialog::_on_view_code_button()
{
    // Flips the state first, because the two calls below read the new one. From right to down the
    // group box may grow to 10000 and the editor appears; the other way the box is held to a
    // height of 50.
    ui.view_code_button->setArrowType(view_code_on() ? Qt::RightArrow : Qt::DownArrow);
    ui.code_container_groupbox->setMaximumSize(view_code_on() ? QSize(10000, 10000) : QSize(10000, 50));
    ui.code_edit->setVisible(view_code_on());
    adjustSize();
}

std::optional<velmoracore::StepTableEntries> SnippetDialog::get_snippet_params()
{
    if (!selected_snippet)
        return std::nullopt;
    velmoracore::StepTableEntries params;
    for (const auto &row : snippet_param_container_list) {
        const QVariant value = row->get_current_value();
        const QString &name = row->snippet_param.name;
        auto it = std::find_if(params.begin(), params.end(), [&](const auto &kv) { return kv.first == name; });
        // Two rows with the same name give one entry, with the later value at the earlier place:
        // a=1, b=2, a=3 becomes a=3, b=2.
        if (it != params.end())
            it->second = value;
        else
            params.append({name, value});
    }
    return params;
}

QStringList SnippetDialog::_get_mandatory_params_with_missing_values()
{
    QStringList missing_params;
    for (const auto &row : snippet_param_container_list) {
        if (row->snippet_param.optional)
            continue;
        // 0 and false count as filled in, while an empty list does not when the parameter is a
        // list.
        const QVariant current_value = row->get_current_value();
        if (!current_value.isValid() || current_value.isNull() ||
            (row->snippet_param.is_list && current_value.toList().isEmpty()))
            missing_params << row->snippet_param.name_for_users;
    }
    return missing_params;
}

void SnippetDialog::_on_ok()
{
    const QStringList missing_params = _get_mandatory_params_with_missing_values();
    QString missing_params_err;
    // With five missing names the message shows the first three and a line of dots; with three it
    // shows them all. The dialog stays open as long as a name is reported.
    if (missing_params.size() > 3)
        missing_params_err = missing_params.mid(0, 3).join(QLatin1Char('\n')) + QStringLiteral("\n...");
    else
        missing_params_err = missing_params.join(QLatin1Char('\n'));
    if (!missing_params_err.isEmpty()) {
        alerts->error(QStringLiteral("Please fill in the below mandatory parameters to continue.\n\n") + missing_params_err,
                      {.title = QStringLiteral("Missing parameter values"), .user_error = true,
                       .custom_pixmap_resource = snippet_err_icon_resource});
        return;
    }
    accept();
}

void SnippetDialog::_on_cancel()
{
    reject();
}

std::optional<Step> SnippetDialog::get_current_snippet_as_step()
{
    const auto path = get_snippet_sharing_friendly_path();
    if (!path || path->isEmpty())
        return std::nullopt;
    // Past the path check a snippet with its meta is selected, so neither fallback here comes into
    // play. _on_customize_snippet() relies on the same fact when it reads snippet_meta after
    // getting a step.
    const QString code = get_snippet_code().value_or(QString());
    const auto params = get_snippet_params().value_or(velmoracore::StepTableEntries{});
    return Step(StepType::RUN_SNIPPET, {{StepParam::SNIPPET_PATH, *path},
                                        {StepParam::CODE_BLOCK, velmoracore::encode_code_block(code)},
                                        // The engine reads the code block as Base64 only when told.
                                        {StepParam::CODE_BLOCK_IS_ENCODED, true},
                                        {StepParam::SNIPPET_PARAMS, velmoracore::make_step_table(params)}});
}

void SnippetDialog::_on_customize_snippet()
{
    const auto step = get_current_snippet_as_step();
    if (!step) {
        alerts->error(QStringLiteral("Could not generate snippet code"));
        return;
    }
    const SnippetMeta &snippet_meta = *selected_snippet->snippet_meta;
    const QString params_assigner =
        velmoracore::DataPrepC::get_snippet_params_assigner(*step, snippet_meta, 8, false, true);
    const QString &test_name = velmoracore::CoreDef::TEST_SNIPPET_FUNC_NAME;
    // Builds a function that takes df, passes it with the chosen parameters to the snippet's last
    // function and returns the result.
    const QString test_snippet_code = QStringLiteral("def ") + test_name + QStringLiteral("(df):\n    df = ") +
                                      snippet_meta.last_func_name + QStringLiteral("(\n        df=df,\n") +
                                      params_assigner + QStringLiteral("    )\n    return df\n");
    // Code that already carries the test function would otherwise end up with two definitions of
    // the same name. The header searched for starts with a line feed, so it matches at the start
    // of a line.
    bool had_test = false;
    const QString snippet_code = without_test_function(
        get_snippet_code().value_or(QString()), QStringLiteral("\ndef ") + test_name + QStringLiteral("(df):"), &had_test);
    if (had_test)
        logger().info(QStringLiteral("Snippet has previous test code, removing to replace with the new test code."));
    const QString snippet_code_with_test = snippet_code + QStringLiteral("\n\n") + test_snippet_code;
    runtime_snapshot().signals->on_create_script_pane(parent_sheet_pane, QStringLiteral("python"), snippet_code_with_test);
    // Ends as rejected, without the parameter check of _on_ok(): the code has already gone out by
    // the signal.
    _on_cancel();
}

void SnippetDialog::_on_new_snippet()
{
    // Used when there is no template file. A template that exists but cannot be read is an error
    // instead: the dialog stays open and no code tab is requested.
    QString code = QStringLiteral("def my_snippet(df):\n    return df");
    const QString template_path = AppDef::NEW_SNIPPET_TEMPLATE_PATH();
    if (QFileInfo::exists(template_path)) {
        QString error;
        const auto text = read_text(template_path, &error);
        if (!text) {
            alerts->error(QStringLiteral("Could not read the new snippet template ") + template_path, {.details = error});
            return;
        }
        code = *text;
    }
    runtime_snapshot().signals->on_create_script_pane(parent_sheet_pane, QStringLiteral("python"), code);
    _on_cancel();
}

void SnippetDialog::_on_search_text_changed()
{
    const QString search_text = ui.search_edit->text().toLower();
    // Below three characters the full tree is shown. The flag makes that rebinding happen once:
    // going from abc to ab rebinds, going on from ab to a does not.
    if (search_text.size() < 3) {
        if (displaying_tree_subset) {
            bind_snippets_tree(snippet_tree_elements);
            displaying_tree_subset = false;
        }
        return;
    }
    displaying_tree_subset = true;
    bind_snippets_tree(_search_snippets(search_text));
}

std::vector<SnippetTreeElement::Ptr> SnippetDialog::_search_snippets(const QString &search_text)
{
    // Searching the full model rather than the shown one lets each search cover the whole library;
    // otherwise going from abcd back to abc would look only among the earlier hits.
    SnippetTreeModel *model = snippet_tree_original_model ? snippet_tree_original_model : shown_model();
    std::vector<SnippetTreeElement::Ptr> out;
    if (!model)
        return out;
    for (const QModelIndex &i : model->find_by_text(search_text)) {
        TreeNode *node = TreeModel::get_node(i);
        // The elements found are shared with the full tree and become top-level rows of the new
        // one, at whatever depth they were.
        if (auto e = node ? std::dynamic_pointer_cast<SnippetTreeElement>(node->ref) : nullptr)
            out.push_back(std::move(e));
    }
    return out;
}

namespace {

// Announces a full reset of any model (the grid model keeps the calls to itself).
struct ModelReset : QAbstractItemModel {
    // The derived class may name the protected members, and the pointers it gets have the base
    // class's type, so they can be called on any model. No ModelReset object is ever created.
    static void announce(QAbstractItemModel *m)
    {
        (m->*(&ModelReset::beginResetModel))();
        (m->*(&ModelReset::endResetModel))();
    }
};

} // namespace

void SnippetDialog::refresh_model_view()
{
    // Without a grid model in the table the cast gives null and nothing is announced.
    if (auto *m = dynamic_cast<VMRTM *>(ui.test_table_view->model()))
        ModelReset::announce(m);
}

void SnippetDialog::update_grid_feed(const velmoracore::DataFrame &new_df)
{
    VMRTM *old = grid_feed;
    QItemSelectionModel *old_selection = ui.test_table_view->selectionModel();
    // Made without a parent, so this class has to delete it, here on replacement or in the
    // destructor. The view gets the new model before the old one goes, and the old selection model
    // is deleted by hand because setModel() does not do it.
    grid_feed = new VMRTM(nullptr, new_df);
    ui.test_table_view->setModel(grid_feed);
    delete old_selection;
    delete old;
    ui.test_table_view->selectionModel()->clear();
    refresh_model_view();
    // Selecting the last column also makes it current; clearing the selection then takes the
    // highlight away but leaves the current index.
    ui.test_table_view->selectColumn(grid_feed->columnCount() - 1);
    ui.test_table_view->clearSelection();
}

void SnippetDialog::_on_test()
{
    // The test row is shown only while a snippet is chosen; a stray call does nothing.
    if (!selected_snippet || !selected_snippet->snippet_meta)
        return;
    // Off during the run, so the button cannot start a second test. Each way out has to switch it
    // on again: the refusal below, the finish handler and done().
    ui.test_button->setEnabled(false);
    const QString sampling_method = ui.sampling_combo->currentText().toUpper();
    std::optional<std::int64_t> sample_size;
    if (sampling_method != QLatin1String("ALL")) {
        bool ok = false;
        // Spaces around the number are allowed, while 0, -5, 1.5 and an empty field are refused.
        // With ALL the field is not read and sample_size stays none.
        const qlonglong n = ui.sample_size_edit->text().trimmed().toLongLong(&ok);
        if (!ok || n < 1) {
            notifier().popup_error(QStringLiteral("Please enter an integer for sample row count"));
            ui.test_button->setEnabled(true);
            return;
        }
        sample_size = n;
    }
    auto *task = new TestSnippetThread(this, df, sampling_method, sample_size,
                                       selected_snippet->snippet_meta->snippet_path,
                                       get_snippet_code().value_or(QString()),
                                       get_snippet_params().value_or(velmoracore::StepTableEntries{}), std::nullopt,
                                       QStringLiteral("Could not test snippet"));
    task->time_limit_s = test_time_limit_s;
    m_test_task = task;
    thread_manager.start_thread(task, [this](VMRThread *t) {
        // Cleared before the result is handled, so a dialog closed meanwhile does not try to stop
        // a task that is already done.
        m_test_task = nullptr;
        _on_test_snippet_finished(static_cast<TestSnippetThread *>(t));
        // The handler runs from the coordinator's copy; the task goes once it has left run().
        t->final_on_finished = nullptr;
        // Both ways are needed: the signal serves a thread still leaving run(), and isFinished()
        // one that ended before the connection was made and will not signal again.
        QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
        if (t->isFinished())
            t->deleteLater();
    });
}

void SnippetDialog::_stop_test()
{
    TestSnippetThread *task = m_test_task.data();
    // Forgetting the task at once means that a second call, as from the destructor after done(),
    // does nothing.
    m_test_task = nullptr;
    if (!task)
        return;
    // No completion will take it now: it is stopped and goes once it has left run().
    task->final_on_finished = nullptr;
    // This only asks: the thread may run on for a while after this method returns, so the deletion
    // has to wait for its end.
    task->requestInterruption();
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    if (task->isFinished())
        task->deleteLater();
}

void SnippetDialog::done(int result)
{
    // accept() and reject() both come through here, so closing by either stops the test. The
    // button is switched on because the dropped completion handler will not do it.
    _stop_test();
    ui.test_button->setEnabled(true);
    VMRDialog::done(result);
}

void SnippetDialog::_on_test_snippet_finished(TestSnippetThread *test_snippet_thread)
{
    ui.test_button->setEnabled(true);
    if (!test_snippet_thread->success()) {
        notifier().notify_thread_result(test_snippet_thread);
        return;
    }
    try {
        // Filled before the panes are swapped, so if this throws, the tree stays in view and the
        // error is reported. A run that succeeded without a table shows an empty one.
        update_grid_feed(test_snippet_thread->test_df.value_or(velmoracore::DataFrame()));
        ui.test_back_button->show();
        ui.snippets_tree_container_widget->hide();
        ui.test_table_view->show();
    } catch (...) {
        logger().error(QStringLiteral("Could not test snippet:"), true);
        alerts->error(QStringLiteral("Error occurred while updating test results table data. ") +
                          velmoracore::Err::message_of(std::current_exception()),
                      {.exc_info = true});
    }
}

void SnippetDialog::_on_test_back_button()
{
    // Only the panes change places; grid_feed stays until the next successful test or the
    // destructor.
    ui.test_table_view->hide();
    ui.snippets_tree_container_widget->show();
    ui.test_back_button->hide();
}

} // namespace velmora
