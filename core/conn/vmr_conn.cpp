#include "core/conn/vmr_conn.h"

#include "core/base/vmr_error.h"

#include <array>

namespace velmoracore {

namespace {

struct ConnRow {
    VMRConn kind;
    const char *text;
    const char *display_name;
    const char *icon; // nullptr: no icon
    bool relational;
    // PostgreSQL, MySQL and SQLite drivers come with every worker, and so do the kinds that
    // speak the PostgreSQL protocol; the others need their own driver.
    bool extension;
};

// One row per kind, in declaration order.
constexpr std::array<ConnRow, 24> kRows{{
    {VMRConn::S3, "S3", "S3", ":/rc/img/explorer_types/s3.png", false, false},
    {VMRConn::POSTGRESQL, "POSTGRESQL", "PostgreSQL", ":/rc/img/explorer_types/postgresql.png", true, false},
    {VMRConn::MYSQL, "MYSQL", "MySQL", ":/rc/img/explorer_types/mysql.png", true, false},
    {VMRConn::SNOWFLAKE, "SNOWFLAKE", "Snowflake", ":/rc/img/explorer_types/snowflake.png", true, true},
    {VMRConn::REDSHIFT, "REDSHIFT", "Redshift", ":/rc/img/explorer_types/redshift.png", true, false},
    {VMRConn::SQLITE, "SQLITE", "SQLite", ":/rc/img/explorer_types/sqlite.png", true, false},
    {VMRConn::TRINO, "TRINO", "Trino", ":/rc/img/explorer_types/trino.png", true, true},
    {VMRConn::DREMIO, "DREMIO", "Dremio", ":/rc/img/explorer_types/dremio.png", true, true},
    {VMRConn::ORACLE, "ORACLE", "Oracle", ":/rc/img/explorer_types/oracle.png", true, true},
    {VMRConn::MSSQL, "MSSQL", "SQL Server", ":/rc/img/explorer_types/mssql.png", true, true},
    {VMRConn::ELASTICSEARCH, "ELASTICSEARCH", "ElasticSearch", ":/rc/img/explorer_types/elasticsearch.png", false, true},
    {VMRConn::OPENSEARCH, "OPENSEARCH", "OpenSearch", ":/rc/img/explorer_types/opensearch.png", false, true},
    {VMRConn::DYNAMODB, "DYNAMODB", "DynamoDB", ":/rc/img/explorer_types/dynamodb.png", false, true},
    {VMRConn::COCKROACHDB, "COCKROACHDB", "CockroachDB", ":/rc/img/explorer_types/cockroachdb.png", true, false},
    {VMRConn::HANA, "HANA", "HANA", ":/rc/img/explorer_types/hana.png", true, true},
    {VMRConn::ATHENA, "ATHENA", "Athena", ":/rc/img/explorer_types/athena.png", true, true},
    {VMRConn::TERADATA, "TERADATA", "Teradata", ":/rc/img/explorer_types/teradata.png", true, true},
    {VMRConn::DB2, "DB2", "Db2", ":/rc/img/explorer_types/db2.png", true, true},
    {VMRConn::CLOUDERA, "CLOUDERA", "Cloudera", ":/rc/img/explorer_types/cloudera.png", true, true},
    {VMRConn::HIVE, "HIVE", "Hive", ":/rc/img/explorer_types/hive.png", true, true},
    {VMRConn::CUSTOM_DB, "CUSTOM_DB", "Custom DB", ":/rc/img/explorer_types/custom_db.png", true, false},
    {VMRConn::LOCAL_FILE, "LOCAL_FILE", "Local File", ":/rc/img/explorer_types/local_file.png", false, false},
    {VMRConn::NODE_FILE, "NODE_FILE", "Cloud Worker File", ":/rc/img/explorer_types/node_file.png", false, false},
    // In-memory data is never a saved connection, so it has no icon of its own.
    {VMRConn::IN_MEMORY, "IN_MEMORY", "In Memory", nullptr, false, false},
}};

const ConnRow *row_of(VMRConn kind)
{
    for (const ConnRow &row : kRows) {
        if (row.kind == kind)
            return &row;
    }
    return nullptr;
}

} // namespace

const QList<VMRConn> &all_vmr_conns()
{
    static const QList<VMRConn> kinds = [] {
        QList<VMRConn> list;
        for (const ConnRow &row : kRows)
            list.append(row.kind);
        return list;
    }();
    return kinds;
}

QString to_string(VMRConn conn_type)
{
    const ConnRow *row = row_of(conn_type);
    // A value outside the enumeration (a cast integer) still reads as something.
    return row ? QString::fromLatin1(row->text)
               : QStringLiteral("VMRConn(%1)").arg(static_cast<int>(conn_type));
}

std::optional<VMRConn> vmr_conn_from_string(const QString &text)
{
    for (const ConnRow &row : kRows) {
        if (text == QLatin1String(row.text))
            return row.kind;
    }
    return std::nullopt;
}

bool is_relational(VMRConn conn_type)
{
    const ConnRow *row = row_of(conn_type);
    return row && row->relational;
}

bool is_extension(VMRConn conn_type)
{
    const ConnRow *row = row_of(conn_type);
    return row && row->extension;
}

QString extension_name(VMRConn conn_type)
{
    return to_string(conn_type).toLower();
}

QString VMRConnNames::get_name(VMRConn conn_type)
{
    const ConnRow *row = row_of(conn_type);
    return row ? QString::fromUtf8(row->display_name) : to_string(conn_type);
}

QString VMRConnNames::get_name_with_str(const QString &text)
{
    QString key = text.trimmed().toUpper();
    key.replace(QLatin1Char('-'), QLatin1Char('_')).replace(QLatin1Char(' '), QLatin1Char('_'));
    for (VMRConn c : all_vmr_conns())
        if (!key.isEmpty() && to_string(c) == key)
            return get_name(c);
    throw KeyError(QStringLiteral("No connection kind named \"%1\"").arg(text));
}

std::optional<QString> VMRConnIcons::get_icon_path(VMRConn conn_type)
{
    const ConnRow *row = row_of(conn_type);
    if (!row || !row->icon)
        return std::nullopt;
    return QString::fromLatin1(row->icon);
}

} // namespace velmoracore
