#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace velmoracore {

// Processing engines a worksheet can ask a Cloud Worker for.
enum class VMREng { AUTO, PANDAS, DASK, RAPIDS, RAPIDS_DASK, SPARK };

// The member's name as text ("SPARK"), and back (nullopt for an unknown name).
QString vmr_eng_name(VMREng e);
std::optional<VMREng> vmr_eng_from_name(const QString &name);
QList<VMREng> all_vmr_engs();

// Whether the engine holds a worksheet's frame whole in one process, as predicting with a
// model needs; engines that split it over a cluster's workers (DASK, RAPIDS_DASK, SPARK) do not.
bool vmr_eng_holds_frame_whole(VMREng e);

// The engine configuration handed to loads and step runs.
struct EngConf {
    VMREng eng = VMREng::AUTO;

    // {"eng": "AUTO"}. from_dict: a missing name gives AUTO, an unknown one throws ValueError.
    QVariantMap to_dict() const;
    static EngConf from_dict(const QVariantMap &d);

    bool operator==(const EngConf &o) const = default;
};

} // namespace velmoracore
