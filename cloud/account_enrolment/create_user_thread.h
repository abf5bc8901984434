#pragma once

#include "app/job_base/vmr_thread.h"
#include "cloud/account_enrolment/enrolment_auth.h"
#include "core/cloud/regions.h"

namespace velmora {

// Makes a new, minimally privileged AWS user with the chosen credentials, an access key for
// it, and stores that user as the default cloud configuration (its secret key only in the
// secret store). Nothing is removed after a partial create: the result names what was left,
// and a Cancel after CreateUser is told in a box over the main window (the dialog is gone).
class CreateUserThread : public VMRThread {
    Q_OBJECT
public:
    CreateUserThread(QObject *parent, velmoracore::CloudRegionPtr region, EnrolmentAuth cloud_auth, QString username,
                     QString email, bool is_vmr_admin = false, const std::optional<QString> &success_msg = std::nullopt,
                     const std::optional<QString> &error_msg = std::nullopt);

    const EnrolmentAuth cloud_auth;
    const velmoracore::CloudRegionPtr region;
    const QString username;
    const QString email;
    const bool is_vmr_admin;
    // The chosen local profile gave no key pair (the handler says so; nothing was asked).
    bool cloud_auth_missing = false;
    // The region of the stored configuration (of its account); set on success.
    velmoracore::CloudRegionPtr stored_region;

protected:
    void _run() override;
};

// The failure a task ends with when it was asked to stop (its handler is not called then).
velmoracore::OPResult enrolment_cancelled_result();
// The start both enrolment tasks share: a task asked to stop, or keys that cannot be read,
// end it with its result (and the flag for the latter); otherwise the keys to use.
velmoracore::CloudAuthPtr begin_enrolment_task(VMRThread &task, const EnrolmentAuth &cloud_auth,
                                               bool &cloud_auth_missing);
// The stored configuration's region (with its account and the chosen one's display name).
velmoracore::CloudRegionPtr stored_region_of(const velmoracore::CloudConfPtr &stored,
                                             const velmoracore::CloudRegionPtr &chosen);

} // namespace velmora
