#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/model_meta.h"
#include "core/cloud/regions.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmora {

// What the user confirmed in the explorer; holders tell the kinds apart by type.
class Explore2ResultBase {
public:
    virtual ~Explore2ResultBase() = 0;

protected:
    Explore2ResultBase() = default;
    Explore2ResultBase(const Explore2ResultBase &) = default;
    Explore2ResultBase &operator=(const Explore2ResultBase &) = default;
};

using Explore2ResultBasePtr = std::shared_ptr<Explore2ResultBase>;

// A data source chosen in the explorer: its connection, region, the Cloud Worker that is to
// run the worksheet (none for in-process work), engine configuration and sampling settings.
// Each field holds the object it was given.
class Explore2Result : public Explore2ResultBase {
public:
    Explore2Result(velmoracore::ConnConfPtr conn_conf, velmoracore::CloudRegionPtr region,
                   velmoracore::CloudNodePtr node = {}, velmoracore::EngConfPtr eng_conf = {},
                   velmoracore::SamplingSettingsPtr sampling_settings = {},
                   std::optional<QString> filter_str = std::nullopt, bool cancelled = false);
    ~Explore2Result() override;

    velmoracore::ConnConfPtr conn_conf;
    velmoracore::CloudRegionPtr region;
    velmoracore::CloudNodePtr node;
    velmoracore::EngConfPtr eng_conf;
    velmoracore::SamplingSettingsPtr sampling_settings;
    std::optional<QString> filter_str;
    bool cancelled = false;
};

using Explore2ResultPtr = std::shared_ptr<Explore2Result>;

// A model prefix (region and prefix) or a model (region, model and the chosen version).
class Explore2ModelResult : public Explore2ResultBase {
public:
    explicit Explore2ModelResult(std::shared_ptr<velmoracore::K8sRegion> region,
                                 std::optional<velmoracore::ModelPrefix> model_prefix = std::nullopt,
                                 std::optional<velmoracore::ModelMeta> model_meta = std::nullopt,
                                 std::optional<velmoracore::ModelVersionInfo> version_info = std::nullopt);
    ~Explore2ModelResult() override;

    const std::shared_ptr<velmoracore::K8sRegion> region;
    const std::optional<velmoracore::ModelPrefix> model_prefix;
    const std::optional<velmoracore::ModelMeta> model_meta;
    const std::optional<velmoracore::ModelVersionInfo> version_info;
};

using Explore2ModelResultPtr = std::shared_ptr<Explore2ModelResult>;

} // namespace velmora
