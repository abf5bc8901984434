/*
 * Turns dotted digits into a list of numbers and orders two such lists part by part.
 */
#include "core/base/version_number.h"

#include "core/base/vmr_error.h"

namespace velmoracore {

VersionNumber VersionNumber::parse(const QString &text)
{
    VersionNumber v;
    const QStringList pieces = text.split(QLatin1Char('.'));
    for (const QString &p : pieces) {
        // Nine digits at most keep toLongLong from overflowing; the empty piece in "1..2" fails
        // here too.
        bool digits = !p.isEmpty() && p.size() <= 9;
        for (QChar c : p)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!digits)
            throw ValueError(QStringLiteral("Not a version: \"%1\"").arg(text));
        v.m_parts.append(p.toLongLong());
    }
    return v;
}

int VersionNumber::compare(const VersionNumber &other) const
{
    const qsizetype n = std::max(m_parts.size(), other.m_parts.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 a = i < m_parts.size() ? m_parts[i] : 0;
        const qint64 b = i < other.m_parts.size() ? other.m_parts[i] : 0;
        // The first differing part decides: "24.10" against "24.9" compares 10 with 9 and returns
        // 1.
        if (a != b)
            return a < b ? -1 : 1;
    }
    return 0;
}

} // namespace velmoracore
