/*
 * Turns the chosen credentials into usable keys: typed ones pass through unchanged, while a
 * profile's are read anew on each call.
 */
#include "cloud/account_enrolment/enrolment_auth.h"

#include "core/cloud/cloud_conf_manager.h"

namespace velmora {

velmoracore::CloudAuthPtr EnrolmentAuth::resolve(QString *why) const
{
    if (!is_profile())
        return typed;
    const auto keys = velmoracore::CloudConfManager::read_profile_keys(profile);
    if (!keys) {
        // Written only on this failure; a caller's text is otherwise left alone.
        if (why)
            *why = QStringLiteral("The local AWS profile \"%1\" has no access key pair in %2 or %3.")
                       .arg(profile, velmoracore::CloudConfManager::credentials_file_path(),
                            velmoracore::CloudConfManager::config_file_path());
        return nullptr;
    }
    return std::make_shared<const velmoracore::AWSCloudAuth>(*keys);
}

// A profile named "dev" gives "profile:dev".
QString EnrolmentAuth::source() const { return is_profile() ? QStringLiteral("profile:") + profile : QString(); }

} // namespace velmora
