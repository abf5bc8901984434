#include "core/cloud/file_transfer_def.h"

#include "core/cloud/cloud_node.h"
#include "core/data/conn_conf.h"

namespace velmoracore {

namespace {

enum class Place { LOCAL, NODE, CLOUD };

Place place_of(const ConnConfPtr &conf, const CloudNodePtr &node)
{
    if (conf && conf->conn_type == VMRConn::S3)
        return Place::CLOUD;
    if (node || (conf && conf->conn_type == VMRConn::NODE_FILE))
        return Place::NODE;
    return Place::LOCAL;
}

QString place_text(Place place, const CloudNodePtr &node)
{
    switch (place) {
    case Place::NODE:
        return QStringLiteral("Cloud Worker ") + (node ? node->name : QString());
    case Place::CLOUD:
        return QStringLiteral("S3");
    case Place::LOCAL:
        break;
    }
    return QStringLiteral("Local disk");
}

} // namespace

FileTransferType FileTransferDef::file_transfer_type() const
{
    const Place s = place_of(src_conn_conf, src_node);
    const Place t = place_of(target_conn_conf, target_node);
    static const FileTransferType table[3][3] = {
        {FileTransferType::LOCAL_TO_LOCAL, FileTransferType::LOCAL_TO_NODE, FileTransferType::LOCAL_TO_CLOUD},
        {FileTransferType::NODE_TO_LOCAL, FileTransferType::NODE_TO_NODE, FileTransferType::NODE_TO_CLOUD},
        {FileTransferType::CLOUD_TO_LOCAL, FileTransferType::CLOUD_TO_NODE, FileTransferType::CLOUD_TO_CLOUD},
    };
    return table[int(s)][int(t)];
}

QString FileTransferDef::source_text() const
{
    const QString where = place_text(place_of(src_conn_conf, src_node), src_node);
    if (src_path_list.size() == 1)
        return where + QStringLiteral(": ") + src_path_list.first();
    return where + QStringLiteral(": %1 items").arg(src_path_list.size()) +
           (src_path_prefix_to_cut.isEmpty() ? QString() : QStringLiteral(" in ") + src_path_prefix_to_cut);
}

QString FileTransferDef::target_text() const
{
    return place_text(place_of(target_conn_conf, target_node), target_node) + QStringLiteral(": ") + target_folder_path;
}

} // namespace velmoracore
