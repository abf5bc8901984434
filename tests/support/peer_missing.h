#pragma once

// A peer that scripts/install-deps.sh installs (a database server, the notebook server) and that
// did not start: a skip on a developer's machine, a failure under CI, where every peer is
// installed and a skip would hide a broken start.

#include <QTest>

namespace velmora_test {
// CI services set CI to true, 1 or yes in any case; only an unset, empty, false or 0 is a
// developer's machine.
inline bool under_ci()
{
    const QString v = qEnvironmentVariable("CI").trimmed().toLower();
    return !v.isEmpty() && v != QLatin1String("false") && v != QLatin1String("0") && v != QLatin1String("no");
}
} // namespace velmora_test

#define VELMORA_PEER_MISSING(message)                                                                                  \
    do {                                                                                                               \
        if (velmora_test::under_ci())                                                                                  \
            QFAIL(message);                                                                                            \
        QSKIP(message);                                                                                                \
    } while (false)
