/*
 * Shows a worksheet's preparation steps as a numbered list in which they can be struck out or
 * edited, working on a copy until OK. Row i of the list stands for position i of
 * updated_step_list, and selected_step_id follows the current row through the number in its text.
 * Striking out only records the position in removed_step_id_list, so numbers and positions stay
 * put; _on_ok_clicked drops those steps and then calls the opener's callback. When dp_content is
 * given, the steps come from those commands instead, and editing the commands rebuilds the whole
 * list.
 */
#include "worksheet/recipe_editor/steps_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/value_edit.h"
#include "app/common_visuals/vmr_highlighter.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/log_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/conn/vmr_conn.h"
#include "core/data/code/python_literal.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/conn_conf.h"
#include "core/data/data_prep_c.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/recipe_editor/steps_dialog_picker.h"
#include "worksheet/prep_prompts/flex_edit_dialog.h"

#include <QColor>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>

namespace velmora {

using namespace velmoracore;

namespace {

// A text the user can mend: shown as written, and the editor opens again with it.
class EditRefused : public VMRError {
public:
    // _edit_step_text catches this type alone, so any other error still leaves that method.
    explicit EditRefused(const QString &message) : VMRError(message, QStringLiteral("ValueError")) {}
};

// Connection objects held in parameters are the only values that share state when copied.
QVariant copy_param_value(const QVariant &v)
{
    // A held connection is replaced by its clone, so an edit in the dialog cannot reach the
    // caller's object. A null pointer has nothing to clone and is passed on as it is.
    if (v.metaType() == QMetaType::fromType<ConnConfPtr>()) {
        const ConnConfPtr p = v.value<ConnConfPtr>();
        return p ? QVariant::fromValue(p->clone()) : v;
    }
    return v;
}

void strike_out(QListWidgetItem *item)
{
    QFont f = item->font();
    f.setStrikeOut(true);
    item->setFont(f);
    item->setForeground(QColor(QStringLiteral("red")));
    // _on_remove_step selects the next row with the Select flag, which adds to the selection
    // without clearing it. Were the struck row still selected, selectedItems would hold two rows,
    // and its first might not be the current one.
    item->setSelected(false);
}

} // namespace

StepsDialog::StepsDialog(QWidget *parent, const StepList &original_step_list, StepsDialogOptions options)
    : VMRDialog(parent)
{
    setup_recipe_editor_form(ui, this);
    setWindowIcon(icons().steps_icon());
    _on_ok = std::move(options.on_ok);
    // From here on only the copy is changed; the caller's list stays as it was. With dp_content
    // the copy is soon replaced by the steps made from the commands.
    updated_step_list = copy_steps(original_step_list);
    parent_tab_id = options.tab_id;
    dp_content = options.dp_content;
    dp_errors = options.dp_error_and_warning;
    // Kept apart from dp_errors, which each run of the commands builds afresh; these notes stay
    // fixed and go in front of every new set of errors.
    dp_import_notes = options.dp_error_and_warning;
    change_font_size(ui.stepsListWidget, {.increment_size = 2});

    // Qt does not support exceptions that leave a slot, and several handlers here throw, so each
    // one runs inside run_ui_guarded.
    connect(ui.removeStep, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_remove_step(); }); });
    ui.showDPErrorsPushButton->hide();
    // The notes button is connected when there are notes or when commands may still produce
    // errors. Whether it can be seen is decided separately, below and in _update_steps_from_dp.
    if (!dp_content.isEmpty() || !dp_import_notes.isEmpty())
        connect(ui.showDPErrorsPushButton, &QPushButton::clicked, this,
                [this] { run_ui_guarded([this] { _on_show_dp_errors(); }); });
    if (!dp_content.isEmpty()) {
        setWindowTitle(QStringLiteral("Detected Data Prep steps for %1").arg(options.tab_name));
        connect(ui.editDPPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_edit_dp(); }); });
        ui.removeAllSteps->hide();
        // A failure here leaves the constructor: the opener reports it.
        _update_steps_from_dp();
    } else {
        connect(ui.removeAllSteps, &QPushButton::clicked, this,
                [this] { run_ui_guarded([this] { _on_remove_all_steps(); }); });
        ui.editDPPushButton->hide();
        _display_steps();
        // An import that found only what no command expresses still shows what it found.
        ui.showDPErrorsPushButton->setVisible(!dp_import_notes.isEmpty());
    }
    connect(ui.viewEditStepPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_view_edit(); }); });
    // Connected after the first filling and before the last row is made current, so the call to
    // setCurrentRow below already passes through the handler.
    connect(ui.stepsListWidget, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem *current, QListWidgetItem *previous) {
                run_ui_guarded([&] { _on_steps_list_current_item_changed(current, previous); });
            });
    ui.stepsListWidget->clearSelection();
    // The last step starts out as the current one: with 4 steps this is 3, and the handler gets
    // the same 3 back from the text "4) ...". An empty list gives -1, which the edit methods take
    // as no step.
    selected_step_id = int(updated_step_list.size()) - 1;
    if (selected_step_id >= 0)
        ui.stepsListWidget->setCurrentRow(selected_step_id, QItemSelectionModel::Select);
    _enable_disable_edit_button();
    // The form connected accept first, so the dialog is already accepted when this runs.
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, [this] { run_ui_guarded([this] { _on_ok_clicked(); }); });
}

StepsDialog::~StepsDialog() = default;

StepList StepsDialog::copy_steps(const StepList &steps)
{
    StepList out;
    out.reserve(steps.size());
    for (const Step &s : steps) {
        // Copying the step alone would leave both copies pointing to the same connection object,
        // so the parameters are rebuilt one by one through copy_param_value.
        Step c = s;
        StepParams params;
        for (const auto &[key, value] : s.step_params.items())
            params.insert(key, copy_param_value(value));
        c.step_params = params;
        out.append(c);
    }
    return out;
}

// --- frame and result

void StepsDialog::_update_new_steps()
{
    // Removed positions count in the list as it stands before this call: with 5 steps and 1 and 3
    // removed, the steps at 0, 2 and 4 are kept and become 0, 1 and 2. The recorded positions are
    // not cleared, so they no longer fit the list afterwards, and the method must run once per OK.
    StepList kept;
    for (int i = 0; i < updated_step_list.size(); ++i)
        if (!removed_step_id_list.contains(i))
            kept.append(updated_step_list[i]);
    updated_step_list = kept;
}

void StepsDialog::_on_ok_clicked()
{
    // Must come before the callback, which is given this dialog and finds the shortened list in
    // it.
    _update_new_steps();
    accept();
    if (_on_ok)
        _on_ok(this);
}

// --- list display and selection

QString StepsDialog::_get_step_text(const StepList &step_list, int step_id)
{
    // Position 0 becomes "1) ...". _on_steps_list_current_item_changed reads the number back from
    // this text, so the two must agree on the format. step_id has to be a valid position, since at
    // does no more than assert it.
    return QString::number(step_id + 1) + QStringLiteral(") ") + step_list.at(step_id).get_friendly_name();
}

void StepsDialog::_display_steps()
{
    // Clearing deletes the items and with them the strikes and colours. A caller that refills the
    // list must therefore also settle removed_step_id_list, as _update_steps_from_dp does.
    ui.stepsListWidget->clear();
    for (int i = 0; i < updated_step_list.size(); ++i) {
        auto *item = new QListWidgetItem();
        item->setText(_get_step_text(updated_step_list, i));
        item->setIcon(_get_icon(updated_step_list[i]));
        ui.stepsListWidget->addItem(item);
    }
}

QIcon StepsDialog::_get_icon(const Step &step)
{
    IconManager &ic = icons();
    // An icon is only decoration: whatever goes wrong in choosing one is logged and the general
    // steps icon is used, so one bad step cannot keep the list from being shown.
    try {
        switch (step.step_type) {
        case StepType::LOAD: {
            if (!step.step_params.contains(StepParam::CONN_CONF))
                throw KeyError(QStringLiteral("The data loading step has no %1").arg(step_param_name(StepParam::CONN_CONF)));
            const ConnConfPtr conf = ConnConfFactory::create_or_get(step.step_params.value(StepParam::CONN_CONF));
            if (!conf)
                throw ValueError(QStringLiteral("No connection configuration"));
            // A local file gets its icon from its extension. One with another ending, or a
            // connection that is no local file, goes on to the icon of its connection kind. The
            // comparison is case-sensitive.
            if (auto *local = dynamic_cast<LocalFileConnConf *>(conf.get())) {
                const QString path = local->file_path;
                if (path.endsWith(QLatin1String(".csv")) || path.endsWith(QLatin1String(".part")) ||
                    path.endsWith(QLatin1String(".parquet")))
                    return ic.table_mini_icon();
                if (path.endsWith(QLatin1String(".xlsx")))
                    return ic.xl_mini_icon();
            }
            const std::optional<QString> icon_path = VMRConnIcons::get_icon_path(conf->conn_type);
            if (!icon_path)
                throw ValueError(QStringLiteral("No icon for the connection kind %1").arg(to_string(conf->conn_type)));
            QIcon icon;
            const QPixmap pixmap(*icon_path);
            // QPixmap does not throw for a path it cannot read but stays null, so without this
            // test the row would get a blank icon instead of the fallback.
            if (pixmap.isNull())
                throw ValueError(QStringLiteral("Icon image %1 could not be read").arg(*icon_path));
            icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
            return icon;
        }
        case StepType::SAVE: return ic.save_icon;
        case StepType::JOIN: return ic.join_icon();
        case StepType::DELETE_COLUMNS: return ic.delete_columns_icon();
        case StepType::RENAME_COLUMN:
        case StepType::RENAME_COLUMNS: return ic.rename_columns_icon();
        case StepType::CHANGE_COLUMN_TYPE: return ic.convert_column_type_icon();
        case StepType::RUN_FILTER: return ic.filter_column_icon();
        case StepType::RUN_FORMULA: return ic.formula_icon();
        case StepType::ONE_HOT: return ic.one_hot_icon();
        case StepType::CATEGORICAL_MAP: return ic.categorical_map_icon();
        case StepType::SPLIT_COLUMN: return ic.split_column_icon();
        case StepType::HANDLE_MISSING:
        case StepType::NODE_HANDLE_MISSING_INFER: return ic.missing_icon();
        case StepType::UPDATE_VALUES: return ic.change_value_icon();
        case StepType::RUN_CODE: return ic.code_icon();
        case StepType::RUN_SNIPPET: return ic.snippets_icon();
        case StepType::SORT: return ic.sort_column_icon();
        case StepType::GROUP_BY: return ic.groupby_columns_icon();
        case StepType::TIME_SAMPLE: return ic.time_sample_icon();
        case StepType::NODE_PREDICT:
        case StepType::PREDICT_API: return ic.predict_icon();
        case StepType::NODE_MODEL_BUILD: return ic.model_icon();
        case StepType::RUN_SQL: return ic.sql_icon();
        }
        // The switch has no default, so a step type without a case of its own arrives here and
        // gets the general icon.
        logger().error(QStringLiteral("Icon for step ") + step_type_name(step.step_type) + QStringLiteral(" is not defined"));
        return ic.steps_icon();
    } catch (...) {
        logger().warning(QStringLiteral("Could not set icon for step"), true);
        return ic.steps_icon();
    }
}

void StepsDialog::_on_steps_list_current_item_changed(QListWidgetItem *current, QListWidgetItem *)
{
    // Clearing the list or dropping the current row sends null; selected_step_id then keeps its
    // last value.
    if (!current)
        return;
    const QString text = current->text();
    // The first bracket ends the number, so brackets in the step's name do no harm: "3) Filter (a
    // > 1)" gives 3 and position 2. Without a bracket, left(-1) returns the whole text, which then
    // has to be a number by itself or the error below is thrown.
    const int cut = text.indexOf(QLatin1Char(')'));
    bool ok = false;
    const int number = text.left(cut).toInt(&ok);
    if (!ok)
        throw ValueError(QStringLiteral("The row \"%1\" does not begin with its number").arg(text));
    selected_step_id = number - 1;
    _enable_disable_edit_button();
}

void StepsDialog::_enable_disable_edit_button()
{
    // With no valid step the button keeps the state it had.
    if (selected_step_id < 0 || selected_step_id >= updated_step_list.size())
        return;
    // These types must match the ones that _on_view_edit handles: a type enabled only here would
    // give a button that does nothing.
    switch (updated_step_list[selected_step_id].step_type) {
    case StepType::LOAD:
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET:
    case StepType::RUN_SQL:
        ui.viewEditStepPushButton->setEnabled(true);
        break;
    default:
        ui.viewEditStepPushButton->setEnabled(false);
    }
}

// --- striking out

void StepsDialog::_on_remove_step()
{
    QListWidget *list = ui.stepsListWidget;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    // Also met after the last row has been struck out or a step's text has been edited, as both
    // leave no row selected.
    if (selected.isEmpty()) {
        alerts->error(QStringLiteral("Please select a step to remove."), {.user_error = true});
        return;
    }
    // A loading step is protected only in the first position; one further down can be struck out
    // like any other step.
    if (list->currentRow() == 0 && !updated_step_list.isEmpty() && is_load_step(updated_step_list.first().step_type)) {
        alerts->error(QStringLiteral("Cannot remove data loading step."), {.user_error = true});
        return;
    }
    const int row = list->currentRow();
    if (row < 0)
        return;
    strike_out(selected.first());
    // Striking a row out twice records its position once. The step itself stays in
    // updated_step_list until OK, so later rows keep their numbers.
    if (!removed_step_id_list.contains(row)) {
        removed_step_id_list.append(row);
        std::sort(removed_step_id_list.begin(), removed_step_id_list.end());
    }
    // Moves on to the next row, so repeated clicks strike out one step after another: striking out
    // position 1 of 4 makes 2 current, and the handler sets selected_step_id to 2. After the last
    // row nothing is current, and the next click asks for a selection.
    if (selected_step_id < updated_step_list.size()) {
        const int next = selected_step_id + 1;
        if (next < list->count())
            list->setCurrentRow(next, QItemSelectionModel::Select);
        else
            list->setCurrentItem(nullptr);
    }
    change_made = true;
}

void StepsDialog::_on_remove_all_steps()
{
    QListWidget *list = ui.stepsListWidget;
    // Starts over with fresh rows, so earlier strikes and their recorded positions go together and
    // the loop below sets both again.
    list->clear();
    removed_step_id_list.clear();
    for (int i = 0; i < updated_step_list.size(); ++i) {
        // Passing the list as parent appends the item and makes the list its owner, so no addItem
        // call is needed.
        auto *item = new QListWidgetItem(QString::number(i + 1) + QStringLiteral(") ") + updated_step_list[i].get_friendly_name(), list);
        // A loading step in first place stays: with one loading step and three others, positions
        // 1, 2 and 3 are recorded. If the first step is of another type, position 0 is struck out
        // as well.
        if (i == 0 && is_load_step(updated_step_list.first().step_type))
            continue;
        strike_out(item);
        removed_step_id_list.append(i);
    }
    change_made = true;
}

// --- snippet parameters

QString StepsDialog::_get_snippet_params_as_code(const Step &step)
{
    // Turns the stored parameters into editable Python text. The snippet's own code is decoded to
    // get its metadata, which with the step yields the assignments;
    // _get_updated_snippet_params_dict reads the edited text back.
    if (!step.step_params.contains(StepParam::SNIPPET_PARAMS))
        throw AssertionError(QStringLiteral("The snippet step has no %1").arg(step_param_name(StepParam::SNIPPET_PARAMS)));
    const QString py_file = step.step_params.value(StepParam::SNIPPET_PATH).toString();
    const QString code = decode_code_block(step.step_params.value(StepParam::CODE_BLOCK).toString());
    const SnippetMeta meta = SnippetHelper::get_snippet_meta(py_file, code);
    const QString assigner = DataPrepC::get_snippet_params_assigner(step, meta, 0, true, false);
    // The heading is a Python comment, so it is not an assignment when the text is parsed again.
    return QStringLiteral("# Update snippet parameters for ") + meta.name_for_users + QStringLiteral("\n\n") + assigner;
}

QVariant StepsDialog::_get_updated_snippet_params_dict(const QVariant &snippet_params_dict, const QString &new_statement)
{
    // Parsed, never run: only "name = constant" lines at the top level are taken.
    const QList<PyAssignment> statements = parse_python_assignments(new_statement);
    StepTableEntries entries = step_table_entries(snippet_params_dict);
    for (const PyAssignment &a : statements) {
        // An assignment that is not a constant, or that is None, leaves the parameter at its old
        // value. With a = 1 and b = 2 stored, the text "a = 5", "b = None", "c = 7" gives a = 5
        // and b = 2; c matches no stored name and is dropped, so editing can neither add nor
        // remove parameters. If a name is assigned twice, the later value wins.
        if (a.name.isEmpty() || !a.is_constant || !a.value || a.value->kind == PyValue::Kind::None)
            continue;
        for (auto &entry : entries)
            if (entry.first == a.name)
                entry.second = py_value_to_variant(*a.value);
    }
    // The result keeps the kind of container that came in: a map stays a map, and anything else
    // becomes a step table built from the entries in their order.
    if (snippet_params_dict.typeId() == QMetaType::QVariantMap) {
        QVariantMap m;
        for (const auto &entry : entries)
            m.insert(entry.first, entry.second);
        return m;
    }
    return make_step_table(entries);
}

// --- viewing and editing one step

QListWidgetItem *StepsDialog::_edited_row() const
{
    // Row i shows position i; after a text edit's deselect there is no selected item at all.
    return ui.stepsListWidget->item(selected_step_id);
}

void StepsDialog::_on_view_edit()
{
    // Guards the list accesses here and in the two methods called below, which use
    // selected_step_id without testing it again.
    if (selected_step_id < 0 || selected_step_id >= updated_step_list.size())
        return;
    const StepType type = updated_step_list[selected_step_id].step_type;
    switch (type) {
    case StepType::LOAD:
        _change_load_step_source();
        return;
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RUN_CODE:
    case StepType::RUN_SNIPPET:
    case StepType::RUN_SQL:
        _edit_step_text(type);
        return;
    default:
        return;
    }
}

void StepsDialog::_change_load_step_source()
{
    logger().debug(QStringLiteral("LOAd_STEP_WILL_CHANGE"));
    const Explore2ResultPtr picked = pick_load_step_source(this);
    // No choice, or a choice without a connection, leaves the step and the change flags as they
    // were.
    if (!picked || !picked->conn_conf)
        return;
    Step &step = updated_step_list[selected_step_id];
    const QVariant stored = step.step_params.value(StepParam::CONN_CONF);
    if (stored.isValid() && !stored.isNull()) {
        const ConnConfPtr current = ConnConfFactory::create_or_get(stored);
        // Picking a source equal to the stored one counts as no change, so the row does not turn
        // green.
        if (current && current->equals(*picked->conn_conf))
            return;
    }
    // A new source for the first step is reported through its own flag, with the node and sampling
    // settings beside it, and does not set change_made.
    if (selected_step_id == 0) {
        load_step_changed = true;
        load_step_new_node = picked->node;
        sampling_settings = picked->sampling_settings;
    } else {
        // Only the first step loads the worksheet; another loading step is an ordinary edit.
        change_made = true;
    }
    // The configuration itself (a copy), not its dictionary: the dictionary leaves out S3 keys
    // and database passwords, which the worksheet needs to load the new source. The tab loads
    // the source from it and writes a fresh loading step of its own.
    step.step_params.insert(StepParam::CONN_CONF, QVariant::fromValue(picked->conn_conf->clone()));
    // The text and icon are worked out after the insert above, so both show the new source.
    if (QListWidgetItem *row = _edited_row()) {
        row->setText(_get_step_text(updated_step_list, selected_step_id));
        row->setForeground(QColor(QStringLiteral("green")));
        row->setIcon(_get_icon(step));
    }
}

void StepsDialog::_edit_step_text(StepType type)
{
    const int pos = selected_step_id;
    // Refers into updated_step_list, so that list must not be replaced or resized while this
    // method runs.
    const StepParams &params = updated_step_list[pos].step_params;
    // A missing parameter throws before an editor opens, so the user is never shown an empty text
    // in place of the step's own.
    auto required = [&](StepParam key) {
        if (!params.contains(key))
            throw KeyError(QStringLiteral("The step has no %1").arg(step_param_name(key)));
        return params.value(key);
    };

    QString shown;
    switch (type) {
    case StepType::RUN_FILTER: shown = required(StepParam::FILTER_EXPRESSION).toString(); break;
    case StepType::RUN_FORMULA: shown = required(StepParam::FORMULA_EXPRESSION).toString(); break;
    case StepType::RUN_CODE:
    case StepType::RUN_SQL: shown = decode_code_block(required(StepParam::CODE_BLOCK).toString()); break;
    case StepType::RUN_SNIPPET: shown = _get_snippet_params_as_code(updated_step_list[pos]); break;
    default: return;
    }

    // Two texts are kept: shown stays the step's original, against which changes are judged, while
    // text_to_show becomes the refused text when the editor has to open again.
    QString text_to_show = shown;
    for (;;) {
        // Each pass builds a new editor; the loop repeats only after a refused text.
        FlexEditDialog editor(this);
        editor.resize(600, 400);
        editor.ui.firstPushButton->hide();
        editor.ui.secondPushButton->hide();
        ValueEdit *edit = editor.ui.mainPlainTextEdit;
        QObject *highlighter = nullptr;
        switch (type) {
        case StepType::RUN_FILTER:
            editor.setWindowTitle(QStringLiteral("Edit Filter Step"));
            highlighter = new VMRHighlighter(edit->document(), false);
            break;
        case StepType::RUN_FORMULA:
            editor.setWindowTitle(QStringLiteral("Edit Formula Step"));
            highlighter = new VMRHighlighter(edit->document(), true);
            break;
        case StepType::RUN_CODE:
            editor.setWindowTitle(QStringLiteral("Edit Code Step"));
            highlighter = new VMRPythonHighlighter(edit->document());
            break;
        case StepType::RUN_SNIPPET:
            editor.setWindowTitle(QStringLiteral("Edit Snippet Parameters"));
            highlighter = new VMRPythonHighlighter(edit->document());
            break;
        default:
            editor.setWindowTitle(QStringLiteral("Edit SQL Step"));
            highlighter = new VMRSQLHighlighter(edit->document());
            break;
        }
        edit->setProperty("highlighter", QVariant::fromValue(highlighter));
        // The box holds lines of any length (a filter on a long value of the data), laying out
        // what it shows.
        edit->set_value(text_to_show);
        if (type == StepType::RUN_FORMULA) {
            // A member and not a local, because the button's handler _on_display_udf_code reads it
            // while the editor is open. It is emptied first so that the functions of a step edited
            // earlier do not show up here.
            udf_codes.clear();
            if (params.contains(StepParam::UDF_DEF_CODE_LIST)) {
                for (const QVariant &code : params.value(StepParam::UDF_DEF_CODE_LIST).toList())
                    udf_codes += code.toString() + QStringLiteral("\n\n");
                editor.ui.firstPushButton->setText(QStringLiteral("View UDF code"));
                editor.ui.firstPushButton->show();
                // The button belongs to this pass's editor, so the connection ends with it and
                // does not pile up over several edits.
                connect(editor.ui.firstPushButton, &QPushButton::clicked, this,
                        [this] { run_ui_guarded([this] { _on_display_udf_code(); }); });
            }
        }
        // Code and SQL keep their own line layout; filters and formulas are left to the editor's
        // usual wrapping.
        if (type == StepType::RUN_CODE || type == StepType::RUN_SNIPPET || type == StepType::RUN_SQL)
            edit->setWordWrapMode(QTextOption::NoWrap);

        if (editor.exec() != QDialog::Accepted)
            return;
        const QString new_text = edit->value();
        // Compared with the original even after a refusal, so putting the old text back ends the
        // edit without marking a change.
        if (new_text == shown)
            return;

        Step &step = updated_step_list[pos];
        try {
            switch (type) {
            case StepType::RUN_FILTER: step.step_params.insert(StepParam::FILTER_EXPRESSION, new_text); break;
            case StepType::RUN_FORMULA: step.step_params.insert(StepParam::FORMULA_EXPRESSION, new_text); break;
            case StepType::RUN_CODE: step.step_params.insert(StepParam::CODE_BLOCK, encode_code_block(new_text)); break;
            case StepType::RUN_SNIPPET: {
                QVariant updated;
                // A syntax error becomes a refusal, so the user gets the text back to mend. The
                // new values are complete before the insert below, so a refused text leaves the
                // step's parameters untouched.
                try {
                    updated = _get_updated_snippet_params_dict(step.step_params.value(StepParam::SNIPPET_PARAMS), new_text);
                } catch (const PythonSyntaxError &e) {
                    throw EditRefused(QStringLiteral("The snippet parameters are not valid Python:\n") + e.message());
                }
                step.step_params.insert(StepParam::SNIPPET_PARAMS, updated);
                break;
            }
            // Only RUN_SQL gets here, as the first switch has already returned for types without
            // an editor.
            default: {
                const QString table_name = step.step_params.value(StepParam::TABLE_NAME).toString();
                // The statement must still hold the step's stored table name in the same case: for
                // "sales", a text that only says "Sales" is refused.
                if (!new_text.contains(table_name, Qt::CaseSensitive))
                    throw EditRefused(QStringLiteral("Could not find table name\n") + table_name +
                                      QStringLiteral("\nin the updated SQL statement.\n\nPlease continue using the table "
                                                     "name when you first authored the SQL statement"));
                step.step_params.insert(StepParam::CODE_BLOCK, encode_code_block(new_text));
                break;
            }
            }
        } catch (const EditRefused &e) {
            alerts->error(e.message(), {.user_error = true});
            // The refused text, not the original, goes into the next editor, so the user's typing
            // is not lost.
            text_to_show = new_text;
            continue;
        }
        // Set only once the new value is stored; cancelled, unchanged and refused texts do not get
        // this far.
        change_made = true;
        if (QListWidgetItem *row = _edited_row()) {
            row->setText(_get_step_text(updated_step_list, pos));
            row->setForeground(QColor(QStringLiteral("green")));
            // Deselects the row so the green text can be seen, but the row stays current.
            // selected_step_id still points to it, and View/Edit works on the same step again.
            row->setSelected(false);
        }
        return;
    }
}

void StepsDialog::_on_display_udf_code()
{
    FlexEditDialog viewer(this);
    viewer.resize(600, 400);
    viewer.setWindowTitle(QStringLiteral("User Defined Function (UDF) code"));
    viewer.ui.firstPushButton->hide();
    viewer.ui.secondPushButton->hide();
    ValueEdit *edit = viewer.ui.mainPlainTextEdit;
    // Shows what _edit_step_text gathered just before, so it has meaning only while a formula is
    // being edited.
    edit->set_value(udf_codes);
    auto *highlighter = new VMRPythonHighlighter(edit->document(), true);
    edit->setProperty("highlighter", QVariant::fromValue<QObject *>(highlighter));
    edit->setReadOnly(true);
    edit->setWordWrapMode(QTextOption::NoWrap);
    // Replaces the form's own buttons: the text is read-only and exec's result is ignored, so
    // there is nothing to accept.
    viewer.ui.buttonBox->setStandardButtons(QDialogButtonBox::Close);
    viewer.exec();
}

// --- data-preparation commands

void StepsDialog::_update_steps_from_dp()
{
    // If this throws, the former steps, strikes and messages are all still in place, since nothing
    // has been assigned yet.
    auto [steps, errors] = WorksheetManager::process_dp_commands(dp_content);
    updated_step_list = copy_steps(steps);
    // A line break is put in only when both parts have text: notes "A" and errors "B" give "A", a
    // break and "B", while errors alone give "B". Starting from dp_import_notes and not from
    // dp_errors keeps errors of an earlier run from coming back.
    dp_errors = dp_import_notes.isEmpty() || errors.isEmpty() ? dp_import_notes + errors
                                                              : dp_import_notes + QLatin1Char('\n') + errors;
    // The rebuilt rows show no strikes, so none may drop whatever now sits at those positions.
    removed_step_id_list.clear();
    // Steps made from commands count as a change even when the user touches nothing, because they
    // are new to the worksheet.
    change_made = true;
    _display_steps();
    ui.showDPErrorsPushButton->setVisible(dp_errors.length() > 0);
}

void StepsDialog::_on_edit_dp()
{
    QInputDialog box(this);
    box.setWindowTitle(QStringLiteral("Excel Data Prep"));
    box.setInputMode(QInputDialog::TextInput);
    box.setLabelText(QStringLiteral("You can manually edit Data Prep (.dp) commands that has been detected:"));
    box.setTextValue(dp_content);
    box.resize(600, 500);
    // Without this option a text input is a single-line field, which does not suit commands spread
    // over several lines.
    box.setOption(QInputDialog::UsePlainTextEditForTextInput, true);
    if (box.exec() != QDialog::Accepted)
        return;
    // Stored before the rebuild, so if that fails the next opening shows the edited commands
    // again. A rebuild that succeeds replaces the whole step list, including edits made to single
    // steps.
    dp_content = box.textValue();
    _update_steps_from_dp();
}

void StepsDialog::_on_show_dp_errors()
{
    QInputDialog box(this);
    box.setWindowTitle(QStringLiteral("Excel Data Prep Errors"));
    box.setInputMode(QInputDialog::TextInput);
    box.setLabelText(QStringLiteral("Following errors happened while processing changes:"));
    box.setTextValue(dp_errors);
    box.resize(500, 300);
    box.setOption(QInputDialog::UsePlainTextEditForTextInput, true);
    box.setCancelButtonText(QString());
    // The result and the box's text are ignored, so whatever is typed here changes nothing.
    box.exec();
}

} // namespace velmora
