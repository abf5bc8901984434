#pragma once

// Connection configurations: where a worksheet's data comes from. Each kind has a
// dictionary form (to_dict / ConnConfFactory::create_or_get) that step parameters and
// worksheet files carry.

#include "core/conn/vmr_conn.h"
#include "core/data/data_frame.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmoracore {

class ConnConf;
using ConnConfPtr = std::shared_ptr<ConnConf>;

class ConnConf {
public:
    explicit ConnConf(VMRConn conn_type = VMRConn::LOCAL_FILE, QString ws_uuid = {});
    virtual ~ConnConf();

    VMRConn conn_type;
    // The worksheet the configuration belongs to (empty when none).
    QString ws_uuid;
    // Sampling asked of the source: technique text ("TOP"...), rows for the application
    // and rows overall (on a Cloud Worker); absent means all.
    QString sampling_method;
    std::optional<std::int64_t> sample_size_app;
    std::optional<std::int64_t> sample_size;
    // Fields of kinds that have no class of their own yet, kept through round trips.
    QVariantMap params;

    // Short description ("sales.csv"), and a long one ("Local File: /data/sales.csv").
    virtual QString friendly_desc() const;
    virtual QString friendly_long_desc() const;

    virtual QVariantMap to_dict() const;
    virtual ConnConfPtr clone() const;
    // A copy with the cloud credentials (CloudAuth::to_dict) filled into the kind's credential
    // fields; kinds without such fields (all of them so far) give a plain copy. The credentials
    // are never written into worksheet files or logs.
    virtual ConnConfPtr copy_with_credentials(const QVariantMap &credentials) const;
    // Same kind and same fields.
    virtual bool equals(const ConnConf &o) const;
    bool operator==(const ConnConf &o) const { return equals(o); }

    // Reads the fields every kind has (used by the kinds' from_dict).
    void base_from_dict(const QVariantMap &d);
};

// A file on this machine (CSV, JSON, Excel, Parquet).
class LocalFileConnConf : public ConnConf {
public:
    explicit LocalFileConnConf(QString file_path = {}, QString ws_uuid = {});
    QString file_path;
    // Excel: the sheet to read (empty: the first one).
    QString sheet_name;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    QVariantMap to_dict() const override;
    ConnConfPtr clone() const override;
    bool equals(const ConnConf &o) const override;
    static std::shared_ptr<LocalFileConnConf> from_dict(const QVariantMap &d);
};

// A file on a Cloud Worker.
class NodeFileConnConf : public ConnConf {
public:
    explicit NodeFileConnConf(QString file_path = {}, QString ws_uuid = {});
    QString file_path;
    QString sheet_name;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    QVariantMap to_dict() const override;
    ConnConfPtr clone() const override;
    bool equals(const ConnConf &o) const override;
    static std::shared_ptr<NodeFileConnConf> from_dict(const QVariantMap &d);
};

// Objects in an S3 bucket, read through a Cloud Worker.
class S3ConnConf : public ConnConf {
public:
    explicit S3ConnConf(QString default_prefix = {}, QString ws_uuid = {});
    // Where the explorer's S3 page starts ("bucket/folder/"; empty: the bucket list).
    QString default_prefix;
    // The bucket the connection is confined to (empty: any bucket the keys reach).
    QString s3_bucket;
    // The S3 service's address (empty: AWS's own for aws_region).
    QString endpoint_url;
    QString aws_access_key_id;
    // Secret: never in to_dict (worksheet files, logs), only in to_worker_dict.
    QString aws_secret_access_key;
    QString aws_session_token;
    QString aws_region;
    // The keys a page chose ("bucket/key"; a folder ends in "/"). A page names one.
    QStringList s3_keys;

    // Readable "name=value" list with the secret key and session token masked.
    QString text_form() const;
    QVariantMap to_dict() const override;
    // The dictionary sent to a Cloud Worker over its authenticated channel: to_dict with the
    // secret key and the session token.
    QVariantMap to_worker_dict() const;
    ConnConfPtr clone() const override;
    // A copy with the cloud user's keys (aws_access_key_id, aws_secret_access_key,
    // aws_session_token) when the connection has no keys of its own; its own keys are kept.
    ConnConfPtr copy_with_credentials(const QVariantMap &credentials) const override;
    bool equals(const ConnConf &o) const override;
    static std::shared_ptr<S3ConnConf> from_dict(const QVariantMap &d);
};

// A relational database queried with SQL through a Cloud Worker; conn_type names the
// database kind (is_relational holds for it). The kind's own fields (host, port, ...) are
// described by ConnConfClassFactory (conn_conf_class.h) and held by name, typed.
class RelationalConnConf : public ConnConf {
public:
    explicit RelationalConnConf(VMRConn conn_type = VMRConn::POSTGRESQL, QString ws_uuid = {});

    QString sql_query;
    // The table a result is written to (empty: none).
    QString target_table_name;
    // The kind's own fields by name (int fields as qlonglong, others as text).
    QVariantMap field_values;
    // Texts given for fields that did not convert to the field's type (field name -> text);
    // VMRValidator reports them.
    QVariantMap unconverted_values;

    // A field's value by name (sql_query and target_table_name included); invalid when unset.
    QVariant value(const QString &name) const;
    // Sets a field by name, typed as given.
    void set_value(const QString &name, const QVariant &v);
    // Names of the kind's secret fields (passwords): never in to_dict, masked in text_form.
    QStringList secret_field_names() const;
    // A secret field's value; the password may also sit inside the connection URL.
    QString secret_value(const QString &name) const;

    QString friendly_long_desc() const override;
    // Readable "name=value" list with the secrets masked, for messages and logs.
    QString text_form() const;
    QVariantMap to_dict() const override;
    // to_dict with the secrets, for a Cloud Worker over its authenticated channel.
    QVariantMap to_worker_dict() const;
    ConnConfPtr clone() const override;
    bool equals(const ConnConf &o) const override;
    static std::shared_ptr<RelationalConnConf> from_dict(VMRConn conn_type, const QVariantMap &d);
};

// Data held in the application (a pivot, pasted text, another worksheet's frame). Its
// dictionary form carries only the worksheet id; ConnConfFactory finds the live frame by
// that id while an in-memory configuration of it exists.
class InMemoryConnConf : public ConnConf {
public:
    InMemoryConnConf(QString ws_uuid, DataFrame df);
    ~InMemoryConnConf() override;
    // Makes the configuration and registers it, so create_or_get finds its frame.
    static std::shared_ptr<InMemoryConnConf> create(const QString &ws_uuid, const DataFrame &df);
    DataFrame df;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    QVariantMap to_dict() const override;
    ConnConfPtr clone() const override;
    bool equals(const ConnConf &o) const override;
};

// A connection URL without its password (user part or query parameter), and that password.
struct UrlPassword {
    QString url;
    QString password;
};
UrlPassword split_url_password(const QString &url);

// The class name of a configuration ("S3ConnConf"; "None" for no configuration), for messages.
QString conn_conf_class_name(const ConnConf *conf);

class ConnConfFactory {
public:
    ConnConfFactory() = delete;
    // The configuration described by a dictionary (or a ConnConfPtr held in a QVariant).
    // An in-memory dictionary gets the registered frame of its ws_uuid (an empty frame
    // when none is registered). Throws ValueError for an unknown or missing kind.
    static ConnConfPtr create_or_get(const QVariant &conf);
    static ConnConfPtr from_dict(const QVariantMap &d);
    // The live in-memory configuration of a worksheet, or null.
    static std::shared_ptr<InMemoryConnConf> find_in_memory(const QString &ws_uuid);
};

// The dictionary a Cloud Worker request carries: with the secrets of the kinds that hold
// them (S3 keys, database passwords), which to_dict leaves out.
QVariantMap worker_dict_of(const ConnConf &conf);

// The path of a file or folder on a Cloud Worker or on this computer; none for other sources.
std::optional<QString> file_path_of(const ConnConf *conf);

} // namespace velmoracore

Q_DECLARE_METATYPE(velmoracore::ConnConfPtr)
