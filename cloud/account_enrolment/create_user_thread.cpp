/*
 * Creates an AWS user and an access key for it with the chosen credentials, then stores them as
 * the default cloud configuration; the start, the cancelled result and the region step are shared
 * with the other enrolment task. The two creating calls leave their outcome in op_result, and a
 * failure of either ends the run. Stop requests are honoured between steps, up to the moment
 * before storing. The user and its key outlive a later stop or a failed store, so those exits
 * report what remains in the account.
 */
#include "cloud/account_enrolment/create_user_thread.h"

#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/user_manager.h"

#include <QCoreApplication>

namespace velmora {

using velmoracore::OPResult;

// The stored region object itself gets the missing display name, not a copy. A name already stored
// wins over the chosen one. Without a stored region the chosen one is returned as it is, even when
// null.
velmoracore::CloudRegionPtr stored_region_of(const velmoracore::CloudConfPtr &stored,
                                             const velmoracore::CloudRegionPtr &chosen)
{
    if (!stored || !stored->cloud_region)
        return chosen;
    if (stored->cloud_region->long_name.isEmpty() && chosen)
        stored->cloud_region->long_name = chosen->long_name;
    return stored->cloud_region;
}

OPResult enrolment_cancelled_result() { return OPResult::fail(QStringLiteral("Cancelled by the user; nothing was stored.")); }

// A null return means op_result is already set and the caller only has to return. The stop request
// is checked first, so a cancelled task never reads the profile files and leaves
// cloud_auth_missing untouched.
velmoracore::CloudAuthPtr begin_enrolment_task(VMRThread &task, const EnrolmentAuth &cloud_auth, bool &cloud_auth_missing)
{
    if (task.interruption_was_requested()) {
        task.op_result = enrolment_cancelled_result();
        return nullptr;
    }
    QString why;
    velmoracore::CloudAuthPtr auth = cloud_auth.resolve(&why);
    if (!auth) {
        cloud_auth_missing = true;
        task.op_result = OPResult::fail(QStringLiteral("Could not read cloud auth info"), why);
    }
    return auth;
}

namespace {

// What a failure after CreateUser leaves in the account (no key, only its id).
QString left_behind(const velmoracore::VMRUser &user, const QString &access_key_id = {})
{
    QString text = QStringLiteral("The AWS user \"%1\" was created in account %2 and is still there; nothing was "
                                  "stored. Remove it in the AWS console if you do not need it.")
                       .arg(user.username, user.account_id);
    // The ID is empty when the failure came before a key existed.
    if (!access_key_id.isEmpty())
        text += QStringLiteral(" Its access key %1 was created too.").arg(access_key_id);
    return text;
}

// A Cancel that came after CreateUser: the dialog is gone by then, so the task itself tells
// the user (over the main window) what stays in the account.
void tell_cancel_left_behind(const velmoracore::VMRUser &user, const QString &access_key_id)
{
    QString text = QStringLiteral("Adding the cloud user was cancelled after the AWS user \"%1\" was created in account %2")
                       .arg(user.username, user.account_id);
    if (!access_key_id.isEmpty())
        text += QStringLiteral(", with its access key ID %1").arg(access_key_id);
    text += QStringLiteral(". Nothing was stored. The user") + (access_key_id.isEmpty() ? QString() : QStringLiteral(" and its access key")) +
            QStringLiteral(" can be deleted in the AWS console.");
    // The box must open on the application's thread, not the task's, so the call is queued there.
    // The lambda holds its own copy of the text because this function may have returned before it
    // runs.
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [text] { notifier_glbl().popup_error(text, {.title = QStringLiteral("Cloud user left in AWS"), .user_error = true}); },
            Qt::QueuedConnection);
}

} // namespace

CreateUserThread::CreateUserThread(QObject *parent, velmoracore::CloudRegionPtr region_, EnrolmentAuth cloud_auth_,
                                   QString username_, QString email_, bool is_vmr_admin_,
                                   const std::optional<QString> &success_msg, const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), cloud_auth(std::move(cloud_auth_)), region(std::move(region_)),
      username(std::move(username_)), email(std::move(email_)), is_vmr_admin(is_vmr_admin_)
{
}

void CreateUserThread::_run()
{
    logger().debug(QStringLiteral("Running CreateUserThread"));
    const velmoracore::CloudAuthPtr auth = begin_enrolment_task(*this, cloud_auth, cloud_auth_missing);
    if (!auth)
        return;
    const velmoracore::UserManager user_manager;
    auto [user, created] = user_manager.create_vmr_user(region, auth, username, email, is_vmr_admin);
    // Overwritten by the key step below. After a full run op_result still holds that step's
    // success, since storing touches it only when it throws.
    op_result = created;
    if (!op_result.success || !user)
        return;

    // From here on the user exists in AWS. No key has been requested yet, so the empty key ID
    // makes the message speak of the user alone.
    if (interruption_was_requested()) {
        logger().info(QStringLiteral("Adding a cloud user was cancelled after the AWS user was made: ") + user->to_string());
        op_result = enrolment_cancelled_result();
        tell_cancel_left_behind(*user, QString());
        return;
    }
    auto [new_auth, keyed] = user_manager.create_user_auth(region, auth, username);
    op_result = keyed;
    if (!op_result.success) {
        // The user was made although its key was not, so the error also has to name the user.
        op_result.add_msg(left_behind(*user));
        return;
    }
    logger().debug(QStringLiteral("User Created- ") + user->to_string());

    // Read before the next stop check so that its message can name the key.
    const QString key_id = new_auth ? new_auth->access_key_id() : QString();
    if (interruption_was_requested()) {
        logger().info(QStringLiteral("Adding a cloud user was cancelled after the AWS user and its access key %1 were made: ")
                          .arg(key_id) + user->to_string());
        op_result = enrolment_cancelled_result();
        tell_cancel_left_behind(*user, key_id);
        return;
    }
    // Asked with the chosen credentials, not the new user's. Finding no profile is no failure: it
    // is stored as an empty name.
    const std::optional<QString> instance_profile = user_manager.get_my_instance_profile(region, auth);
    if (!new_auth)
        throw velmoracore::TypeError(QStringLiteral("The new user's credentials are not AWS keys"));

    // Last point at which a stop is honoured; once storing starts, the run goes on to its end.
    if (interruption_was_requested()) {
        logger().info(QStringLiteral("Adding a cloud user was cancelled after the AWS user and its access key %1 were made: ")
                          .arg(key_id) + user->to_string());
        op_result = enrolment_cancelled_result();
        tell_cancel_left_behind(*user, key_id);
        return;
    }
    velmoracore::CloudConf conf;
    conf.user_name = user->username;
    conf.account_id = user->account_id;
    conf.cloud_region_name = region->name;
    // The new user's keys are stored, not the chosen ones that created it.
    conf.cloud_auth = new_auth;
    conf.access_key_id = key_id;
    conf.instance_profile_name = instance_profile.value_or(QString());
    try {
        stored_region = stored_region_of(velmoracore::CloudConfManager().add_cloud_config_as_default(conf), region);
    } catch (...) {
        // The error's text names no key; the details say what stays in the account.
        op_result = OPResult();
        // The fresh result above drops the key step's success, which would otherwise still stand
        // in op_result.
        op_result.set_error(velmoracore::Err::describe(std::current_exception()));
        op_result.add_msg(left_behind(*user, key_id));
        logger().error(QStringLiteral("Could not store the new AWS user ") + user->to_string(), true);
        return;
    }
    logger().debug(QStringLiteral("User saved to config : ") + user->to_string());
}

} // namespace velmora
