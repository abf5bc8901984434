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
QString CoreDef::TEMP_DIR() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("tmp")); }
QString CoreDef::NODE_HOME_PATH() { return QDir(CONFIG_DIR()).filePath(QStringLiteral("node_home")); }

QString CoreDef::SAAS_SERVICE_URL() { return core_conf_glbl().k8s__console_url.value().trimmed(); }

} // namespace velmoracore
