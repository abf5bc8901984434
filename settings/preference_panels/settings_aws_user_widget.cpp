/*
 * Lists the stored AWS users, shows the selected one's details and lets the user add, delete or
 * choose the default. Filling the combobox fires its change signal, and that handler sets the
 * current user and the labels, so refresh_ui() selects a user as a side effect. Adding and
 * deleting take effect at once, while the default index and the region refresh wait for save().
 * Whether a secret is held may be answered later by a task, matched to the user still shown.
 */
#include "settings/preference_panels/settings_aws_user_widget.h"

#include "cloud/account_enrolment/add_cloud_user_dialog.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "settings/preference_jobs/check_aws_keys_thread.h"

#include <QSignalBlocker>

namespace velmora {

namespace {
// A source of "profile:work" means the keys come from the profile "work".
const QString PROFILE_PREFIX = QStringLiteral("profile:");
}

SettingsAWSUserWidget::SettingsAWSUserWidget(QWidget *parent, std::function<void()> cloud_user_list_changed_callback)
    : SettingsWidget(parent), _cloud_user_list_changed_callback(std::move(cloud_user_list_changed_callback)),
      ui(std::make_unique<Ui_SettingsAWSUserWidget>())
{
    ui->setupUi(this);
    ui->secret_key_value_label->setWordWrap(true);
    connect(ui->config_combobox, &QComboBox::currentIndexChanged, this, [this]() { _on_selected_cloud_config_changed(); });
    connect(ui->create_user_button, &QPushButton::clicked, this, [this]() { on_show_add_cloud_user_dialog(); });
    connect(ui->delete_push_button, &QPushButton::clicked, this, [this]() { on_delete_user(); });
    // Comes after the connections: the combobox fill inside it must reach the handler, or no user
    // would be current and the labels would stay unfilled.
    refresh_ui();
}

SettingsAWSUserWidget::~SettingsAWSUserWidget() = default;

QList<velmoracore::CloudConfPtr> SettingsAWSUserWidget::_stored_configs() const
{
    // Records only: the keys stay in the secret store.
    return velmoracore::CloudConfManager().get_cloud_config_list(false);
}

// Null when no user is stored. An index outside the list falls back to the first record: index 5
// with two users gives user 0.
velmoracore::CloudConfPtr SettingsAWSUserWidget::_get_default_cloud_conf() const
{
    const auto list = _stored_configs();
    if (list.isEmpty())
        return nullptr;
    const int index = core_conf->cloud__default_config_index;
    return index >= 0 && index < list.size() ? list[index] : list.first();
}

QString SettingsAWSUserWidget::shortened_key(const QString &key)
{
    // Three characters from each end would reveal a key of six or fewer in full, so it gives an
    // empty text. "ABCDEFG" becomes "ABC...EFG".
    if (key.size() <= 6)
        return QString();
    return key.left(3) + QStringLiteral("...") + key.right(3);
}

void SettingsAWSUserWidget::refresh_ui()
{
    if (_stored_configs().isEmpty())
        _prepare_ui_for_new_user();
    else
        _prepare_ui_for_existing_user();
}

void SettingsAWSUserWidget::_prepare_ui_for_new_user()
{
    _set_new_user_controls_visible(true);
    _set_existing_user_controls_visible(false);
}

void SettingsAWSUserWidget::_prepare_ui_for_existing_user()
{
    // Fills the list while the group may still be hidden; the labels are bound by the signals this
    // sends.
    _populate_cloud_config_combobox();
    _set_new_user_controls_visible(false);
    _set_existing_user_controls_visible(true);
}

void SettingsAWSUserWidget::_set_new_user_controls_visible(bool visible)
{
    ui->create_aws_acct_group_box->setVisible(visible);
    ui->new_user_group_box->setVisible(visible);
}

void SettingsAWSUserWidget::_set_existing_user_controls_visible(bool visible)
{
    ui->existing_user_group_box->setVisible(visible);
}

void SettingsAWSUserWidget::_populate_cloud_config_combobox()
{
    // Clearing leaves no current row, which the change handler ignores. The first addItem() below
    // then makes row 0 current and binds that user.
    ui->config_combobox->clear();
    std::optional<int> default_row;
    const auto list = _stored_configs();
    for (int i = 0; i < list.size(); ++i) {
        const auto &c = *list[i];
        QString text = c.user_name + QStringLiteral(" - ") + c.account_id + QStringLiteral(" - [") + c.cloud_region_name
                       + QStringLiteral("]");
        if (int(core_conf->cloud__default_config_index) == i) {
            text += QStringLiteral(" - (Default)");
            default_row = i;
        }
        // The item's data is the record's place in the stored list, which the handler and save()
        // use as an index.
        ui->config_combobox->addItem(text, i);
    }
    // -1 marks the entry that opens the add dialog. It is added last, so with users stored it does
    // not become current during the fill.
    ui->config_combobox->addItem(CREATE_NEW_TEXT, -1);
    // Row 0 is already current from the fill; it also stays when the stored default matches no
    // user.
    if (default_row && *default_row != 0)
        ui->config_combobox->setCurrentIndex(*default_row);
}

// No value when nothing is selected, -1 for the create entry, otherwise an index into the stored
// list.
std::optional<int> SettingsAWSUserWidget::_get_selected_cloud_user_list_index() const
{
    if (ui->config_combobox->currentIndex() < 0)
        return std::nullopt;
    return ui->config_combobox->currentData().toInt();
}

void SettingsAWSUserWidget::_on_selected_cloud_config_changed()
{
    const std::optional<int> index = _get_selected_cloud_user_list_index();
    if (!index)
        return;
    if (*index == -1) {
        // Goes back to the default user before the dialog opens. A cancelled dialog then leaves a
        // real user shown, and the create entry can be picked again, since the signal fires only
        // when the row changes.
        _set_cloud_combo_default_index();
        on_show_add_cloud_user_dialog();
        return;
    }
    const auto list = _stored_configs();
    // The list is read afresh and may be shorter than when the combobox was filled.
    if (*index >= list.size())
        return;
    // Filling the combobox also gets here, so the flag is set once a stored user is shown, even if
    // the user picked nothing. With a default of 5 and two users, save() then writes 0.
    cloud_user_list_changed = true;
    _current_selected_cloud_config = list[*index];
    _bind_selected_cloud_conf_data(*_current_selected_cloud_config);
}

void SettingsAWSUserWidget::_set_cloud_combo_default_index()
{
    const int index = core_conf->cloud__default_config_index;
    const auto list = _stored_configs();
    if (index < 0 || index >= list.size())
        return;
    {
        // Without the block the change handler would run inside itself and mark the selection as
        // changed.
        const QSignalBlocker block(ui->config_combobox);
        ui->config_combobox->setCurrentIndex(index);
    }
    // The shown user, the selection and Delete stay the same one.
    _current_selected_cloud_config = list[index];
    _bind_selected_cloud_conf_data(*_current_selected_cloud_config);
}

void SettingsAWSUserWidget::_bind_selected_cloud_conf_data(const velmoracore::CloudConf &cloud_conf)
{
    // The region's display name from the catalogue ("Europe (Ireland)"); the record's own
    // otherwise (a code the catalogue does not know).
    QString region_long = cloud_conf.cloud_region ? cloud_conf.cloud_region->long_name : QString();
    // An unknown region throws and leaves the name set above. A known one reads like "Europe
    // (Ireland) [eu-west-1]".
    try {
        region_long = velmoracore::CloudRegions::find(QStringLiteral("AWS"), cloud_conf.cloud_region_name)->long_name;
    } catch (const velmoracore::VMRError &) {
    }
    ui->region_value_label->setText(region_long + QStringLiteral(" [") + cloud_conf.cloud_region_name + QStringLiteral("]"));
    const QString profile = cloud_conf.source.startsWith(PROFILE_PREFIX) ? cloud_conf.source.mid(PROFILE_PREFIX.size()) : QString();
    ui->profile_value_label->setText(profile);
    ui->profile_value_label->setVisible(!profile.isEmpty());
    ui->profile_label->setVisible(!profile.isEmpty());
    ui->account_id_value_label->setText(cloud_conf.account_id);
    ui->username_value_label->setText(cloud_conf.user_name);
    ui->access_key_value_label->setText(shortened_key(cloud_conf.access_key_id));
    // Typed keys keep their secret in the store; a profile keeps it in the user's files. The
    // row says what the store holds, asked from a task unless this run already knows.
    const bool secret_expected = profile.isEmpty() && !cloud_conf.access_key_id.isEmpty();
    // Remembers which secret the row is about. It is emptied when none is expected, so a late
    // answer for the user shown before finds no match.
    _secret_check_key = secret_expected ? cloud_conf.secret_key() : QString();
    if (!secret_expected) {
        ui->secret_key_value_label->setText(QString());
        return;
    }
    // No value means not known yet, and only then is a task started; a known false is shown at
    // once as missing.
    if (const auto held = velmoracore::CloudConfManager::keys_known_held(_secret_check_key)) {
        _show_secret_held(*held);
        return;
    }
    ui->secret_key_value_label->setText(SECRET_CHECKING_TEXT);
    auto *task = new CheckAwsKeysThread(this, _secret_check_key);
    m_thread_manager.start_thread(task, [this](VMRThread *t) {
        const auto *check = static_cast<CheckAwsKeysThread *>(t);
        // If user B is selected while the check for user A runs, A's answer carries A's key and is
        // dropped.
        if (check->secret_key == _secret_check_key)
            _show_secret_held(check->held);
    });
}

void SettingsAWSUserWidget::_show_secret_held(bool held)
{
    ui->secret_key_value_label->setText(held ? SECRET_STORED_TEXT : SECRET_MISSING_TEXT);
}

void SettingsAWSUserWidget::on_show_add_cloud_user_dialog(const velmoracore::CloudRegionPtr &region_,
                                                          const std::optional<QString> &access_key,
                                                          const std::optional<QString> &secret_key)
{
    AddCloudUserDialog dialog(this, region_, access_key, secret_key);
    // exec() waits until the dialog closes; unless it was accepted, the page stays as it was.
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto stored = _get_default_cloud_conf();
    logger->debug(QStringLiteral("User Saved : ") + (stored ? stored->user_name : QString()));
    region = dialog.region;
    users_changed = true;
    // Runs before the callback, so the dialog refits to the controls now visible.
    refresh_ui();
    cloud_user_list_changed = true;
    if (_cloud_user_list_changed_callback)
        _cloud_user_list_changed_callback();
}

void SettingsAWSUserWidget::on_delete_user()
{
    if (!_current_selected_cloud_config)
        return;
    if (fleet_control->delete_cloud_config(_current_selected_cloud_config)) {
        // Must come before refresh_ui(), which makes another user current through the combobox. In
        // the opposite order that choice would be wiped and the next Delete would do nothing. With
        // no users left it stays null.
        _current_selected_cloud_config = nullptr;
        users_changed = true;
        refresh_ui();
    }
}

void SettingsAWSUserWidget::save()
{
    if (cloud_user_list_changed) {
        // Only the index of a user that exists: never the create entry or a hidden entry of
        // a list that is gone.
        const std::optional<int> index = _get_selected_cloud_user_list_index();
        const int count = int(_stored_configs().size());
        if (index && *index >= 0 && *index < count)
            core_conf->cloud__default_config_index = *index;
    }
    // Needed only when users were added or deleted; a new default alone does not refresh the
    // regions.
    if (region || users_changed)
        fleet_control->refresh_regions();
}

} // namespace velmora
