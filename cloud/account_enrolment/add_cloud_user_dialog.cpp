/*
 * Lets the user enrol an AWS account by picking a region and either a local profile or typed keys,
 * optionally creating a new user on the way. OK validates the form, then starts one of two
 * background tasks through thread_manager, and Cancel or closing asks a running task to stop. The
 * finish handlers restore the form; on success they put the stored region into region and accept
 * the dialog, on failure they leave it open for another try. m_running_task ties the two sides
 * together: it is set after a start and cleared first thing when a task ends.
 */
#include "cloud/account_enrolment/add_cloud_user_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "cloud/account_enrolment/create_user_thread.h"
#include "cloud/account_enrolment/save_user_info_thread.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"
#include "core/base/op_result_error_code.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/net/vmr_docs_page_url.h"
#include "forms/account_enrolment_form/account_enrolment_form.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>

namespace velmora {

using velmoracore::CloudRegionPtr;
using velmoracore::CloudRegions;

namespace {

// The list of messages wins, and the single message is used only when the list is empty; details
// follow in either case. Messages "a" and "b" with details "c" give three lines, and a result
// without any text gives an empty string.
QString result_details(const velmoracore::OPResult &r)
{
    QStringList lines = r.msgs;
    if (lines.isEmpty() && r.msg)
        lines << *r.msg;
    if (r.details && !r.details->isEmpty())
        lines << *r.details;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// The form must exist before _setup_ui touches it, and the handlers are connected last so that
// filling the controls triggers none of them. When local profiles exist, keys passed in are filled
// into hidden fields, and the profile is still used until the user ticks the box for own
// credentials.
AddCloudUserDialog::AddCloudUserDialog(QWidget *parent, CloudRegionPtr region_,
                                       const std::optional<QString> &access_key,
                                       const std::optional<QString> &secret_key)
    : VMRDialog(parent)
{
    fleet_control = &CloudAppManagerFactory::get_singleton();
    region = std::move(region_);
    thread_manager = std::make_unique<ThreadManager>();
    save_user_info_thread_is_running = false;
    ui = std::make_unique<Ui_AccountEnrolmentForm>();
    ui->setupUi(this);
    setWindowIcon(icons().cloud_icon);
    _setup_ui();
    _create_event_handlers();
    // Written after the wiring: no handler runs, and the keys switch nothing.
    if (access_key && !access_key->isEmpty())
        ui->aws_access_key_edit->setText(*access_key);
    if (secret_key && !secret_key->isEmpty())
        ui->aws_secret_key_edit->setText(*secret_key);
}

// Defaulted here, where the form header is included, because deleting the form through its
// unique_ptr needs the complete type.
AddCloudUserDialog::~AddCloudUserDialog() = default;

// Hiding comes first, since _initialize_local_profile may show the key fields again. In the
// opposite order a user without profiles would have no place to enter keys. The size is adjusted
// last, when it is settled which controls are visible.
void AddCloudUserDialog::_setup_ui()
{
    _initialize_ui_visibility();
    _load_regions();
    _initialize_local_profile();
    adjustSize();
}

void AddCloudUserDialog::_initialize_ui_visibility()
{
    _change_visibility_access_key_controls(false);
    _change_visibility_create_new_user_controls(false);
    _disable_mfa();
    _hide_process_message();
}

void AddCloudUserDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &AddCloudUserDialog::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &AddCloudUserDialog::_on_cancel);
    connect(ui->create_new_user_checkbox, &QCheckBox::stateChanged, this,
            &AddCloudUserDialog::_on_create_new_user_checkbox_changed);
    connect(ui->i_will_enter_my_credentials_checkbox, &QCheckBox::stateChanged, this,
            &AddCloudUserDialog::_on_i_will_enter_my_credentials_checkbox_changed);
    connect(ui->no_cloud_account_button, &QPushButton::clicked, this, &AddCloudUserDialog::_on_no_cloud_account_button);
}

// --- regions, profiles, chosen credentials

void AddCloudUserDialog::_load_regions()
{
    // This entry carries no data, which is how _selected_cloud_region_def recognises that no
    // region was chosen.
    ui->cloud_region_combo->addItem(QStringLiteral("Please select"));
    // Every AWS region, not only those of accounts already stored: a first account needs one.
    for (const CloudRegionPtr &r : CloudRegions::get_aws_region_catalogue())
        ui->cloud_region_combo->addItem(r->long_name + QStringLiteral("  [") + r->name + QStringLiteral("] "),
                                        r->hash_key());
    if (!region || !region->is_aws())
        return;
    // A region given by value (of an account) matches the catalogue's region of its name.
    CloudRegionPtr listed;
    // A region name that the lookup rejects is no error for the dialog: the placeholder stays
    // selected and the user picks a region.
    try {
        listed = CloudRegions::find(QStringLiteral("AWS"), region->name);
    } catch (const velmoracore::VMRError &) {
        return;
    }
    // The hash key is the link between the list and the region objects: it is stored as item data
    // above, searched here and resolved again in _selected_cloud_region_def.
    const int index = ui->cloud_region_combo->findData(listed->hash_key());
    if (index != -1)
        ui->cloud_region_combo->setCurrentIndex(index);
}

QStringList AddCloudUserDialog::_get_aws_local_profiles() { return velmoracore::CloudConfManager::list_local_profiles(); }

void AddCloudUserDialog::_set_aws_local_profile_combobox_items(const QStringList &profiles)
{
    ui->aws_local_profile_combobox->clear();
    for (const QString &p : profiles)
        ui->aws_local_profile_combobox->addItem(p, p);
}

// Without profiles the choice itself disappears and the key fields are shown for good. The combo
// box then stays at zero entries, which _get_selected_cloud_auth and _validate both read as "typed
// keys".
void AddCloudUserDialog::_initialize_local_profile()
{
    const QStringList profiles = _get_aws_local_profiles();
    if (!profiles.isEmpty()) {
        _set_aws_local_profile_combobox_items(profiles);
        return;
    }
    ui->aws_local_profile_label->hide();
    ui->aws_local_profile_combobox->hide();
    ui->i_will_enter_my_credentials_checkbox->hide();
    _change_visibility_access_key_controls(true);
}

// Returns null while the placeholder is selected, and _validate turns that into a marked combo box
// before a task can start.
CloudRegionPtr AddCloudUserDialog::_selected_cloud_region_def() const
{
    const QVariant key = ui->cloud_region_combo->currentData();
    if (!key.isValid() || key.toString().isEmpty())
        return nullptr;
    return CloudRegions::find_with_hash_key(CloudRegions::get_aws_region_catalogue(), key.toString());
}

// Exactly one part of the result is filled. With profile "dev" selected and the box unticked it is
// a null auth and "dev"; with the box ticked, or without profiles, it is the typed keys and an
// empty profile name. Empty keys are not refused here, that is up to _validate; nullopt is
// returned only for an empty profile name.
std::optional<EnrolmentAuth> AddCloudUserDialog::_get_selected_cloud_auth() const
{
    if (ui->aws_local_profile_combobox->count() > 0 && !ui->i_will_enter_my_credentials_checkbox->isChecked()) {
        const QString profile = ui->aws_local_profile_combobox->currentText();
        if (profile.isEmpty())
            return std::nullopt;
        return EnrolmentAuth{nullptr, profile};
    }
    // Pasted keys often carry a line break; AWS keys hold no blanks.
    velmoracore::AwsCredentials keys;
    keys.access_key_id = ui->aws_access_key_edit->text().trimmed();
    keys.secret_access_key = ui->aws_secret_key_edit->text().trimmed();
    return EnrolmentAuth{std::make_shared<const velmoracore::AWSCloudAuth>(keys), QString()};
}

// --- visibility and enabled states

void AddCloudUserDialog::_change_visibility_access_key_controls(bool visible)
{
    ui->aws_access_key_edit->setVisible(visible);
    ui->aws_access_key_label->setVisible(visible);
    ui->aws_secret_key_edit->setVisible(visible);
    ui->aws_secret_key_label->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_new_user_controls(bool visible)
{
    ui->username_edit->setVisible(visible);
    ui->username_label->setVisible(visible);
    ui->email_edit->setVisible(visible);
    ui->email_label->setVisible(visible);
    ui->is_vmr_admin_check->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_user_checkbox(bool visible)
{
    ui->create_new_user_checkbox->setVisible(visible);
}

// The profile list is disabled and not cleared, so the earlier selection is back when the user
// unticks the box.
void AddCloudUserDialog::_change_enabled_state_local_profile(bool enabled)
{
    ui->aws_local_profile_combobox->setEnabled(enabled);
    ui->aws_local_profile_label->setEnabled(enabled);
}

// Only OK is switched. Cancel stays usable during a task, which is the way to interrupt it.
void AddCloudUserDialog::_change_enabled_state_button_box(bool enabled)
{
    if (QPushButton *ok = ui->button_box->button(QDialogButtonBox::Ok))
        ok->setEnabled(enabled);
}

void AddCloudUserDialog::_show_process_message(const QString &message)
{
    ui->process_status_label->setText(message);
    ui->process_status_label->setVisible(true);
}

void AddCloudUserDialog::_hide_process_message() { ui->process_status_label->setVisible(false); }

void AddCloudUserDialog::_disable_mfa()
{
    ui->enable_mfa_check->hide();
    ui->mfa_label->hide();
    ui->mfe_edit->hide();
    ui->mfe_edit->setText(QString());
}

void AddCloudUserDialog::_on_create_new_user_checkbox_changed()
{
    _change_visibility_create_new_user_controls(ui->create_new_user_checkbox->isChecked());
}

// The two credential sources exclude each other on screen, in line with the test in
// _get_selected_cloud_auth, which reads the same checkbox.
void AddCloudUserDialog::_on_i_will_enter_my_credentials_checkbox_changed()
{
    const bool checked = ui->i_will_enter_my_credentials_checkbox->isChecked();
    _change_visibility_access_key_controls(checked);
    _change_enabled_state_local_profile(!checked);
}

// --- validation, OK, Cancel, setup guide

void AddCloudUserDialog::_set_control_in_valid(QWidget *widget)
{
    widget_animator->set_animation_to_widget(widget, INVALID_STYLE);
}

// Every check runs even after one has failed, so the user sees all the fields to correct at once.
bool AddCloudUserDialog::_validate()
{
    bool result = true;
    auto mark = [&](QWidget *w) {
        _set_control_in_valid(w);
        result = false;
    };
    // This is the exact opposite of the profile condition in _get_selected_cloud_auth. The two
    // have to change together, or keys would be used unchecked or demanded when a profile is used.
    // The text is trimmed as it is there, so a field of blanks counts as empty.
    if (ui->aws_local_profile_combobox->count() == 0 || ui->i_will_enter_my_credentials_checkbox->isChecked()) {
        if (ui->aws_access_key_edit->text().trimmed().isEmpty())
            mark(ui->aws_access_key_edit);
        if (ui->aws_secret_key_edit->text().trimmed().isEmpty())
            mark(ui->aws_secret_key_edit);
    }
    if (ui->create_new_user_checkbox->isChecked()) {
        if (ui->username_edit->text().isEmpty())
            mark(ui->username_edit);
        if (ui->email_edit->text().isEmpty())
            mark(ui->email_edit);
    }
    if (ui->enable_mfa_check->isChecked() && ui->mfe_edit->text().isEmpty())
        mark(ui->mfe_edit);
    if (!_selected_cloud_region_def())
        mark(ui->cloud_region_combo);
    return result;
}

// OK is disabled only after a start has succeeded, so a failed start leaves the dialog ready for
// another try. For the create task this is also what keeps a second click from starting it twice.
void AddCloudUserDialog::_on_ok()
{
    if (!_validate())
        return;
    if (ui->create_new_user_checkbox->isChecked()) {
        if (_start_create_user_thread()) {
            _show_process_message(QStringLiteral("Creating new user and saving your settings.."));
            _change_enabled_state_button_box(false);
        }
    } else if (_start_save_user_info_thread()) {
        _show_process_message(QStringLiteral("Saving your settings.."));
        _change_enabled_state_button_box(false);
    }
}

void AddCloudUserDialog::_on_cancel() { close(); }

// Accepting, rejecting and closing a visible dialog all pass through here, so this one place
// covers each way out. requestInterruption only sets a flag and does not wait, so the task may
// still be running when the dialog has gone. After success the pointer is already null.
void AddCloudUserDialog::done(int r)
{
    // A rejected run stores nothing: the task checks the request before each AWS call and
    // before storing.
    if (r != QDialog::Accepted && m_running_task)
        m_running_task->requestInterruption();
    QDialog::done(r);
}

void AddCloudUserDialog::_open_setup_guide()
{
    QDesktopServices::openUrl(QUrl(velmoracore::VMRDocsPageUrl::CLOUD_ACTIVATION()));
}

void AddCloudUserDialog::_on_no_cloud_account_button()
{
    const auto answer = alerts->question(
        QStringLiteral("If you do not have an Amazon Web Services (AWS) account you can create one for free.\n\n"
                       "Would you like to view the setup guide?"),
        {.title = QStringLiteral("Cloud account needed"),
         .buttons = alerts->Yes | alerts->No,
         .default_button = alerts->Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    if (answer == alerts->Yes)
        _open_setup_guide();
}

// --- tasks

bool AddCloudUserDialog::_start_create_user_thread()
{
    const std::optional<EnrolmentAuth> auth = _get_selected_cloud_auth();
    if (!auth) {
        alerts->error(QStringLiteral("Could not read cloud auth info"));
        return false;
    }
    // The widgets are read here, before the start, because Qt allows them to be used only on the
    // GUI thread. The region is not null at this point, as _on_ok has validated it.
    auto *create_user_thread =
        new CreateUserThread(this, _selected_cloud_region_def(), *auth, ui->username_edit->text(),
                             ui->email_edit->text(), ui->is_vmr_admin_check->isChecked());
    thread_manager->start_thread(create_user_thread, [this](VMRThread *t) {
        _create_user_thread_finished(static_cast<CreateUserThread *>(t));
    });
    m_running_task = create_user_thread;
    return true;
}

void AddCloudUserDialog::_create_user_thread_finished(CreateUserThread *create_user_thread)
{
    logger().debug(QStringLiteral("User create finished"));
    // Cleared before any message box or accept, so that done() cannot ask a finished task to stop.
    m_running_task = nullptr;
    _change_enabled_state_button_box(true);
    _hide_process_message();
    // Missing credentials are reported on their own, ahead of the general failure text below.
    if (create_user_thread->cloud_auth_missing) {
        alerts->error(QStringLiteral("Could not read cloud auth info"), {.details = result_details(create_user_thread->op_result)});
        return;
    }
    if (create_user_thread->success()) {
        // Set before accept, so the region is in place for whoever reads it once the dialog has
        // returned.
        region = create_user_thread->stored_region;
        accept();
        close();
        return;
    }
    alerts->error(QStringLiteral("We couldn't create a user for you. \n Please check details"),
                  {.details = result_details(create_user_thread->op_result)});
}

bool AddCloudUserDialog::_start_save_user_info_thread()
{
    try {
        const std::optional<EnrolmentAuth> auth = _get_selected_cloud_auth();
        // The flag is a second guard besides the disabled OK button: while a save is running no
        // other one is created.
        if (!auth || save_user_info_thread_is_running) {
            alerts->error(QStringLiteral("Could not read cloud auth info"));
            return false;
        }
        auto *save_user_info_thread = new SaveUserInfoThread(this, _selected_cloud_region_def(), *auth);
        // Raised before the start so that the flag already holds when the task runs; the catch
        // block lowers it again if the start throws.
        save_user_info_thread_is_running = true;
        thread_manager->start_thread(save_user_info_thread, [this](VMRThread *t) {
            _user_info_save_finished(static_cast<SaveUserInfoThread *>(t));
        });
        m_running_task = save_user_info_thread;
        return true;
    } catch (...) {
        // A failed start never leaves OK refused for the rest of the dialog's life.
        save_user_info_thread_is_running = false;
        alerts->error(QStringLiteral("Could not save AWS user info"), {.exc_info = true});
        logger().error(QStringLiteral("Could not save AWS user info"), true);
        return false;
    }
}

void AddCloudUserDialog::_user_info_save_finished(SaveUserInfoThread *save_user_info_thread)
{
    save_user_info_thread_is_running = false;
    m_running_task = nullptr;
    logger().debug(QStringLiteral("User info thread finished."));
    const velmoracore::OPResult &result = save_user_info_thread->op_result;
    _hide_process_message();
    // The form is restored ahead of all the outcomes below, so OK works again whichever branch
    // returns.
    _change_enabled_state_button_box(true);
    if (save_user_info_thread->cloud_auth_missing) {
        alerts->error(QStringLiteral("Could not read cloud auth info"), {.details = result_details(result)});
        return;
    }
    if (result.success) {
        logger().debug(QStringLiteral("User info saved successfully."));
        region = save_user_info_thread->stored_region;
        accept();
        close();
        return;
    }
    // Denied access gets its own text and title, because the remedy lies in the permissions of the
    // AWS user. Any other error code takes the general wording; both offer the setup guide, and
    // the dialog stays open after either answer.
    const bool denied = result.error_code == velmoracore::OPResultErrorCode::ACCESS_DENIED;
    const QString msg =
        denied ? QStringLiteral("Your AWS user does not have permission to access IAM user information. \n\n"
                                "Would you like to open a browser tab to view our setup guide page?")
               : QStringLiteral("AWS user info could not be saved.\n\n"
                                "Would you like to open a browser tab to view our setup guide page?");
    const auto answer = alerts->question(
        msg, {.details = result_details(result),
              .title = denied ? QStringLiteral("AWS Unauthorised Operation") : QStringLiteral("AWS Error"),
              .buttons = alerts->Yes | alerts->No,
              .default_button = alerts->Yes});
    if (answer == alerts->Yes)
        _open_setup_guide();
}

} // namespace velmora
