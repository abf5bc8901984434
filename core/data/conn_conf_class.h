#pragma once

// The field tables of the relational connection kinds: which fields a kind's configuration
// has, their types, and how a dialog shows them (UIMap under the metadata key "ui_map").

#include "core/data/conn_conf.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>

namespace velmoracore {

// How one field of a configuration class is shown in a connection dialog.
struct UIMap {
    // The field gets a row of its own.
    bool auto_display = true;
    QString visible_name;
    bool is_required = false;
    // Initial text of the box; password fields never have one.
    std::optional<QString> default_value;
    // Placeholder text of the box.
    std::optional<QString> tip;
    bool is_password = false;
};

struct ConnFieldDesc {
    enum Type { Text, Int };
    QString name;
    Type type = Text;
    // "ui_map" -> UIMap (QVariant::fromValue), absent for fields no dialog shows.
    QVariantMap metadata;

    static inline const QString UI_MAP_KEY = QStringLiteral("ui_map");
    std::optional<UIMap> ui_map() const;
    bool is_secret() const;
};

// The configuration class of one relational kind: its fields in declaration order.
class ConnConfClass {
public:
    VMRConn conn_type = VMRConn::POSTGRESQL;
    QList<ConnFieldDesc> fields;

    const ConnFieldDesc *field(const QString &name) const;
    // A new configuration from named values. Text values are converted to the field's type; a
    // text that does not convert is kept in unconverted_values for the validator. A name that
    // is no field of the class throws ValueError.
    std::shared_ptr<RelationalConnConf> create(const QVariantMap &named_values = {}) const;
    // Sets the named values on an existing configuration (of this kind) the same way.
    void assign(RelationalConnConf &conf, const QVariantMap &named_values) const;
};

using ConnConfClassPtr = std::shared_ptr<const ConnConfClass>;

class ConnConfClassFactory {
public:
    ConnConfClassFactory() = delete;
    // The class of a relational kind; ValueError for a kind that has none.
    static ConnConfClassPtr get_conn_conf_class(VMRConn conn_type);
    // The same, null when the kind has no class.
    static ConnConfClassPtr find_conn_conf_class(VMRConn conn_type);
};

class VMRValidator {
public:
    VMRValidator() = delete;
    // (failing field's name, error text); both empty when the configuration is valid.
    static std::pair<QString, QString> validate(const ConnConf &conf);
};

} // namespace velmoracore

Q_DECLARE_METATYPE(velmoracore::UIMap)
