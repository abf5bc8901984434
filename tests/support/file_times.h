#pragma once

// File times for tests of listings: a process zone set for one test, modification times set to
// the millisecond (with nanoseconds below it, which listings drop), instants in UTC.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QTime>
#include <QtGlobal>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace velmoratest {

// Sets TZ for one test and puts the process's zone back after it.
struct ZoneScope {
    QByteArray old;
    bool had = false;
    explicit ZoneScope(const QByteArray &tz) : old(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", tz);
        ::tzset();
    }
    ~ZoneScope()
    {
        had ? (void)qputenv("TZ", old) : (void)qunsetenv("TZ");
        ::tzset();
    }
};

// flags: 0 follows a link, AT_SYMLINK_NOFOLLOW sets the link's own time.
inline bool set_mtime(const QString &path, qint64 ms, int flags = 0)
{
    struct timespec ts[2];
    const qint64 s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    ts[0].tv_sec = ts[1].tv_sec = time_t(s);
    ts[0].tv_nsec = ts[1].tv_nsec = long(ms - s * 1000) * 1000000 + 123456;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), ts, flags) == 0;
}

inline qint64 utc_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace velmoratest
