/*
 * Ties the dialog's controls to one shared settings record, in both directions. A user's edit runs
 * a handler that changes the record, and most handlers then call _apply_data() to show the whole
 * record again, as one change may move other figures. The row and percentage controls are
 * refreshed with their signals blocked; the technique and engine boxes are not, so setting them
 * from the record runs their handlers. The cloud check box stands apart: it has no handler and
 * reaches the record in selected_sampling_settings().
 */
#include "app/common_visuals/advanced_settings_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/sampling_text.h"
#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "forms/subset_expert_form/subset_expert_form.h"

#include <QSignalBlocker>

namespace velmora {

using velmoracore::VMREng;

namespace {

// The two halves wrap a label's text as bold rich text and have to be used as a pair.
const QString BOLD_OPEN = QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">");
const QString BOLD_CLOSE = QStringLiteral("</span></p></body></html>");

} // namespace

AdvancedSettingsDialog::AdvancedSettingsDialog(QWidget *parent,
                                               std::shared_ptr<velmoracore::SamplingSettings> sampling_settings)
    : VMRDialog(parent), ui(std::make_unique<Ui_AdvancedSamplingSettingsDialogBase>()),
      _sampling_settings(std::move(sampling_settings))
{
    // The member is tested because the parameter has been moved from. The methods below use the
    // record without a null check, so a dialog is never built without one.
    if (!_sampling_settings)
        throw velmoracore::ValueError(QStringLiteral("The advanced sampling dialog needs sampling settings"));
    ui->setupUi(this);
    setWindowIcon(icons().settings_icon);
    // The boxes are filled before the handlers are connected; the other way round, choosing the
    // first engine would write Auto over the record's own engine.
    _create_ui();
    _create_event_handlers();
    _apply_data();
    // This has to follow _apply_data(), where selecting the record's engine runs
    // _on_engine_changed(), which sets this box by engine. A record with Spark and the flag off
    // would have the box ticked there, and is put right here.
    ui->run_steps_only_on_cloud_checkbox->setChecked(_sampling_settings->run_steps_only_on_cloud);
    adjustSize();
}

// Defined here because the header only declares the Ui class, and the unique_ptr needs the
// complete type to delete it.
AdvancedSettingsDialog::~AdvancedSettingsDialog() = default;

void AdvancedSettingsDialog::_create_ui()
{
    // These labels are also the values: the chosen text goes to the record as it stands, and is
    // found again by comparing it in upper case with technique_upper(). A renamed label has to
    // keep matching there.
    for (const char *t : {"All", "Top", "Random", "Bottom"})
        ui->sampling_technique_combobox->addItem(QString::fromLatin1(t));
    const std::pair<const char *, VMREng> engines[] = {
        {"Auto", VMREng::AUTO},   {"Pandas", VMREng::PANDAS},        {"SPARK", VMREng::SPARK},
        {"DASK", VMREng::DASK},   {"RAPIDS (GPU)", VMREng::RAPIDS}, {"RAPIDS+DASK (Parallel GPU)", VMREng::RAPIDS_DASK},
    };
    // The engine travels as the item's data, so its label can change without touching what is
    // stored or looked up.
    for (const auto &[text, eng] : engines)
        ui->engine_combo_box->addItem(QString::fromLatin1(text), int(eng));
    ui->read_rows_node_combo->addItem(QStringLiteral("All"), QStringLiteral("All"));
    ui->sampling_technique_combobox->setCurrentIndex(0);
    ui->engine_combo_box->setCurrentIndex(0);
    ui->read_rows_node_combo->setCurrentIndex(0);
}

void AdvancedSettingsDialog::_create_event_handlers()
{
    using velmoracore::run_ui_guarded;
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->read_percentage_app_spin_box, &QSpinBox::valueChanged, this,
            [this] { run_ui_guarded([this] { _on_read_percentage_value_changed(); }); });
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this,
            [this] { run_ui_guarded([this] { _on_read_rows_app_line_edit_value_changed(); }); });
    connect(ui->read_rows_node_combo, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([this] { _on_read_rows_node_combo_value_changed(); }); });
    connect(ui->engine_combo_box, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([this] { _on_engine_changed(); }); });
    connect(ui->sampling_technique_combobox, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([this] { _on_sampling_technique_changed(); }); });
    connect(ui->run_steps_only_on_cloud_help_button, &QToolButton::clicked, this,
            [this] { run_ui_guarded([this] { _on_help_button(ui->run_steps_only_on_cloud_help_button); }); });
}

// Technique and engine come first because their handlers may run here and change the record, the
// technique's with a nested _apply_data(). The steps after them then read the record as those
// handlers left it. The nesting ends because a box already at the wanted index sends no signal.
void AdvancedSettingsDialog::_apply_data()
{
    _apply_data_to_sampling_technique();
    _apply_data_to_engine();
    _apply_data_to_sample_size_app();
    _apply_data_to_sample_size_node();
    _apply_data_to_percentage_spin_box();
    _apply_data_to_total_rows_label();
    _apply_data_to_file_size();
}

void AdvancedSettingsDialog::_apply_data_to_sampling_technique()
{
    // Matched without letter case, as the sampling engine reads the technique.
    auto *combo = ui->sampling_technique_combobox;
    const QString wanted = _sampling_settings->technique_upper();
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).toUpper() == wanted) {
            combo->setCurrentIndex(i); // not blocked: a change runs the technique handler
            return;
        }
    }
}

void AdvancedSettingsDialog::_apply_data_to_engine()
{
    // With no engine in the record the box stays as it is, and the record stays without one until
    // the box changes.
    if (!_sampling_settings->engine)
        return;
    const int index = ui->engine_combo_box->findData(int(*_sampling_settings->engine));
    if (index >= 0)
        ui->engine_combo_box->setCurrentIndex(index);
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_app()
{
    // Unblocked, the new text would run the handler and feed the shown count back into the record
    // in the middle of a refresh. Without a count, the field keeps its text.
    const QSignalBlocker block(ui->read_rows_app_line_edit);
    if (_sampling_settings->sample_size_app)
        ui->read_rows_app_line_edit->setText(SamplingText::grouped(*_sampling_settings->sample_size_app));
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_node()
{
    const QSignalBlocker block(ui->read_rows_node_combo);
    if (_sampling_settings->sample_size_node)
        ui->read_rows_node_combo->setCurrentText(SamplingText::grouped(*_sampling_settings->sample_size_node));
}

void AdvancedSettingsDialog::_apply_data_to_percentage_spin_box()
{
    _set_read_percentage_app_spin_box(_sampling_settings->sample_size_app_percentage);
}

void AdvancedSettingsDialog::_set_read_percentage_app_spin_box(int percentage)
{
    // A spin box clamps a value outside its range; the blocker keeps such a clamped figure from
    // being written back as if the user had chosen it.
    const QSignalBlocker block(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(percentage);
}

void AdvancedSettingsDialog::_apply_data_to_total_rows_label()
{
    // A source without a known row count shows 0.
    const auto rows = velmoracore::NumberUtil::round_int_to_readable_number(_sampling_settings->total_rows);
    ui->estimated_total_rows_label->setText(BOLD_OPEN + QStringLiteral("~") + SamplingText::grouped(rows) + BOLD_CLOSE);
}

void AdvancedSettingsDialog::_apply_data_to_file_size()
{
    // An unknown or negative size is shown as 0 bytes.
    const qint64 bytes = std::max<qint64>(0, _sampling_settings->total_size_in_bytes.value_or(0));
    ui->file_size_label->setText(BOLD_OPEN + TextUtil::bytes_to_text(bytes) + BOLD_CLOSE);
}

VMREng AdvancedSettingsDialog::_get_selected_engine() const
{
    return VMREng(ui->engine_combo_box->currentData().toInt());
}

QString AdvancedSettingsDialog::_get_selected_sampling_technique() const
{
    return ui->sampling_technique_combobox->currentText();
}

std::int64_t AdvancedSettingsDialog::_get_selected_sample_size_app()
{
    if (const auto n = SamplingText::parse_count(ui->read_rows_app_line_edit->text()))
        return *n;
    // This signal is not blocked, but the handler returns without touching the record when the
    // text holds no count.
    ui->read_rows_app_line_edit->setText(QString());
    return 0;
}

std::int64_t AdvancedSettingsDialog::_get_selected_sample_size_node()
{
    if (const auto n = SamplingText::parse_count(ui->read_rows_node_combo->currentText()))
        return *n;
    // Not blocked either, and here it matters: if the text changes, the handler takes the empty
    // text as all rows and updates the record, though this method returns 0.
    ui->read_rows_node_combo->setCurrentText(QString());
    return 0;
}

void AdvancedSettingsDialog::_on_engine_changed()
{
    const VMREng engine = _get_selected_engine();
    _sampling_settings->engine = engine;
    // Picking an engine resets the box: off for Auto and Pandas, on for the others. The user can
    // still change it afterwards, until the engine changes again.
    ui->run_steps_only_on_cloud_checkbox->setChecked(engine != VMREng::AUTO && engine != VMREng::PANDAS);
}

void AdvancedSettingsDialog::_on_read_percentage_value_changed()
{
    _sampling_settings->change_with_percentage(ui->read_percentage_app_spin_box->value());
    _apply_data();
}

void AdvancedSettingsDialog::_on_read_rows_app_line_edit_value_changed()
{
    const auto n = SamplingText::parse_count(ui->read_rows_app_line_edit->text());
    // An emptied or half-typed field leaves both the record and the field alone, so the user can
    // go on typing; the last valid count stays in force.
    if (!n)
        return;
    _sampling_settings->change_with_sample_size_app(*n, false);
    _apply_data();
}

void AdvancedSettingsDialog::_on_read_rows_node_combo_value_changed()
{
    const auto n = SamplingText::parse_count(ui->read_rows_node_combo->currentText());
    if (!n) {
        // Anything that is not a count ("All", empty, half typed) means all rows; the
        // combo keeps what the user chose or typed.
        // With no known total, no count is kept at all (a count of 0 would read one row).
        if (_sampling_settings->total_rows)
            _sampling_settings->change_with_sample_size_node(*_sampling_settings->total_rows, false);
        else
            _sampling_settings->sample_size_node.reset();
        // Leaving before _apply_data() is what keeps the combo's text: with 5,000 total rows, a
        // refresh could put a number in place of the "All" just chosen.
        return;
    }
    _sampling_settings->change_with_sample_size_node(*n, false);
    _apply_data();
}

void AdvancedSettingsDialog::_on_sampling_technique_changed()
{
    _sampling_settings->change_with_sampling_technique(_get_selected_sampling_technique());
    _apply_data();
}

void AdvancedSettingsDialog::_on_help_button(QToolButton *btn_clicked)
{
    // The help shown is the button's own tool tip, so its wording is kept in one place.
    alerts->information(btn_clicked->toolTip(), {.title = QStringLiteral("Help")});
}

// Call this before reading the cloud flag, as nothing else here stores it. The pointer is to the
// same record the opener passed in, already changed by each edit, so an opener that wants its old
// settings after Cancel has to pass a copy.
std::shared_ptr<velmoracore::SamplingSettings> AdvancedSettingsDialog::selected_sampling_settings()
{
    _sampling_settings->run_steps_only_on_cloud = ui->run_steps_only_on_cloud_checkbox->isChecked();
    return _sampling_settings;
}

} // namespace velmora
