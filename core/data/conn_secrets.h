#pragma once

// Secrets of saved connection configurations (S3 secret key and session token, database
// passwords) live in the desktop's secret store; the configuration's dictionary form carries
// only a reference ("secret_ref") to its entries.

#include "core/data/conn_conf.h"

#include <QString>

namespace velmoracore {

class ConnSecrets {
public:
    ConnSecrets() = delete;
    static inline const QString REF_KEY = QStringLiteral("secret_ref");

    // Writes the configuration's secrets under ref and records ref in its dictionary form.
    // Empty secrets remove their entries. False when the store did not keep them (it then
    // holds them in memory for this run only).
    static bool save(ConnConf &conf, const QString &ref);
    // Fills the secrets of a configuration read from its dictionary form (a missing entry
    // reads as empty: empty secrets are not stored).
    static void load(ConnConf &conf);
    static void remove(const ConnConf &conf);
    // The store key of one secret field.
    static QString key(const QString &ref, const QString &field);
};

} // namespace velmoracore
