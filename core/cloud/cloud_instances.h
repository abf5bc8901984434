#pragma once

#include "core/cloud/cloud_def.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {

// A family of worker sizes ("m5", "g4dn", "local").
struct CloudInstanceFamily {
    QString name;
    QString cloud; // "AWS", "local"
    QString description;
    bool gpu = false;

    // Every family, in the catalogue's order.
    static const QList<CloudInstanceFamily> &to_list();
    // The text the family is shown by.
    QString value() const { return name; }
    bool operator==(const CloudInstanceFamily &) const = default;
};

// The bundled catalogue of worker sizes offered for AWS regions and the local container.
class CloudInstances {
public:
    static const QList<CloudInstanceFamily> &families();
    static const QList<CloudInstanceTypeDef> &all();
    // The size with that name, in that family when one is given.
    static std::optional<CloudInstanceTypeDef> find(const QString &instance_type, const QString &family = QString());
    // The sizes of a cloud ("AWS", "local"), of one family when given, in catalogue order.
    static QList<CloudInstanceTypeDef> filter(const QString &cloud, const QString &family = QString());
    // The sizes of a family offered in a region, "local" records included, in catalogue order.
    static QList<CloudInstanceTypeDef> filter(const CloudInstanceFamily &family, const QString &region_name,
                                              bool include_development_instances);
    static std::optional<CloudInstanceFamily> find_family(const QString &name);
};

} // namespace velmoracore
