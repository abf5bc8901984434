#pragma once

#include "core/base/records_fwd.h"
#include "core/cloud/regions.h"

#include <QString>
#include <QStringList>

namespace velmora {

// What the explorer tab's Copy remembered: the page's own configuration, worker and region
// objects (shared, not copied) as they were when the item was selected.
class CopySource {
public:
    CopySource(velmoracore::ConnConfPtr conn_conf_, QStringList path_list_, QString source_path_to_cut_,
               velmoracore::CloudRegionPtr region_, velmoracore::CloudNodePtr node_ = nullptr)
        : conn_conf(std::move(conn_conf_)), path_list(std::move(path_list_)),
          source_path_to_cut(std::move(source_path_to_cut_)), node(std::move(node_)), region(std::move(region_))
    {
    }

    velmoracore::ConnConfPtr conn_conf;
    QStringList path_list;
    QString source_path_to_cut;
    velmoracore::CloudNodePtr node;
    velmoracore::CloudRegionPtr region;
};

} // namespace velmora
