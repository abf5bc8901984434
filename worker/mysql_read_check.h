#pragma once

#include <QString>
#include <QStringList>

class QSqlDatabase;

namespace velmora::worker {

// The check of a query read on MariaDB (or MySQL), run inside the read's read-only transaction
// before the query runs, running nothing of it: the server prepares the text (so its own parse
// says it is one statement and a query), and the query calls no function of the database's own,
// in its text or through the views it opens at any depth. calls and routines are what
// single_statement found in the text. A view the login cannot see, a view whose relations the
// check cannot tell for certain, and a statement the server would not open in a read-only
// transaction (a routine it reaches writes) are refused, each with its reason. Throws VMRError.
void check_mysql_read(const QSqlDatabase &db, const QString &statement, QStringList calls, QStringList routines);

} // namespace velmora::worker
