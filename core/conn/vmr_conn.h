#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {

// The kinds of connection a data source can have.
enum class VMRConn {
    S3,
    POSTGRESQL,
    MYSQL,
    SNOWFLAKE,
    REDSHIFT,
    SQLITE,
    TRINO,
    DREMIO,
    ORACLE,
    MSSQL,
    ELASTICSEARCH,
    OPENSEARCH,
    DYNAMODB,
    COCKROACHDB,
    HANA,
    ATHENA,
    TERADATA,
    DB2,
    CLOUDERA,
    HIVE,
    CUSTOM_DB,
    LOCAL_FILE,
    NODE_FILE,
    IN_MEMORY,
};

// Every kind, in declaration order.
const QList<VMRConn> &all_vmr_conns();

// Text form of a kind: its enumerator name ("POSTGRESQL", "LOCAL_FILE").
QString to_string(VMRConn conn_type);
// The relational database kinds (queried with SQL through a Cloud Worker).
bool is_relational(VMRConn conn_type);
// Kinds whose driver is not part of a Cloud Worker's standard image: a worker needs the
// kind's extension (an installed driver) to connect.
bool is_extension(VMRConn conn_type);
// The name of the kind's extension as it appears in worker and image names: the text form in
// lower case ("trino", "mssql").
QString extension_name(VMRConn conn_type);
// The kind named by its text form; std::nullopt for an unknown text.
std::optional<VMRConn> vmr_conn_from_string(const QString &text);

// Display names of the kinds ("PostgreSQL", "S3", "Local File").
class VMRConnNames {
public:
    VMRConnNames() = delete;
    static QString get_name(VMRConn conn_type);
    // The display name of the kind a text names: its text form in any case, with "-" or a
    // blank for "_" ("custom-db"). Raises KeyError for a text that names no kind.
    static QString get_name_with_str(const QString &text);
};

// Icon images of the kinds in the application's resource tree.
class VMRConnIcons {
public:
    VMRConnIcons() = delete;
    // The resource path of the kind's icon; std::nullopt for a kind without an icon.
    static std::optional<QString> get_icon_path(VMRConn conn_type);
};

} // namespace velmoracore
