// Page addresses of the services reached through tunnels, and the placeholder fill they use.
#include "core/cloud/cloud_node.h"
#include "core/cloud/tcp_tunnel_manager.h"

#include "core/base/vmr_error.h"

#include <QFileInfo>

namespace velmoracore {

QString fill_placeholders(const QString &text, const QMap<QString, QString> &values)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool doubled = i + 1 < text.size() && text.at(i + 1) == c;
        if (c == QLatin1Char('{')) {
            if (doubled) {
                out += c;
                ++i;
                continue;
            }
            const qsizetype end = text.indexOf(QLatin1Char('}'), i + 1);
            if (end < 0)
                throw ValueError(QStringLiteral("Single '{' in the address template"));
            const QString name = text.mid(i + 1, end - i - 1);
            if (!values.contains(name))
                throw KeyError(QStringLiteral("No value for the placeholder '%1'").arg(name));
            out += values.value(name);
            i = end;
        } else if (c == QLatin1Char('}')) {
            if (!doubled)
                throw ValueError(QStringLiteral("Single '}' in the address template"));
            out += c;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Braces of a path are literal text in a template.
QString escape_braces(QString text)
{
    text.replace(QLatin1Char('{'), QStringLiteral("{{"));
    text.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return text;
}

// Debian packages the classic notebook server: Jupyter Lab's paths map to its pages
// (folders "/tree/...", notebooks "/notebooks/...", other files "/edit/...").
QString classic_notebook_path(const QString &url_suffix)
{
    QString path = url_suffix;
    for (const QString &prefix : {QStringLiteral("/lab/tree"), QStringLiteral("/doc/tree"), QStringLiteral("/lab")}) {
        if (path == prefix || path.startsWith(prefix + QLatin1Char('/'))) {
            path = path.mid(prefix.size());
            break;
        }
    }
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return QStringLiteral("/tree");
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (path.endsWith(QLatin1Char('/')) || suffix.isEmpty())
        return QStringLiteral("/tree/") + path;
    if (suffix == QLatin1String("ipynb"))
        return QStringLiteral("/notebooks/") + path;
    return QStringLiteral("/edit/") + path;
}

} // namespace

QString TCPTunnel::generate_ext_svc_url(const QString &svc_name, const CloudNodePtr &node, const QString &url_suffix,
                                        bool token_auth_required)
{
    const QString base = QStringLiteral("http://127.0.0.1:{port}");
    if (svc_name == QLatin1String("jupyter_lab")) {
        // A Kubernetes worker serves Jupyter Lab itself; the local worker the classic server.
        const bool lab = node && node->is_k8s();
        // The suffix comes percent-encoded (notebook_url_suffix): it is not encoded again.
        const QString path = lab ? (url_suffix.isEmpty() ? QStringLiteral("/lab") : url_suffix) : classic_notebook_path(url_suffix);
        // The local worker's notebook server always has a token.
        const bool token = token_auth_required || !lab;
        return base + escape_braces(path) + (token ? QStringLiteral("?token={{token}}") : QString());
    }
    return base + escape_braces(url_suffix);
}

bool TCPTunnelManager::has_tunnel_on_port(int local_port) const
{
    QMutexLocker lock(&m_mutex);
    for (const TCPTunnel &t : m_tunnels)
        if (t.local_port == local_port)
            return true;
    return false;
}

} // namespace velmoracore
