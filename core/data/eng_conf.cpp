/*
 * Converts the engine choice between its enum, its text name and the small map that carries it,
 * and tells which engines keep a frame in one process. The name lookup walks all_vmr_engs and
 * compares each vmr_eng_name, so a new engine needs an entry in both before EngConf::from_dict can
 * read it back.
 */
#include "core/data/eng_conf.h"

#include "core/base/vmr_error.h"

namespace velmoracore {

QString vmr_eng_name(VMREng e) {
    switch (e) {
    case VMREng::AUTO: return QStringLiteral("AUTO");
    case VMREng::PANDAS: return QStringLiteral("PANDAS");
    case VMREng::DASK: return QStringLiteral("DASK");
    case VMREng::RAPIDS: return QStringLiteral("RAPIDS");
    case VMREng::RAPIDS_DASK: return QStringLiteral("RAPIDS_DASK");
    case VMREng::SPARK: return QStringLiteral("SPARK");
    }
    return QStringLiteral("AUTO");
}

QList<VMREng> all_vmr_engs() {
    return {VMREng::AUTO, VMREng::PANDAS, VMREng::DASK, VMREng::RAPIDS, VMREng::RAPIDS_DASK, VMREng::SPARK};
}

bool vmr_eng_holds_frame_whole(VMREng e) {
    switch (e) {
    case VMREng::AUTO:
    case VMREng::PANDAS:
    case VMREng::RAPIDS:
        return true;
    case VMREng::DASK:
    case VMREng::RAPIDS_DASK:
    case VMREng::SPARK:
        return false;
    }
    return false;
}

std::optional<VMREng> vmr_eng_from_name(const QString &name) {
    for (VMREng e : all_vmr_engs())
        if (vmr_eng_name(e) == name)
            return e;
    return std::nullopt;
}

QVariantMap EngConf::to_dict() const {
    return {{QStringLiteral("eng"), vmr_eng_name(eng)}};
}

EngConf EngConf::from_dict(const QVariantMap &d) {
    EngConf c;
    const QVariant v = d.value(QStringLiteral("eng"));
    // An absent, null or empty name keeps the AUTO default. Other names must match letter for
    // letter: "SPARK" is found, "spark" throws.
    if (v.isNull() || v.toString().isEmpty())
        return c;
    const auto e = vmr_eng_from_name(v.toString());
    if (!e)
        throw ValueError(QStringLiteral("Unknown engine: %1").arg(v.toString()));
    c.eng = *e;
    return c;
}

} // namespace velmoracore
