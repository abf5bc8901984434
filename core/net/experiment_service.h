#pragma once

#include <QJsonObject>
#include <QString>

namespace velmoracore {

// One experiment service a Kubernetes region's console offers (experiment tracking for
// model builds).
struct ExperimentService {
    QString name;
    QString service_type;
    QString url;

    static ExperimentService from_json(const QJsonObject &o)
    {
        return {o.value(QLatin1String("name")).toString(), o.value(QLatin1String("service_type")).toString(),
                o.value(QLatin1String("url")).toString()};
    }
    bool operator==(const ExperimentService &) const = default;
};

} // namespace velmoracore
