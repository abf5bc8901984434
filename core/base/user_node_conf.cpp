/*
 * Returns the stored settings as text while holding the settings lock, or an empty string when the
 * file is missing, failed to load or holds nothing.
 */
#include "core/base/user_node_conf.h"

#include <QFileInfo>
#include <QRecursiveMutex>

namespace velmoracore {

QString UserNodeConf::get_conf_text()
{
    QMutexLocker lock(&m_lock);
    if (!QFileInfo::exists(conf_file_path()))
        return QString();
    if (load_failed() || config().is_empty())
        return QString();
    return QString::fromUtf8(config().serialize());
}

UserNodeConf &user_node_conf_glbl()
{
    static UserNodeConf conf;
    return conf;
}

} // namespace velmoracore
