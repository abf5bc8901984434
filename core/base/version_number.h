#pragma once

#include <QList>
#include <QString>

namespace velmoracore {

// A release version of dotted whole numbers ("24.10.0"). Parsing is strict: anything else
// ("latest", "1.2a", "", "1..2") raises ValueError. Comparison is numeric, part by part,
// missing parts counting as 0 (so "24.1" equals "24.1.0").
class VersionNumber {
public:
    static VersionNumber parse(const QString &text);

    const QList<qint64> &parts() const { return m_parts; }
    int compare(const VersionNumber &other) const;

    bool operator<(const VersionNumber &o) const { return compare(o) < 0; }
    bool operator>(const VersionNumber &o) const { return compare(o) > 0; }
    bool operator==(const VersionNumber &o) const { return compare(o) == 0; }
    bool operator!=(const VersionNumber &o) const { return compare(o) != 0; }
    bool operator<=(const VersionNumber &o) const { return compare(o) <= 0; }
    bool operator>=(const VersionNumber &o) const { return compare(o) >= 0; }

private:
    QList<qint64> m_parts;
};

} // namespace velmoracore
