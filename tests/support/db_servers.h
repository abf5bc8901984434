#pragma once

// Real database servers for a test, from the machine's Debian packages: PostgreSQL (initdb)
// and MariaDB (mariadb-install-db), each in its own temporary folder, on a free loopback
// port, with a user "velmora" whose password is "secret" and a database "testdb". Run as
// "nobody" when the test runs as root (the servers refuse root). The destructor stops them.
//
//   velmoratest::DbServer pg(velmoratest::DbServer::Kind::Postgres);
//   if (!pg.start()) QSKIP(qPrintable(pg.error()));
//   QVERIFY2(pg.admin_sql("create table t(a int)"), qPrintable(pg.error()));

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include "support/test_waits.h"

class QDeadlineTimer;
class QProcess;

namespace velmoratest {

class DbServer {
public:
    enum class Kind { Postgres, MariaDb };
    static inline const QString USER = QStringLiteral("velmora");
    static inline const QString PASSWORD = QStringLiteral("secret");
    static inline const QString DATABASE = QStringLiteral("testdb");

    explicit DbServer(Kind kind);
    ~DbServer();
    DbServer(const DbServer &) = delete;
    DbServer &operator=(const DbServer &) = delete;

    // Makes the data folder, starts the server and waits until it answers (up to timeout).
    bool start(int timeout_msecs = velmora_test::wait_ms());
    void stop();
    // Runs SQL in testdb through the server's own command-line client, as its administrator.
    bool admin_sql(const QString &sql, QString *out = nullptr);

    // The first port start() tries, in place of a free one: a test of the start itself.
    void prefer_port(int port) { m_first_port = port; }

    Kind kind() const { return m_kind; }
    int port() const { return m_port; }
    // The server's own folder (its data folder and temporary files are inside), which the
    // server's user may write.
    QString folder() const { return m_dir ? m_dir->path() : QString(); }
    QString error() const { return m_error; }

private:
    bool run(const QString &program, const QStringList &args, QString *out = nullptr, int timeout_msecs = velmora_test::wait_ms());
    QStringList as_server_user(const QString &program, const QStringList &args) const;
    bool launch(const QString &data);
    bool wait_ready(const QDeadlineTimer &deadline);
    bool lost_port() const;
    bool server_running() const;
    QByteArray server_log() const;

    Kind m_kind;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_proc;
    int m_port = 0;
    int m_first_port = 0;
    QString m_error;
    // The writing end of the pipe whose end has the folder removed (-1: none).
    int m_sweeper = -1;
};

} // namespace velmoratest
