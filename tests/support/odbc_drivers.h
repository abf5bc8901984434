#pragma once

// Debian's ODBC drivers (odbc-postgresql, odbc-mariadb) registered for a test under names of
// its own: an odbcinst.ini in a folder of the test that ODBCSYSINI names, for this process and
// the ones it starts (the worker). Each name holds the kind it serves ("MSSQL through MariaDB").
//
//   QTemporaryDir odbc;
//   const QString why = velmoratest::register_odbc_drivers(odbc.path(), {{"MSSQL through MariaDB", "libmaodbc.so"}});

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

namespace velmoratest {

inline const QString ODBC_PSQL = QStringLiteral("psqlodbcw.so");
inline const QString ODBC_MARIADB = QStringLiteral("libmaodbc.so");

// A driver's library in Debian's ODBC folder (/usr/lib/<arch>/odbc), or empty.
inline QString odbc_driver_library(const QString &file)
{
    const QDir lib(QStringLiteral("/usr/lib"));
    for (const QString &arch : lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QFile::exists(lib.filePath(arch + QStringLiteral("/odbc/") + file)))
            return lib.filePath(arch + QStringLiteral("/odbc/") + file);
    return {};
}

// Registers each (name, library file) and sets ODBCSYSINI; empty on success, else the reason.
inline QString register_odbc_drivers(const QString &dir, const QList<QPair<QString, QString>> &drivers)
{
    QByteArray ini;
    for (const auto &[name, file] : drivers) {
        const QString path = odbc_driver_library(file);
        if (path.isEmpty())
            return QStringLiteral("No ODBC driver %1 on this machine (scripts/install-deps.sh installs odbc-postgresql and "
                                  "odbc-mariadb)")
                .arg(file);
        ini += "[" + name.toUtf8() + "]\nDriver=" + path.toUtf8() + "\n\n";
    }
    QFile f(QDir(dir).filePath(QStringLiteral("odbcinst.ini")));
    if (!f.open(QIODevice::WriteOnly) || f.write(ini) != ini.size())
        return QStringLiteral("Could not write ") + f.fileName();
    f.close();
    qputenv("ODBCSYSINI", QFile::encodeName(dir));
    return {};
}

} // namespace velmoratest
