#pragma once

// Secrets of saved connection configurations (S3 secret key and session token, database
// passwords) live in the desktop's secret store; the configuration's dictionary form carries
// only a reference ("secret_ref") to its entries.

#include "core/data/conn_conf.h"

#include <QString>
#include <QStringList>

namespace velmoracore {

class ConnSecrets {
public:
    ConnSecrets() = delete;
    static inline const QString REF_KEY = QStringLiteral("secret_ref");
    // The secret fields that were saved (the dictionary form names them, never their values),
    // and, after a load, those the store no longer has.
    static inline const QString SAVED_KEY = QStringLiteral("secret_fields");
    static inline const QString MISSING_KEY = QStringLiteral("missing_secret_fields");

    // Writes the configuration's secrets under ref and records ref in its dictionary form.
    // Empty secrets remove their entries. False when the store did not keep them (it then
    // holds them in memory for this run only).
    static bool save(ConnConf &conf, const QString &ref);
    // Fills the secrets of a configuration read from its dictionary form (a missing entry
    // reads as empty: empty secrets are not stored).
    static void load(ConnConf &conf);
    static void remove(const ConnConf &conf);
    // The saved secret fields the store did not have when the configuration was loaded (kept
    // only for the run they were saved in, when no secret store was available).
    static QStringList missing(const ConnConf &conf);
    // The message a use of such a configuration fails with; empty when nothing is missing.
    static QString missing_text(const ConnConf &conf);
    // The store key of one secret field.
    static QString key(const QString &ref, const QString &field);

    // What a configuration's secrets are bound to: its kind, and where and as whom it connects
    // (host, port, user, database, or the URL; for S3 the endpoint and access key id). Saved
    // beside the secrets, so that they go only to the connection they were stored for.
    static QString connection_of(const ConnConf &conf);
    static inline const QString CONNECTION_FIELD = QStringLiteral("connection");
    // Fills the secrets of a configuration that names a saved connection's reference, as load
    // does, only when it is that connection; false, with nothing filled, when it is not (or
    // the store does not say what they were stored for).
    static bool load_for_same_connection(ConnConf &conf);
    // Records what the secrets of a saved connection (the catalogue's own entry) were stored
    // for when the store does not say yet (secrets saved before it said).
    static void record_connection(const ConnConf &conf);
};

} // namespace velmoracore
