#include "core/cloud/node_paths.h"

#include "core/base/core_def.h"
#include "core/cloud/cloud_node.h"

#include <QDir>
#include <QStringList>
#include <QUrl>

namespace velmoracore {

namespace {

QString without_trailing_slash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The part of path under home ("" for home itself), or none when path is not under it.
std::optional<QString> relative_to(const QString &home, const QString &path)
{
    const QString root = without_trailing_slash(home);
    if (root.isEmpty())
        return std::nullopt;
    if (path == root || path == root + QLatin1Char('/'))
        return QString();
    const QString prefix = root == QLatin1String("/") ? root : root + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return std::nullopt;
    return path.mid(prefix.size());
}

} // namespace

QString node_home_path(const CloudNode &node)
{
    if (!node.home_path.isEmpty())
        return node.home_path;
    if (dynamic_cast<const LocalTestCloudNode *>(&node))
        return CoreDef::NODE_HOME_PATH();
    return NodePaths::DEFAULT_CLOUD_HOME;
}

std::optional<QString> notebook_url_suffix(const CloudNode &node, const QString &path, bool use_simple_mode)
{
    const QString home = node_home_path(node);
    std::optional<QString> rel = relative_to(home, path);
    // A worker on this machine may report its home through a link; its files are listed
    // under the real folder.
    if (!rel && (node.is_loopback() || dynamic_cast<const LocalTestCloudNode *>(&node))) {
        const QString real = QDir(home).canonicalPath();
        if (!real.isEmpty())
            rel = relative_to(real, path);
    }
    if (!rel)
        return std::nullopt;
    QStringList encoded;
    for (const QString &segment : rel->split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
        encoded << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    }
    return (use_simple_mode ? QStringLiteral("/doc/tree/") : QStringLiteral("/lab/tree/")) + encoded.join(QLatin1Char('/'));
}

} // namespace velmoracore
