#pragma once

#include "app/job_base/vmr_thread.h"
#include "cloud/account_enrolment/enrolment_auth.h"
#include "core/cloud/regions.h"

namespace velmora {

// Adopts the AWS user the chosen credentials belong to (asked of STS) and stores it as the
// default cloud configuration: typed keys go to the secret store, a local profile is stored
// by its name only.
class SaveUserInfoThread : public VMRThread {
    Q_OBJECT
public:
    SaveUserInfoThread(QObject *parent, velmoracore::CloudRegionPtr region, EnrolmentAuth cloud_auth,
                       const std::optional<QString> &mfa_device = std::nullopt,
                       const std::optional<QString> &success_msg = std::nullopt,
                       const std::optional<QString> &error_msg = std::nullopt);

    const EnrolmentAuth cloud_auth;
    const velmoracore::CloudRegionPtr region;
    // Never stored: the dialog keeps MFA hidden and always passes none.
    const std::optional<QString> mfa_device;
    // The chosen local profile gave no key pair (the handler says so; nothing was asked).
    bool cloud_auth_missing = false;
    // The region of the stored configuration (of its account); set on success.
    velmoracore::CloudRegionPtr stored_region;

protected:
    void _run() override;
};

} // namespace velmora
