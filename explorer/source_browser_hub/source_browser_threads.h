/*
 * Declares six jobs built on VMRThread, each for one operation on saved connections or on a page
 * manager. The inputs arrive through the constructor and stay in public fields, and the work
 * belongs in the _run() override. Jobs that produce something have a result field beside their
 * inputs (conn_list, created_conn_uuid or conn), to be read once the job is done. The constructors
 * end with an optional success and error message, both absent by default.
 */
#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"
#include "explorer/source_link_core/exp2_conn_mgr.h"

#include <QList>
#include <QStringList>

#include <optional>

namespace velmora {

// Tears down a page manager the explorer no longer keeps (its delete_ may block on the
// Cloud Worker client).
class DeleteConnMgrThread : public VMRThread {
    Q_OBJECT
public:
    DeleteConnMgrThread(QObject *parent, Exp2ConnMgrPtr conn_mgr, const std::optional<QString> &success_msg = std::nullopt,
                        const std::optional<QString> &error_msg = std::nullopt);

    // The job holds its own pointer because the explorer has already let go of the manager by the
    // time it is torn down.
    Exp2ConnMgrPtr conn_mgr;

protected:
    void _run() override;
};

// Lists the saved connections of one region for one tree kind.
class GetDefinedConnListThread : public VMRThread {
    Q_OBJECT
public:
    GetDefinedConnListThread(QObject *parent, velmoracore::CloudRegionPtr region, Exp2Tree exp2_tree_type,
                             bool can_write = false, std::optional<QStringList> allowed_node_instance_ids = std::nullopt,
                             bool popup = true, const std::optional<QString> &success_msg = std::nullopt,
                             const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    Exp2Tree exp2_tree_type;
    // The default is false here but true in the create and update jobs, so a caller that leaves
    // the argument out gets a different value in each.
    bool can_write;
    // No list and an empty list are different values: std::nullopt says that no list was given, an
    // empty list names no worker at all.
    std::optional<QStringList> allowed_node_instance_ids;
    bool popup;
    // Result field, not a constructor argument. It starts empty, so an empty list alone does not
    // tell a region without connections from a job that has not delivered.
    QList<velmoracore::DefinedConnectionPtr> conn_list;

protected:
    void _run() override;
};

// Stores a new saved connection through its region's provider.
class CreateNewDefinedConnThread : public VMRThread {
    Q_OBJECT
public:
    CreateNewDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region, QString conn_name,
                               velmoracore::ConnConfPtr conn_conf_to_create,
                               std::optional<QString> tree_path = std::nullopt, bool can_write = true,
                               const std::optional<QString> &success_msg = std::nullopt,
                               const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    QString conn_name;
    velmoracore::ConnConfPtr conn_conf_to_create;
    std::optional<QString> tree_path;
    bool can_write;
    // Result field that starts as std::nullopt, so test it before reading the uuid.
    std::optional<QString> created_conn_uuid;

protected:
    void _run() override;
};

// Fetches a saved connection, with its secrets, for editing.
class GetEditableDefinedConnThread : public VMRThread {
    Q_OBJECT
public:
    GetEditableDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region, QString conn_uuid,
                                 const std::optional<QString> &success_msg = std::nullopt,
                                 const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    QString conn_uuid;
    // Result field; the caller supplies only the region and the uuid, and must check this pointer
    // before using it.
    velmoracore::DefinedConnectionPtr conn;

protected:
    void _run() override;
};

// Stores the edited name, configuration, navigation path and write permission.
class UpdateDefinedConnThread : public VMRThread {
    Q_OBJECT
public:
    UpdateDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region, QString conn_uuid, QString conn_name,
                            velmoracore::ConnConfPtr conn_conf_to_create, std::optional<QString> tree_path = std::nullopt,
                            bool can_write = true, const std::optional<QString> &success_msg = std::nullopt,
                            const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    // Selects the connection to change. The name is one of the new values, so a rename leaves the
    // uuid as it is.
    QString conn_uuid;
    QString conn_name;
    velmoracore::ConnConfPtr conn_conf_to_create;
    std::optional<QString> tree_path;
    // Defaults to true, so an edit meant to keep a connection read-only must pass false
    // explicitly.
    bool can_write;

protected:
    void _run() override;
};

// Deletes a saved connection (and its secrets) through its region's provider.
class DeleteDefinedConnThread : public VMRThread {
    Q_OBJECT
public:
    DeleteDefinedConnThread(QObject *parent, velmoracore::CloudRegionPtr region, QString conn_uuid,
                            const std::optional<QString> &success_msg = std::nullopt,
                            const std::optional<QString> &error_msg = std::nullopt);

    velmoracore::CloudRegionPtr region;
    QString conn_uuid;

protected:
    void _run() override;
};

} // namespace velmora
