/*
 * Asks the user what to do with a worksheet (save it, export its data or apply its steps to
 * another source) and where the result goes. The operation combo drives everything: a change sets
 * one of three mode flags, forgets the earlier destination, and derives from the flags which
 * widgets show. A destination comes either from the path field or from an explorer pick, and
 * output_conn_conf() settles which one counts and adds the row sampling. accept() checks those
 * answers and closes the dialog if they hold. Construction order matters, since the handlers read
 * is_local_file, row_count and the combos as soon as the first operation is set.
 */
#include "modeling/modeling_prompts/save_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/base/file_path_util.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_node.h"
#include "core/cloud/regions.h"
#include "core/data/conn_conf.h"
#include "core/data/eng_conf.h"
#include "core/data/worksheet_manager.h"
#include "explorer/source_browser_window/exp2_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIntValidator>
#include <QPixmap>

namespace velmora {

using velmoracore::ConnConf;
using velmoracore::ConnConfPtr;
using velmoracore::LocalFileConnConf;
using velmoracore::NodeFileConnConf;
using velmoracore::run_ui_guarded;

namespace {

// The lines a warning keeps room for: the longest, the one about data left out, takes three at
// the dialog's width, and one is spare for a wider font.
constexpr int WARNING_LINES = 4;
// The lines a source's or a destination's description and the worker line keep.
constexpr int SUMMARY_LINES = 2;
// In pixels, for both the scaled icon and the minimum height of its row; one value serves both, so
// an arriving icon cannot make the row grow.
constexpr int CONN_PICTURE_SIZE = 32;

// A worker without a name is shown by its instance id, so a warning or summary still tells two
// workers apart.
QString worker_desc(const velmoracore::CloudNode &node)
{
    return node.name.isEmpty() ? node.instance_id : node.name;
}

// Used both as the first entry of the file chooser's filter list and as the preselected filter. Qt
// matches the preselection by its text, so the two have to be the same string.
QString worksheet_filter()
{
    return QStringLiteral("Velmora AI Worksheet (*") + velmoracore::CoreDef::APP_FILE_TYPE + QStringLiteral(")");
}

} // namespace

// Fills the operation combo before connecting it, so adding the items runs no handler. The
// requested operation is set after the connections, and the default path after that.
SaveDialog::SaveDialog(QWidget *parent, bool is_local, const QString &name, SaveMode::Value requested,
                       qint64 rows, velmoracore::WorksheetManager *manager)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().save_icon);
    // Has to be set before the first operation is chosen: the visibility rules and the refusal of
    // Apply Steps both read it.
    is_local_file = is_local;
    // Null is accepted; the browse handlers test it before they look for a worker.
    wsm = manager;
    _populate_combos();
    change_font_size(ui.input_data_label, {.is_bold = true, .weight = QFont::Bold});
    change_font_size(ui.input_conn_summary_label, {.is_italic = true});
    change_font_size(ui.output_data_label, {.is_bold = true, .weight = QFont::Bold});
    change_font_size(ui.output_conn_summary_label, {.is_italic = true});
    change_font_size(ui.cloud_node_label, {.is_italic = true});
    change_font_size(ui.warning_label, {.is_bold = true, .weight = QFont::Bold});
    tab_name = name;
    row_count = rows;
    ui.input_conn_img_label->setText(QString());
    ui.output_conn_img_label->setText(QString());
    // Zero stays enterable because the choice without data writes "0" here. Whether zero is a
    // valid answer is decided in accept(), which knows the sampling choice.
    ui.include_data_rows_edit->setValidator(new QIntValidator(0, std::numeric_limits<int>::max(), this));

    // Handler bodies can throw, for example _update_mode on an unknown mode, and Qt does not
    // support exceptions leaving a slot, so each one runs inside run_ui_guarded.
    connect(ui.advanced_button, &QToolButton::pressed, this, [this] { run_ui_guarded([&] { _on_advanced_button(); }); });
    change_font_size(ui.advanced_button, {.increment_size = 1});
    connect(ui.operation_combo, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([&] { _on_operation_changed(); }); });
    connect(ui.include_data_sampling_combo, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([&] { _include_data_changed(); }); });
    connect(ui.input_conn_browse_button, &QToolButton::clicked, this,
            [this] { run_ui_guarded([&] { _on_input_conn_browse_button_clicked(); }); });
    connect(ui.output_conn_browse_button, &QToolButton::clicked, this,
            [this] { run_ui_guarded([&] { _on_output_conn_browse_button_clicked(); }); });

    _keep_place_across_operations();
    _set_operation_combo_with_mode(requested);
    // Comes after the operation is set, because _update_mode empties the path field and would wipe
    // the default path.
    _set_defaults(requested);
    // A large worksheet starts with its top rows only. The advanced section is toggled as well, so
    // that the user sees the reduced choice instead of finding it out after saving.
    if (row_count > AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE) {
        ui.include_data_sampling_combo->setCurrentText(QStringLiteral("Include Top"));
        ui.include_data_rows_edit->setText(QString::number(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE));
        _on_advanced_button();
    } else {
        ui.include_data_rows_edit->setText(QString::number(row_count));
    }
}

// Every operation's rows, the advanced button and a warning keep their room whether they show or
// not, and a description keeps its lines (a longer one is cut in its paint and whole in its
// tooltip), so choosing an operation, the included data or a source never moves OK under the
// pointer.
void SaveDialog::_keep_place_across_operations()
{
    PlaceKeeper::keep_lines(ui.warning_label, WARNING_LINES);
    for (QLabel *l : {ui.input_conn_summary_label, ui.output_conn_summary_label, ui.cloud_node_label})
        PlaceKeeper::keep_lines(l, SUMMARY_LINES);
    for (QWidget *w : std::initializer_list<QWidget *>{ui.advanced_button, ui.input_data_label, ui.input_conn_browse_button,
                                                        ui.output_data_label, ui.output_conn_browse_button})
        PlaceKeeper::keep_room_when_hidden(w);
    // Exactly one of these two shows at a time: _handle_widget_visibility shows the path field
    // when the description is hidden, and an explorer pick swaps them.
    PlaceKeeper::take_turns({ui.output_conn_summary_label, ui.output_conn_edit});
    // A connection's picture comes and goes beside its description: the row is as tall as the
    // tallest of them from the start.
    for (QFrame *row : {ui.input_conn_frame, ui.output_conn_frame}) {
        const QMargins m = row->layout()->contentsMargins();
        // Both rows are measured with the output row's widgets, so they differ by their own
        // margins at most. With margins of 5 above and below, a 40-pixel description and nothing
        // taller, the row gets at least 50 pixels.
        row->setMinimumHeight(m.top() + m.bottom() +
                              std::max({CONN_PICTURE_SIZE, ui.output_conn_summary_label->height(),
                                        ui.output_conn_edit->sizeHint().height(),
                                        ui.output_conn_browse_button->sizeHint().height()}));
    }
}

// Operations.

QString SaveDialog::_get_save_mode_combo_text(SaveMode::Value mode)
{
    // _handle_local_save selects the export operation by its text, so "Export Data" has to stay
    // the same in both places.
    switch (mode) {
    case SaveMode::SAVE:
        return QStringLiteral("Save Worksheet");
    case SaveMode::SAVE_AS:
        return QStringLiteral("Save Worksheet As");
    case SaveMode::EXPORT_DATA:
        return QStringLiteral("Export Data");
    case SaveMode::APPLY_STEPS:
        return QStringLiteral("Apply Steps to another Data Source");
    }
    return {};
}

QIcon SaveDialog::_get_save_mode_combo_icon(SaveMode::Value mode) const
{
    return mode == SaveMode::SAVE || mode == SaveMode::SAVE_AS ? icons().save_icon : icons().export_data_icon;
}

void SaveDialog::_populate_combos()
{
    _populate_operation_combo();
}

void SaveDialog::_populate_operation_combo()
{
    // The combo's row number is used as the mode's value when an operation is set or read, so
    // members() has to yield the values from 0 upwards without gaps. The number stored as item
    // data is not what the handlers read.
    for (SaveMode::Value mode : SaveMode::members())
        ui.operation_combo->addItem(_get_save_mode_combo_icon(mode), _get_save_mode_combo_text(mode), int(mode));
}

void SaveDialog::_set_operation_combo_with_mode(SaveMode::Value mode)
{
    // Selecting the row that is already current emits no signal, as with the first operation in a
    // freshly filled combo. The direct call below makes sure the mode is applied in that case too;
    // for another row it runs a second time with the same outcome.
    ui.operation_combo->setCurrentIndex(int(mode));
    _on_operation_changed();
}

void SaveDialog::_on_operation_changed()
{
    // Reads the combo, not a passed mode. If the request was Apply Steps on a local file, the
    // signal's run has already gone back to row 0, so the direct call in
    // _set_operation_combo_with_mode finds row 0 and does not show the message again.
    const SaveMode::Value mode = SaveMode::from_value(ui.operation_combo->currentIndex());
    _update_mode(mode);
    if (mode == SaveMode::APPLY_STEPS && is_local_file) {
        // Before the dialog is on screen (opened in this mode) the box goes over its window:
        // over a hidden dialog it would open at the screen's corner.
        QWidget *over = isVisible() || !parentWidget() ? static_cast<QWidget *>(this) : parentWidget()->window();
        MsgBox(over).information(QStringLiteral(
            "Applying steps to a different data source is not supported for Local Files.\n\nPlease read your data "
            "using a Cloud Worker to flexibly switch between data sources. If you need to use a local data source, "
            "please upload it to a cloud location first."));
        // Changing the row calls this handler again, and that inner call resets the flags, title
        // and fields for the first operation.
        ui.operation_combo->setCurrentIndex(0);
    }
}

// Leaves exactly one of the three flags set. Save and Save As share save_mode, so code that must
// tell them apart has to look at the combo.
void SaveDialog::_update_mode(int mode)
{
    save_mode = false;
    export_data_mode = false;
    apply_steps_mode = false;
    switch (mode) {
    case SaveMode::SAVE:
    case SaveMode::SAVE_AS:
        save_mode = true;
        setWindowTitle(QStringLiteral("Save Worksheet"));
        break;
    case SaveMode::EXPORT_DATA:
        export_data_mode = true;
        setWindowTitle(QStringLiteral("Export Data"));
        break;
    case SaveMode::APPLY_STEPS:
        apply_steps_mode = true;
        setWindowTitle(QStringLiteral("Apply Steps"));
        break;
    default:
        throw velmoracore::ValueError(QStringLiteral("Unknown mode ") + QString::number(mode));
    }
    // A destination picked for another operation is not this one's answer.
    _output_picked = false;
    // The old _output_conn_conf may stay in place: with _output_picked off, output_conn_conf()
    // ignores it and reads the path field, which is emptied here.
    ui.cloud_node_label->setText(QString());
    ui.output_conn_edit->setText(QString());
    _handle_widget_visibility();
}

// Gives the two save operations a ready path in the user's folder; the others start without a
// destination. _output_picked stays off, so this path counts as typed and the user can edit it.
void SaveDialog::_set_defaults(SaveMode::Value mode)
{
    if (mode != SaveMode::SAVE && mode != SaveMode::SAVE_AS)
        return;
    const QString path = QDir(_get_app_path()).filePath(_get_default_file_name());
    ui.output_conn_edit->setText(QDir::toNativeSeparators(path));
    _output_conn_conf = std::make_shared<LocalFileConnConf>(QDir::toNativeSeparators(path));
}

// Creates the folder on first use, so asking for the path can write to disk. Throws IOError when
// the folder cannot be made.
QString SaveDialog::_get_app_path()
{
    const QString path = QDir(QDir::homePath()).filePath(QStringLiteral("velmora"));
    if (!QFileInfo::exists(path) && !QDir().mkpath(path))
        throw velmoracore::IOError(QStringLiteral("Could not create the folder ") + path);
    return path;
}

// A tab called "Q1/Q2..final" gives "Q1_Q2_final" plus the worksheet extension. An empty tab name
// becomes "worksheet", and a name that already ends in the extension does not get it twice.
QString SaveDialog::_get_default_file_name() const
{
    // One file-name component: separators, ".." and control characters become "_".
    QString name = tab_name;
    for (QChar &c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    name.replace(QStringLiteral(".."), QStringLiteral("_"));
    if (name.isEmpty())
        name = QStringLiteral("worksheet");
    if (!name.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
        name += velmoracore::CoreDef::APP_FILE_TYPE;
    return name;
}

// Visibility, advanced options and warnings.

bool SaveDialog::advanced_options_on() const
{
    // The arrow itself is the state: down means open. There is no separate flag to keep in step,
    // so changing the arrow anywhere opens or closes the section at the next visibility update.
    return ui.advanced_button->arrowType() == Qt::DownArrow;
}

void SaveDialog::_on_advanced_button()
{
    ui.advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _handle_widget_visibility();
}

// Recomputes visibility from the mode flags, the arrow and the stored connections, so it can be
// called again at any time. Whoever changes one of those has to call it afterwards.
void SaveDialog::_handle_widget_visibility()
{
    const bool any = save_mode || export_data_mode || apply_steps_mode;
    // The included data keeps its room while the user keeps the advanced section open.
    QSizePolicy include = ui.include_data_frame->sizePolicy();
    include.setRetainSizeWhenHidden(advanced_options_on());
    ui.include_data_frame->setSizePolicy(include);
    ui.advanced_button->setVisible(save_mode);
    ui.include_data_frame->setVisible(save_mode && advanced_options_on());
    ui.output_conn_browse_button->setVisible(any);
    ui.output_data_label->setVisible(any);
    // A description stands in for the path field where the destination is picked in the explorer.
    // A local worksheet being exported keeps the editable path, while one on a worker shows the
    // description; applying steps shows the description in both cases.
    const bool summary = is_local_file ? apply_steps_mode : (export_data_mode || apply_steps_mode);
    ui.output_conn_summary_label->setVisible(summary);
    // The connection alone is not enough: _set_defaults fills it, and it outlives a change of
    // operation. An icon is due only for a pick made under the current operation.
    ui.output_conn_img_label->setVisible(summary && _output_picked && _output_conn_conf != nullptr);
    ui.output_conn_edit->setVisible(!summary);
    ui.input_conn_browse_button->setVisible(apply_steps_mode);
    ui.input_data_label->setVisible(apply_steps_mode);
    ui.input_conn_img_label->setVisible(apply_steps_mode && _input_conn_conf != nullptr);
    ui.input_conn_summary_label->setVisible(apply_steps_mode);
    ui.cloud_node_label->setVisible(apply_steps_mode);
    // A warning does not survive a change of operation or a press of the advanced button. Code
    // that needs one has to call _display_warning after this method.
    ui.warning_label->setVisible(false);
    adjustSize();
}

void SaveDialog::_display_warning(const QString &warning)
{
    ui.warning_label->setText(warning);
    ui.warning_label->setVisible(true);
    adjustSize();
}

void SaveDialog::_hide_warning()
{
    ui.warning_label->setVisible(false);
    adjustSize();
}

// Included data.

QString SaveDialog::_get_include_data_sampling_combo_value() const
{
    const QString text = ui.include_data_sampling_combo->currentText().toLower();
    if (text.startsWith(QLatin1String("include all")))
        return QStringLiteral("ALL");
    if (text.startsWith(QLatin1String("include top")))
        return QStringLiteral("TOP");
    if (text.startsWith(QLatin1String("include bottom")))
        return QStringLiteral("BOTTOM");
    // The choice that leaves data out ends here as well, so "ALL" does not prove that data is
    // included. include_data tells that, and the row count is set to 0 for that choice.
    return QStringLiteral("ALL");
}

void SaveDialog::_include_data_changed()
{
    const QString text = ui.include_data_sampling_combo->currentText().toLower();
    include_data = !text.startsWith(QLatin1String("do not"));
    // Proposes a row count for the new choice, replacing what was typed. If the limit were 1,000,
    // a sheet of 800 rows would propose 800 for any included part, and one of 5,000 rows would
    // propose 5,000 for all but 1,000 for top or bottom.
    if (text.startsWith(QLatin1String("include all")) || row_count <= AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE)
        ui.include_data_rows_edit->setText(QString::number(row_count));
    else
        ui.include_data_rows_edit->setText(QString::number(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE));
    ui.include_data_rows_edit->setVisible(include_data);
    ui.include_data_rows_label->setVisible(include_data);
    if (include_data) {
        _hide_warning();
    } else {
        _display_warning(QStringLiteral(
            "Warning: If you do not include any data and loose access to the current data sources, opening the "
            "worksheet later will result in an empty view with steps only. We recommended you to include at least "
            "some data."));
        // Has to follow the proposal above, which would otherwise leave a positive count for a
        // choice without data.
        ui.include_data_rows_edit->setText(QStringLiteral("0"));
    }
}

// Local destination and answers.

std::optional<QString> SaveDialog::_show_local_file_dialog()
{
    const QString filter = worksheet_filter() +
                           QStringLiteral(";; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet (*.parquet);; Csv "
                                          "Part (*.part);; JavaScript Object Notation (*.json);;");
    const QString initial = worksheet_filter();
    const QString start = ui.output_conn_edit->text();
    QString path;
    if (local_file_chooser) {
        path = local_file_chooser(this, QStringLiteral("Save File"), start, filter, initial);
    } else {
        // Qt writes the filter the user ended on back through this pointer, hence the local copy.
        // The value is not read afterwards; the file's extension decides what happens.
        QString selected = initial;
        path = QFileDialog::getSaveFileName(this, QStringLiteral("Save File"), start, filter, &selected);
    }
    if (path.isEmpty())
        return std::nullopt;
    runtime_snapshot().last_used_folder = QFileInfo(path).absolutePath();
    return path;
}

void SaveDialog::_handle_local_save()
{
    const std::optional<QString> path = _show_local_file_dialog();
    if (!path)
        return;
    using velmoracore::FilePathUtil;
    // Picking "report.csv" while saving turns the operation into an export. That switch runs
    // _update_mode, which empties the path field, so the path is written only after it.
    if (!FilePathUtil::has_extension(*path, velmoracore::CoreDef::APP_FILE_TYPE))
        ui.operation_combo->setCurrentText(QStringLiteral("Export Data"));
    if (_refuse_local_file_for_worker(*path))
        return;
    ui.output_conn_summary_label->setText(*path);
    ui.output_conn_edit->setText(*path);
}

// Returns true when the path was refused and the user has been told, in which case the caller has
// to stop. Other extensions return false without a message.
bool SaveDialog::_refuse_local_file_for_worker(const QString &path)
{
    using velmoracore::FilePathUtil;
    // Parquet and Csv Part files are written only by a Cloud Worker.
    QString kind;
    if (FilePathUtil::has_extension(path, QStringLiteral(".parquet")))
        kind = QStringLiteral("Parquet");
    else if (FilePathUtil::has_extension(path, QStringLiteral(".part")))
        kind = QStringLiteral("Csv Part");
    else
        return false;
    alerts->error(kind + QStringLiteral(" files need to be processed on a Cloud Worker. \nPlease select a Cloud "
                                        "Worker file as data destination"),
                  {.title = QStringLiteral("Cloud Worker needed"), .user_error = true});
    return true;
}

// Closes the dialog only when the checks pass; a return inside the lambda skips QDialog::accept()
// and leaves the dialog open with its entries.
void SaveDialog::accept()
{
    run_ui_guarded([&] {
        // A typed path, or a local file picked in the explorer, meets the same rule as the file
        // chooser's: the export would otherwise start and fail.
        const ConnConfPtr output = output_conn_conf();
        // With no destination the cast yields null and the check is skipped, as it is for a
        // destination that is not a local file.
        if (const auto *local = dynamic_cast<const LocalFileConnConf *>(output.get()))
            if (_refuse_local_file_for_worker(local->file_path))
                return;
        const QString sampling = _get_include_data_sampling_combo_value();
        // The row count matters only for a top or bottom part of a saved worksheet. An empty field
        // fails the conversion and "0" fails the minimum, though the field's validator lets 0 be
        // typed.
        if (save_mode && include_data && (sampling == QLatin1String("TOP") || sampling == QLatin1String("BOTTOM"))) {
            bool ok = false;
            const qint64 n = ui.include_data_rows_edit->text().trimmed().toLongLong(&ok);
            if (!ok || n < 1) {
                alerts->error(QStringLiteral("Please enter the number of rows to include, a whole number of at "
                                             "least 1."),
                              {.title = QStringLiteral("Rows to include"), .user_error = true});
                return;
            }
        }
        QDialog::accept();
    });
}

// An input picked earlier is kept when the operation changes, but it is handed out only while
// Apply Steps is chosen.
ConnConfPtr SaveDialog::input_conn_conf() const
{
    return apply_steps_mode ? _input_conn_conf : nullptr;
}

// Builds the answer afresh from the widgets on each call, so it follows later edits of the row
// fields. An explorer pick wins over the path field. Null means that no destination was given;
// accept() does not stop on that, so the caller has to test for it.
ConnConfPtr SaveDialog::output_conn_conf() const
{
    const QString sampling = _get_include_data_sampling_combo_value();
    bool ok = false;
    const qint64 rows = ui.include_data_rows_edit->text().trimmed().toLongLong(&ok);
    auto with_sampling = [&](LocalFileConnConf &conf) {
        conf.sampling_method = sampling;
        // When the field holds no number, the connection keeps the sample size it already had.
        if (ok)
            conf.sample_size = rows;
    };
    if (_output_picked && _output_conn_conf) {
        // A local file picked in the explorer carries the include-data choice like a typed one.
        if (auto *local = dynamic_cast<const LocalFileConnConf *>(_output_conn_conf.get())) {
            // The stored pick is cloned, so that writing the sampling into the answer leaves the
            // pick itself unchanged.
            auto conf = std::static_pointer_cast<LocalFileConnConf>(local->clone());
            with_sampling(*conf);
            return conf;
        }
        return _output_conn_conf;
    }
    // isHidden() asks whether the field itself was hidden. isVisible() would also be false once
    // the dialog has closed, and a typed path read after OK would then be lost.
    if (ui.output_conn_edit->isHidden() || ui.output_conn_edit->text().isEmpty())
        return nullptr;
    auto conf = std::make_shared<LocalFileConnConf>(ui.output_conn_edit->text());
    with_sampling(*conf);
    return conf;
}

// Explorer choices.

void SaveDialog::_on_input_conn_browse_button_clicked()
{
    std::optional<QList<std::shared_ptr<velmoracore::CloudRegion>>> regions;
    std::optional<QStringList> ids;
    // Offers sources in the region of the worksheet's worker. If the worksheet was loaded from a
    // file on that worker, the choice is narrowed to the worker itself. Without a worker both
    // limits stay unset.
    if (wsm && wsm->node) {
        regions = QList<std::shared_ptr<velmoracore::CloudRegion>>{wsm->node->region};
        if (std::dynamic_pointer_cast<NodeFileConnConf>(wsm->ws.load_step_conn_conf()))
            ids = QStringList{wsm->node->instance_id};
    }
    _start_explore(true, regions, std::nullopt, ids);
}

void SaveDialog::_on_output_conn_browse_button_clicked()
{
    using velmoracore::VMRConn;
    const velmoracore::CloudNodePtr worker = wsm ? wsm->node : nullptr;
    // Saving may go to this computer or to a file in the worker's region, on whichever worker
    // there. Exporting is stricter: with a worker, only that one is offered; without one, only
    // local places.
    if (save_mode) {
        QList<std::shared_ptr<velmoracore::CloudRegion>> regions{std::make_shared<velmoracore::LocalRegion>()};
        if (worker)
            regions << worker->region;
        const QString name = _get_default_file_name();
        _start_explore(false, regions, QList<VMRConn>{VMRConn::LOCAL_FILE, VMRConn::NODE_FILE}, std::nullopt, name);
    } else if (export_data_mode) {
        if (!worker)
            _start_explore(false, QList<std::shared_ptr<velmoracore::CloudRegion>>{
                                      std::make_shared<velmoracore::LocalRegion>()});
        else
            _start_explore(false, QList<std::shared_ptr<velmoracore::CloudRegion>>{worker->region}, std::nullopt,
                           QStringList{worker->instance_id});
    } else if (apply_steps_mode) {
        // The destination has to lie in the input's region, so the input comes first. When the
        // input is a file on a worker, the destination is limited to that same worker.
        if (!_input_region) {
            alerts->information(QStringLiteral("Please select input data source first"));
            return;
        }
        std::optional<QStringList> ids;
        if (std::dynamic_pointer_cast<NodeFileConnConf>(_input_conn_conf) && input_node)
            ids = QStringList{input_node->instance_id};
        _start_explore(false, QList<std::shared_ptr<velmoracore::CloudRegion>>{_input_region}, std::nullopt, ids);
    }
}

void SaveDialog::_start_explore(bool is_input, const std::optional<QList<std::shared_ptr<velmoracore::CloudRegion>>> &regions,
                                const std::optional<QList<velmoracore::VMRConn>> &allowed_conn_types,
                                const std::optional<QStringList> &allowed_node_instance_ids,
                                const std::optional<QString> &default_file_name)
{
    // Saving a local worksheet uses the system's file chooser and ignores the limits passed in.
    // Everything else goes through the explorer.
    if (save_mode && is_local_file) {
        _handle_local_save();
        return;
    }
    const Explore2Task task(is_input ? Explore2Mode::SELECT_PATH : Explore2Mode::SAVE,
                            {.ok_button_text = is_input ? QStringLiteral("Select input") : QStringLiteral("Select output"),
                             .regions = regions,
                             .allowed_conn_types = allowed_conn_types,
                             .allowed_node_instance_ids = allowed_node_instance_ids,
                             .default_file_name = default_file_name});
    const Explore2ResultBasePtr result = run_exp2_picker(this, task);
    // A null result, or one of another type, changes nothing, so an earlier pick stays valid.
    if (!result)
        return;
    const auto *picked = dynamic_cast<const Explore2Result *>(result.get());
    if (!picked)
        return;
    _explore2_task_complete(is_input, *picked);
}

void SaveDialog::_explore2_task_complete(bool is_input, const Explore2Result &result)
{
    if (is_input) {
        _input_conn_conf = result.conn_conf;
        _input_region = result.region;
        input_node = result.node;
        input_eng_conf = result.eng_conf;
        ui.input_conn_summary_label->setText(_input_conn_conf ? _input_conn_conf->friendly_long_desc() : QString());
        ui.input_conn_summary_label->setVisible(true);
        _handle_conn_img_label(_input_conn_conf.get(), ui.input_conn_img_label);
    } else {
        _output_conn_conf = result.conn_conf;
        output_node = result.node;
        output_eng_conf = result.eng_conf;
        // From here on output_conn_conf() returns this pick instead of the path field, which is
        // hidden below for that reason.
        _output_picked = true;
        ui.output_conn_summary_label->setText(_output_conn_conf ? _output_conn_conf->friendly_long_desc() : QString());
        ui.output_conn_summary_label->setVisible(true);
        ui.output_conn_edit->setVisible(false);
        _handle_conn_img_label(_output_conn_conf.get(), ui.output_conn_img_label);
    }
    // The steps run on the input's worker and engine, so this line waits for both and never names
    // the output's.
    if (input_node && input_eng_conf)
        ui.cloud_node_label->setText(worker_desc(*input_node) + QStringLiteral(" Cloud Worker and ") +
                                     velmoracore::vmr_eng_name(input_eng_conf->eng) +
                                     QStringLiteral(" data processing engine will be used to apply steps."));
    if (input_node && output_node && input_node->instance_id != output_node->instance_id)
        _display_warning(QStringLiteral("Warning: Data source and destination Cloud Workers are different. \nSource: ") +
                         worker_desc(*input_node) + QStringLiteral(" (will be used)\nDestination: ") +
                         worker_desc(*output_node) + QStringLiteral(" (will be ignored)"));
    // Compares the engine configurations by value, not by pointer, so two separate objects with
    // equal settings raise no warning.
    if (input_eng_conf && output_eng_conf && !(*input_eng_conf == *output_eng_conf))
        _display_warning(QStringLiteral("Warning: Data processing engines are different. \nSource: ") +
                         velmoracore::vmr_eng_name(input_eng_conf->eng) + QStringLiteral(" (will be used)\nDestination: ") +
                         velmoracore::vmr_eng_name(output_eng_conf->eng) + QStringLiteral(" (will be ignored)"));
    adjustSize();
}

void SaveDialog::_handle_conn_img_label(const ConnConf *conn_conf, QLabel *img_label)
{
    if (conn_conf) {
        const std::optional<QString> path = velmoracore::VMRConnIcons::get_icon_path(conn_conf->conn_type);
        // Scaling keeps the proportions: a 64 by 48 icon becomes 32 by 24. Without a connection
        // the label is hidden and its old picture dropped.
        if (path)
            img_label->setPixmap(QPixmap(*path).scaled(CONN_PICTURE_SIZE, CONN_PICTURE_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        img_label->setVisible(true);
    } else {
        img_label->setVisible(false);
        img_label->clear();
    }
}

} // namespace velmora
