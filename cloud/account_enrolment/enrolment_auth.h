#pragma once

// The credentials the add-cloud-user tasks work with: typed keys, or the keys of a local AWS
// profile read inside the task (the profile files are never read on the UI thread there).
#include "core/cloud/cloud_conf.h"

#include <QString>

namespace velmora {

struct EnrolmentAuth {
    // Typed keys (trimmed); null on the profile path.
    velmoracore::CloudAuthPtr typed;
    // The local profile's name; empty for typed keys.
    QString profile;

    bool is_profile() const { return !profile.isEmpty(); }
    // The keys to use: the typed ones, or the profile's from the user's AWS files (no
    // network); null when the profile holds no complete key pair. *why says what is missing.
    velmoracore::CloudAuthPtr resolve(QString *why = nullptr) const;
    // The source a stored configuration records ("profile:<name>"; empty for typed keys).
    QString source() const;
};

} // namespace velmora
