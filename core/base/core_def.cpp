#include "core/base/core_def.h"

#include "core/base/core_conf.h"

#include <QDir>

namespace velmoracore {

namespace {
QString home() { return QDir::homePath(); }
} // namespace

QString CoreDef::WORKING_DIR() { return QDir(home()).filePath(QStringLiteral("velmora")); }
QString CoreDef::CONFIG_DIR() { return QDir(home()).filePath(QStringLiteral(".velmora")); }
QString CoreDef::AUTOSAVE_PATH() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("autosave")); }
bool CoreDef::is_autosave_file_name(const QString &file_name)
{
    if (!file_name.startsWith(QLatin1Char('.')) || !file_name.endsWith(APP_FILE_TYPE))
        return false;
    // A name and one more component between the leading dot and the file type.
    const QString middle = file_name.mid(1, file_name.size() - 1 - APP_FILE_TYPE.size());
    return middle.lastIndexOf(QLatin1Char('.')) > 0;
}

QString CoreDef::TEMP_DIR() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("tmp")); }
QString CoreDef::NODE_HOME_PATH() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("node_home")); }

QString CoreDef::SAAS_SERVICE_URL() { return core_conf_glbl().k8s__console_url.value().trimmed(); }

namespace {
QString website_page(const QString &path)
{
    QString url = QString(core_conf_glbl().general__website_url).trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url + path;
}
} // namespace

QString CoreDef::SAAS_SERVICE_PREVIEW_URL() { return website_page(QStringLiteral("/preview-console/")); }
QString CoreDef::CONTACT_US_PAGE_URL() { return website_page(QStringLiteral("/contact-us/")); }

} // namespace velmoracore
