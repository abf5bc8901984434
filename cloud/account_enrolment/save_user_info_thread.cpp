/*
 * Looks up which AWS user the chosen credentials belong to and stores that user as the default
 * cloud configuration. The start and the region step come from the user-creating task's file. Stop
 * requests are honoured after each lookup, and as no user or key is created here, a stopped run
 * has no leftovers to report.
 */
#include "cloud/account_enrolment/save_user_info_thread.h"

#include "cloud/account_enrolment/create_user_thread.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/cloud_conf_manager.h"
#include "core/cloud/user_manager.h"

namespace velmora {

using velmoracore::OPResult;

SaveUserInfoThread::SaveUserInfoThread(QObject *parent, velmoracore::CloudRegionPtr region_, EnrolmentAuth cloud_auth_,
                                       const std::optional<QString> &mfa_device_,
                                       const std::optional<QString> &success_msg,
                                       const std::optional<QString> &error_msg)
    : VMRThread(parent, success_msg, error_msg), cloud_auth(std::move(cloud_auth_)), region(std::move(region_)),
      mfa_device(mfa_device_)
{
}

void SaveUserInfoThread::_run()
{
    logger().debug(QStringLiteral("Starting to set user info to config "));
    const velmoracore::CloudAuthPtr auth = begin_enrolment_task(*this, cloud_auth, cloud_auth_missing);
    if (!auth)
        return;
    const velmoracore::UserManager user_manager;
    auto [user, asked] = user_manager.who_am_i(region, auth);
    op_result = asked;
    if (!op_result.success || !user)
        return;

    if (interruption_was_requested()) {
        op_result = enrolment_cancelled_result();
        return;
    }
    // Optional: a missing profile does not end the run and is stored as an empty name.
    const std::optional<QString> instance_profile = user_manager.get_my_instance_profile(region, auth);
    // Checked for profile keys too, although only typed keys are copied into the configuration
    // below.
    const auto aws_auth = std::dynamic_pointer_cast<const velmoracore::AWSCloudAuth>(auth);
    if (!aws_auth)
        throw velmoracore::TypeError(QStringLiteral("The chosen credentials are not AWS keys"));

    // Last chance to stop before the default configuration changes.
    if (interruption_was_requested()) {
        op_result = enrolment_cancelled_result();
        return;
    }
    velmoracore::CloudConf conf;
    conf.user_name = user->username;
    conf.account_id = user->account_id;
    conf.cloud_region_name = region->name;
    conf.instance_profile_name = instance_profile.value_or(QString());
    // This is what ties a profile's configuration to its keys, as cloud_auth and access_key_id
    // stay unset for it.
    conf.source = cloud_auth.source();
    // A profile is stored by its name; its keys stay in the user's AWS files.
    if (!cloud_auth.is_profile()) {
        conf.cloud_auth = aws_auth;
        conf.access_key_id = aws_auth->access_key_id();
    }
    // Nothing is caught here, so a failed store leaves _run as an exception with stored_region
    // unset.
    stored_region = stored_region_of(velmoracore::CloudConfManager().add_cloud_config_as_default(conf), region);
    logger().debug(QStringLiteral("User saved to config : ") + user->to_string());
}

} // namespace velmora
