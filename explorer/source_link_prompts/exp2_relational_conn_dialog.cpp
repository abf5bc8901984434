/*
 * Builds the input rows of a database connection dialog from the field table of its connection
 * kind, and turns the typed text back into a validated configuration. Each generated box carries
 * its field's name as a dynamic property; that name links the box to the saved value on the way in
 * and to the value map on the way out. The constructor lays out the rows, connects the buttons,
 * loads the regions and, for an edit, fills in the saved values. OK checks the input by building a
 * configuration and dropping it; get_conn_conf() builds it again from the same boxes.
 */
#include "explorer/source_link_prompts/exp2_relational_conn_dialog.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"

#include <QLabel>
#include <QPixmap>

namespace velmora {

using velmoracore::CloudRegionPtr;
using velmoracore::RelationalConnConf;

namespace {
// Key of the dynamic property that holds a box's field name. The place that writes it and the two
// that read it must agree on the key, or values lose their field.
const char *const FIELD_NAME = "field_name";
}

// The steps depend on each other: _setup_ui() creates button_box, which _create_event_handlers()
// connects, and _load_regions() empties the region box, so a region can be selected after it but
// not before. Saved values come last because they overwrite the sample name and the field
// defaults.
Exp2RelationalConnDialog::Exp2RelationalConnDialog(QWidget *parent, velmoracore::VMRConn type,
                                                   velmoracore::DefinedConnectionPtr conn, CloudRegionPtr initial)
    : Exp2ConnDialogBase(parent, std::move(conn), std::move(initial)), ui(std::make_unique<sql_link_form_base>()),
      conn_type(type) {
    ui->setupUi(this);
    conn_user_friendly_name = _get_user_friendly_name();
    const QString title = conn_user_friendly_name + QStringLiteral(" Connection");
    setWindowTitle(title);
    ui->conn_title_label->setText(title);
    if (const auto path = velmoracore::VMRConnIcons::get_icon_path(conn_type))
        ui->conn_img_label->setPixmap(QPixmap(*path).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    _initial_conn_conf = _conn_conf_class()->create();
    ui->conn_name_line_edit->setText(QStringLiteral("Sample ") + conn_user_friendly_name + QStringLiteral(" conn"));
    _setup_ui();
    _create_event_handlers();
    _load_regions(ui->region_combo);
    if (initial_region)
        _set_selected_region(initial_region);
    if (edit_mode)
        _populate_ui_with_conn_conf_to_edit();
}

Exp2RelationalConnDialog::~Exp2RelationalConnDialog() = default;

velmoracore::ConnConfClassPtr Exp2RelationalConnDialog::_conn_conf_class() const {
    return velmoracore::ConnConfClassFactory::get_conn_conf_class(conn_type);
}

QString Exp2RelationalConnDialog::_get_user_friendly_name() const {
    return velmoracore::VMRConnNames::get_name(conn_type);
}

// Adds one label and one box for each field that asks for automatic display. With three such
// fields the rows are 4, 5 and 6, and the button box lands in row 7.
void Exp2RelationalConnDialog::_setup_ui() {
    QSizePolicy label_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QSizePolicy box_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    box_policy.setHorizontalStretch(1);
    dynamic_field_line_edits.clear();
    grid_row_index = STARTING_GRID_ROW_INDEX;
    bool focused = false;
    for (const velmoracore::ConnFieldDesc &f : _conn_conf_class()->fields) {
        // A field without a UI entry, or with auto_display off, gets no box, so its value is not
        // among those _create_conn_conf() collects.
        const auto m = f.ui_map();
        if (!m || !m->auto_display)
            continue;
        auto *label = new QLabel(this);
        label->setObjectName(QStringLiteral("dynamic_field_label_%1").arg(grid_row_index));
        label->setText(m->visible_name + (m->is_required ? QStringLiteral(" : ") : QStringLiteral(" (Optional): ")));
        label_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
        label->setSizePolicy(label_policy);
        ui->gridLayout->addWidget(label, grid_row_index, 0, 1, 1, Qt::AlignLeft);

        auto *box = new QLineEdit(this);
        box->setObjectName(QStringLiteral("dynamic_field_line_edit_%1").arg(grid_row_index));
        box->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
        box->setProperty(FIELD_NAME, f.name);
        // A default becomes real text and is submitted like typed input; a tip is a placeholder,
        // which text() does not return. The tip is used where there is no default to fill the box.
        if (m->default_value && !m->default_value->isEmpty())
            box->setText(*m->default_value);
        else if (m->tip && !m->tip->isEmpty())
            box->setPlaceholderText(*m->tip);
        if (m->is_password)
            box->setEchoMode(QLineEdit::Password);
        box_policy.setHeightForWidth(box->sizePolicy().hasHeightForWidth());
        box->setSizePolicy(box_policy);
        ui->gridLayout->addWidget(box, grid_row_index, 1, 1, 1);
        if (!focused) {
            box->setFocus();
            focused = true;
        }
        dynamic_field_line_edits.append(box);
        ++grid_row_index;
    }
    button_box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    button_box->setObjectName(QStringLiteral("button_box"));
    ui->gridLayout->addWidget(button_box, grid_row_index, 1, 1, 1);
}

void Exp2RelationalConnDialog::_create_event_handlers() {
    connect(button_box, &QDialogButtonBox::accepted, this, &Exp2RelationalConnDialog::_on_ok);
    connect(button_box, &QDialogButtonBox::rejected, this, &Exp2RelationalConnDialog::_on_cancel);
}

void Exp2RelationalConnDialog::_set_selected_region(const CloudRegionPtr &region_to_set) {
    _select_region(ui->region_combo, region_to_set);
}

void Exp2RelationalConnDialog::_populate_ui_with_conn_conf_to_edit() {
    if (!edit_mode)
        return;
    // The region is fixed during an edit: the box shows the connection's own region and is then
    // disabled.
    _set_selected_region(conn_to_edit->region);
    ui->region_combo->setEnabled(false);
    ui->conn_name_line_edit->setText(conn_to_edit->name);
    if (conn_to_edit->tree_path)
        ui->conn_tree_path_line_edit->setText(*conn_to_edit->tree_path);
    // An edit keeps the access right: a read-only connection stays read-only unless unticked.
    ui->readonly_check->setChecked(!conn_to_edit->can_write);
    const auto saved = std::dynamic_pointer_cast<RelationalConnConf>(conn_to_edit->conn_conf);
    if (!saved)
        return;
    for (QLineEdit *box : std::as_const(dynamic_field_line_edits)) {
        // A missing or null saved value leaves the box as _setup_ui() filled it, with its default
        // or tip.
        const QVariant v = saved->value(box->property(FIELD_NAME).toString());
        if (v.isValid() && !v.isNull())
            box->setText(v.toString());
    }
}

// Collects the text of the generated boxes, empty ones as empty strings, and applies it to a clone
// of the saved configuration or to a new one. assign() gets the clone and not the saved object, so
// that a refused or cancelled edit does not write into the stored connection.
std::pair<std::shared_ptr<RelationalConnConf>, QString> Exp2RelationalConnDialog::_create_conn_conf() {
    const auto cls = _conn_conf_class();
    QVariantMap values;
    for (QLineEdit *box : std::as_const(dynamic_field_line_edits))
        values.insert(box->property(FIELD_NAME).toString(), box->text());
    std::shared_ptr<RelationalConnConf> conf;
    const auto saved = edit_mode ? std::dynamic_pointer_cast<RelationalConnConf>(conn_to_edit->conn_conf) : nullptr;
    if (saved && saved->conn_type == conn_type) {
        // Fields without a box and the stored query survive the edit.
        conf = std::static_pointer_cast<RelationalConnConf>(saved->clone());
        // Emptied before assign(), so that entries taken over from the saved configuration do not
        // mix with what the new input leaves there.
        conf->unconverted_values.clear();
        cls->assign(*conf, values);
    } else {
        // insert() replaces a value already under this key, so a new configuration starts with
        // this text in sql_query whatever the boxes held.
        values.insert(QStringLiteral("sql_query"), QStringLiteral("sql_query"));
        conf = cls->create(values);
    }
    const auto [field, error] = velmoracore::VMRValidator::validate(*conf);
    if (error.isEmpty())
        return {conf, {}};
    // The message names the field as the user sees it: a field "db_host" shown as "Host" gives
    // "Host field is not valid." and the error on the next line. Without a visible name the
    // internal one stays.
    QString shown = field;
    for (const velmoracore::ConnFieldDesc &f : cls->fields) {
        if (f.name != field)
            continue;
        if (const auto m = f.ui_map()) {
            if (!m->visible_name.isEmpty())
                shown = m->visible_name;
            break;
        }
    }
    return {nullptr, shown + QStringLiteral(" field is not valid.\nError: ") + error};
}

// Checks region, field values and connection name in this order and stops at the first problem, so
// one press of OK raises at most one alert from here.
bool Exp2RelationalConnDialog::_validate() {
    if (!get_selected_region()) {
        alerts->error(NO_REGION_TEXT, {.user_error = true});
        return false;
    }
    const auto [conf, error] = _create_conn_conf();
    if (!conf) {
        alerts->error(error, {.user_error = true});
        return false;
    }
    if (get_conn_name().isEmpty()) {
        alerts->error(QStringLiteral("You must enter connection name"), {.user_error = true});
        return false;
    }
    return true;
}

// Without accept() the dialog stays open with its input, ready to be corrected.
void Exp2RelationalConnDialog::_on_ok() {
    if (_validate())
        accept();
}

void Exp2RelationalConnDialog::_on_cancel() { close(); }

// Reads the boxes anew at each call. If validation fails, the user sees the error and the caller
// gets null, so the result must be tested before use.
velmoracore::ConnConfPtr Exp2RelationalConnDialog::get_conn_conf() {
    const auto [conf, error] = _create_conn_conf();
    if (!conf) {
        alerts->error(error, {.user_error = true});
        return nullptr;
    }
    return conf;
}

CloudRegionPtr Exp2RelationalConnDialog::get_selected_region() {
    return _region_at(ui->region_combo, ui->region_combo->currentIndex());
}

QString Exp2RelationalConnDialog::get_conn_name() { return ui->conn_name_line_edit->text(); }

std::optional<QString> Exp2RelationalConnDialog::get_tree_path() {
    const QString t = ui->conn_tree_path_line_edit->text();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

} // namespace velmora
