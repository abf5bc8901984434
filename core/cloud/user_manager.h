#pragma once

#include "core/base/op_result.h"
#include "core/cloud/cloud_conf.h"
#include "core/cloud/regions.h"

#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace velmoracore {

// The AWS user a set of credentials belongs to, or one the application made.
struct VMRUser {
    QString account_id;
    QString username;
    QString arn;
    // Names the user and the account; never a key.
    QString to_string() const;
};

// Adopts or makes the AWS user Cloud Workers are managed with, over IAM and STS. Blocking:
// call it from a task thread. A refusal AWS calls "AccessDenied" comes back with error_code
// OPResultErrorCode::ACCESS_DENIED and AWS's message as msg. No operation removes anything.
class UserManager {
public:
    // Where the application keeps its IAM users and instance profiles, and the tag its
    // resources carry.
    static inline const QString IAM_PATH = QStringLiteral("/velmora/");
    static inline const QString EMAIL_TAG = QStringLiteral("velmora:email");
    static inline const QString RESOURCE_TAG = QStringLiteral("velmora:managed");
    // The IAM user a Cloud Worker belongs to: a user manages the instances carrying its name.
    static inline const QString OWNER_TAG = QStringLiteral("velmora:owner");
    static inline const QString POLICY_NAME = QStringLiteral("velmora-cloud-workers");

    // Makes an IAM user under IAM_PATH with the e-mail as a tag and its inline policy: what its
    // Cloud Workers need; with is_vmr_admin also the management of every resource carrying
    // RESOURCE_TAG in the account (never IAM or account-wide rights).
    std::pair<std::optional<VMRUser>, OPResult> create_vmr_user(const CloudRegionPtr &region, const CloudAuthPtr &auth,
                                                                 const QString &username, const QString &email,
                                                                 bool is_vmr_admin) const;
    // A new access key of the user; the secret lives only in the returned record.
    std::pair<std::shared_ptr<const AWSCloudAuth>, OPResult> create_user_auth(const CloudRegionPtr &region,
                                                                              const CloudAuthPtr &auth,
                                                                              const QString &user_name) const;
    // The first instance profile under IAM_PATH; none when there is none or it cannot be listed.
    std::optional<QString> get_my_instance_profile(const CloudRegionPtr &region, const CloudAuthPtr &auth) const;
    // The owner of the credentials (STS GetCallerIdentity).
    std::pair<std::optional<VMRUser>, OPResult> who_am_i(const CloudRegionPtr &region, const CloudAuthPtr &auth) const;

    // The policy document a new user gets.
    static QString policy_document(bool is_vmr_admin);
    // Turns an AWS refusal into the result callers show: AccessDenied's code and AWS's message.
    static OPResult classify(OPResult r);
};

} // namespace velmoracore
