/*
 * Hides the password in an address by cutting the text itself, and recognises a hidden address by
 * masking the stored one again and comparing.
 */
#include "core/data/tracking_uri.h"

#include <QUrl>

namespace velmoracore {

QString mask_tracking_uri(const QString &uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || url.password().isEmpty())
        return uri;
    // Rebuilt by hand: QUrl would percent-encode the stars.
    const qsizetype scheme_end = uri.indexOf(QStringLiteral("://"));
    const qsizetype at = uri.indexOf(QLatin1Char('@'), scheme_end + 3);
    const qsizetype colon = uri.indexOf(QLatin1Char(':'), scheme_end + 3);
    if (scheme_end < 0 || at < 0 || colon < 0 || colon > at)
        return uri;
    return uri.left(colon + 1) + QStringLiteral("****") + uri.mid(at);
}

QString unmask_tracking_uri(const QString &in_step, const QString &stored)
{
    // A step that names another user or host does not match, so its own text is sent.
    if (!stored.isEmpty() && in_step != stored && mask_tracking_uri(stored) == in_step)
        return stored;
    return in_step;
}

} // namespace velmoracore
