/*
 * Holds what the launch dialogs share: the image list with its version check, the advanced
 * options, automatic shut-down and the state of OK. A derived dialog builds its form, hands the
 * widgets over through bind_common_widgets, and may call the other methods only after that. The
 * chosen image is found by the combo's item data as an index into m_shown_templates, so combo and
 * list must be filled together. OK depends on size_allows_launch, which the derived dialog
 * answers, and on m_template_needs_newer_app, which the version check sets.
 */
#include "cloud/fleet_launchers/launch_dialog_base.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "appdefs/app_def.h"
#include "core/base/log_manager.h"
#include "core/base/user_node_conf.h"
#include "core/base/version_number.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include <climits>

namespace velmora {

using velmoracore::VersionNumber;

// The form does not exist yet at this point, so nothing here may touch m_w.
LaunchDialogBase::LaunchDialogBase(QWidget *parent)
    : VMRDialog(parent), app_version(AppDef::APP_VERSION()), user_node_conf(velmoracore::user_node_conf_glbl())
{
}

// Call it once the form is built and before the derived dialog connects the button box, because
// connections from that box's accepted and rejected to this dialog are removed here.
void LaunchDialogBase::bind_common_widgets(const CommonWidgets &w)
{
    m_w = w;
    // OK accepts only through the dialog's own check.
    QObject::disconnect(m_w.button_box, &QDialogButtonBox::accepted, this, nullptr);
    QObject::disconnect(m_w.button_box, &QDialogButtonBox::rejected, this, nullptr);
    // Restricts typing to digits but accepts an empty field, which is why
    // check_template_and_shutdown tests for that. A validator does not filter setText, so
    // _persist_auto_shutdown_minutes looks at the characters again.
    m_w.auto_shutdown_line_edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    // The version warning keeps the room of the longest, shown or not, so an image that warns
    // never moves OK under the pointer.
    const QString longest_version = QStringLiteral("00.00.000");
    // Both texts come from the functions that also build the real warnings, so the reserved room
    // follows any change of wording.
    PlaceKeeper::keep_room_of_largest(m_w.instance_template_warning_label,
                                      {_needs_newer_app_text(longest_version, longest_version),
                                       _newer_app_recommended_text(longest_version, longest_version)});
}

// Used when the image cannot be launched with this app; the text below is for an image that still
// can.
QString LaunchDialogBase::_needs_newer_app_text(const QString &app, const QString &min)
{
    return QStringLiteral("A new Cloud Worker version is available but not compatible with your app\n"
                          "Current App version : ") +
           app + QStringLiteral("\nMin required App version : ") + min +
           QStringLiteral(" \nPlease upgrade your app, or choose an older Cloud Worker version");
}

QString LaunchDialogBase::_newer_app_recommended_text(const QString &app, const QString &rec)
{
    return QStringLiteral("A new Velmora AI Cloud Worker version is available\nYour App version : ") + app +
           QStringLiteral(" \nRecommended App version : ") + rec +
           QStringLiteral(" \nPlease consider upgrading your app to the latest version");
}

// Gives none for an empty combo, for data that is no number and for an index outside the list. The
// index counts in display order, which may differ from the order in which the caller passed the
// images.
std::optional<velmoracore::InstanceTemplate> LaunchDialogBase::selected_instance_template() const
{
    const QVariant data = m_w.instance_template_combobox->currentData();
    bool ok = false;
    const int i = data.toInt(&ok);
    if (!data.isValid() || !ok || i < 0 || i >= m_shown_templates.size())
        return std::nullopt;
    return m_shown_templates[i];
}

QString LaunchDialogBase::entered_name() const { return m_w.name_edit->text(); }

// The arrow itself is the state, with no separate flag: down means open. Setting the arrow
// anywhere else changes what this returns.
bool LaunchDialogBase::advanced_options_on() const { return m_w.advanced_button->arrowType() == Qt::DownArrow; }

// This toggles, so code that wants the options open must first ask advanced_options_on, or it
// would close them.
void LaunchDialogBase::_on_advanced_button()
{
    m_w.advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _update_widget_visibility();
}

// Also called once at the start, to bring the options in line with the arrow the form was built
// with.
void LaunchDialogBase::_update_widget_visibility()
{
    m_w.advanced_options_widget->setVisible(advanced_options_on());
    adjustSize();
}

void LaunchDialogBase::fill_templates(const QList<velmoracore::InstanceTemplate> &templates)
{
    m_w.instance_template_combobox->clear();
    // Set before the first item is added, because adding it can run the derived dialog's change
    // handler, which looks the image up in this list.
    m_shown_templates = templates;
    for (int i = 0; i < templates.size(); ++i)
        m_w.instance_template_combobox->addItem(templates[i].friendly_name, i);
    // A refill that leaves no image leaves no warning of the previous one standing.
    if (templates.isEmpty()) {
        m_template_needs_newer_app = false;
        _hide_version_warning_message();
    }
    _update_ok_button();
}

// An image whose minimum is above the app version blocks OK; one whose recommended version is
// above it only warns. With app 2.1, a minimum of 2.2 blocks, while minimum 2.0 and recommended
// 2.3 warns and leaves OK enabled. Equal versions count as met.
void LaunchDialogBase::_compare_selected_version_with_app_version_and_warn_user()
{
    // Reset before anything can fail, so neither the block nor the warning of the previous image
    // outlives a change of selection.
    m_template_needs_newer_app = false;
    _hide_version_warning_message();
    const auto tmpl = selected_instance_template();
    if (tmpl) {
        try {
            const VersionNumber app = VersionNumber::parse(app_version);
            if (VersionNumber::parse(tmpl->min_app_version) > app) {
                m_template_needs_newer_app = true;
                _show_version_warning_message(_needs_newer_app_text(app_version, tmpl->min_app_version));
            } else if (VersionNumber::parse(tmpl->rec_app_version) > app) {
                _show_version_warning_message(_newer_app_recommended_text(app_version, tmpl->rec_app_version));
            }
        } catch (const std::exception &) {
            // A version that cannot be parsed ends the comparison with a log entry; the image is
            // then neither warned about nor blocked.
            logger().error(QStringLiteral("Unable to parse and compare versions."), true);
        }
    }
    _update_ok_button();
}

// Opens the advanced options first if they are closed, then shows the text.
void LaunchDialogBase::_show_version_warning_message(const QString &message)
{
    if (!advanced_options_on())
        _on_advanced_button();
    m_w.instance_template_warning_label->setText(message);
    m_w.instance_template_warning_label->setVisible(true);
}

void LaunchDialogBase::_hide_version_warning_message() { m_w.instance_template_warning_label->setVisible(false); }

// Has to run after every change of size or image, since nothing else recomputes the state. A
// button box without an OK button is left alone.
void LaunchDialogBase::_update_ok_button()
{
    if (QPushButton *ok = m_w.button_box->button(QDialogButtonBox::Ok))
        ok->setEnabled(size_allows_launch() && !m_template_needs_newer_app);
}

// Zero and negative minutes both mean off. The field then keeps whatever text it has.
void LaunchDialogBase::_adjust_auto_shutdown()
{
    const int minutes = user_node_conf.user_settings__auto_shut_down_minutes;
    if (minutes > 0) {
        m_w.auto_shutdown_check->setChecked(true);
        m_w.auto_shutdown_line_edit->setText(QString::number(minutes));
    } else {
        m_w.auto_shutdown_check->setChecked(false);
    }
}

// Stores -1 when the box is unchecked or the text is not a plain number. With the box checked,
// "90" stores 90 and "3000000000" stores INT_MAX.
void LaunchDialogBase::_persist_auto_shutdown_minutes()
{
    const QString text = m_w.auto_shutdown_line_edit->text();
    bool digits = !text.isEmpty();
    // Compares with ASCII digits, as QChar::isDigit would also accept digits of other scripts.
    for (QChar c : text)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    int minutes = -1;
    if (digits && m_w.auto_shutdown_check->isChecked()) {
        bool ok = false;
        // The text is known to be digits only, so a failed conversion can only mean that the
        // number is too large.
        const qlonglong v = text.toLongLong(&ok);
        // Beyond the setting's range (or beyond 64 bits): as long as it can hold.
        minutes = ok && v <= INT_MAX ? int(v) : INT_MAX;
    }
    user_node_conf.user_settings__auto_shut_down_minutes = minutes;
}

// Reports the first missing answer and returns false, on which the caller keeps the dialog open.
// The size is not checked here; that is left to the derived dialog. An empty minutes field matters
// only while the box is checked.
bool LaunchDialogBase::check_template_and_shutdown()
{
    if (!selected_instance_template()) {
        alerts->error(QStringLiteral("Please select a Cloud Worker version"), {.user_error = true});
        return false;
    }
    if (m_w.auto_shutdown_check->isChecked() && m_w.auto_shutdown_line_edit->text().isEmpty()) {
        alerts->error(QStringLiteral("Please enter the minutes of inactivity"), {.user_error = true});
        return false;
    }
    return true;
}

} // namespace velmora
