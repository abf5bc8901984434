#pragma once

#include "core/cloud/regions.h"
#include "core/conn/defined_connection.h"
#include "core/conn/vmr_conn.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmora {

// What the user is to do in the explorer.
enum class Explore2Mode {
    LOAD = 1,
    SAVE = 2,
    SELECT_PATH = 3,
    SELECT_MODEL = 4,
    SELECT_MODEL_PATH = 5,
};

// The kinds of explorer page, and the keys under which a region's saved connections are grouped.
enum class Exp2Tree {
    UNKNOWN = 1,
    LOCAL_FILE = 2,
    WN_FILE = 3,
    DATA_CONNECTION = 4,
    MODEL = 5,
    GENERIC_WEB_PAGE = 6,
    AIRFLOW = 7,
    EXPERIMENT = 8,
};

// The optional arguments of a task, given by name:
//   Explore2Task(Explore2Mode::SELECT_PATH, {.ok_button_text = "Select"})
// An absent sequence and an empty one mean different things (see the queries).
struct Explore2TaskArgs {
    QString ok_button_text = QStringLiteral("Load");
    std::optional<QList<velmoracore::CloudRegionPtr>> regions;
    std::optional<QList<velmoracore::VMRConn>> allowed_conn_types;
    std::optional<QStringList> allowed_node_instance_ids;
    std::optional<QString> default_file_name;
    bool models_allowed = false;
    bool select_model_versions_allowed = false;
    bool only_with_model_write_access = false;
    bool workflows_allowed = false;
};

// The request with which a feature opens the explorer. Every part of the explorer reads the
// one instance; nothing changes it after construction, so it may be read from any thread.
class Explore2Task {
public:
    explicit Explore2Task(Explore2Mode mode, Explore2TaskArgs args = {});

    const Explore2Mode mode;
    const QString ok_button_text;
    // Absent or empty: every region.
    const std::optional<QList<velmoracore::CloudRegionPtr>> regions;
    // Absent: every kind; empty: none.
    const std::optional<QList<velmoracore::VMRConn>> allowed_conn_types;
    // Absent or empty: every Cloud Worker.
    const std::optional<QStringList> allowed_node_instance_ids;
    const std::optional<QString> default_file_name;
    const bool models_allowed;
    const bool select_model_versions_allowed;
    const bool only_with_model_write_access;
    const bool workflows_allowed;

    bool load() const { return mode == Explore2Mode::LOAD; }
    bool can_write() const { return mode == Explore2Mode::SAVE; }
    bool select_path() const { return mode == Explore2Mode::SELECT_PATH; }
    bool select_model_path() const { return mode == Explore2Mode::SELECT_MODEL_PATH; }
    bool select_model() const { return mode == Explore2Mode::SELECT_MODEL; }
    // The connection tree starts visible only where the user picks a place or a path.
    bool initial_connections_visibility() const { return can_write() || select_path(); }
    bool has_region() const { return regions && !regions->isEmpty(); }

    // Regions are the same region when their hash keys are equal.
    bool contains_region(const velmoracore::CloudRegion &region) const;
    bool region_allowed(const velmoracore::CloudRegion &region) const;
    bool _conn_type_allowed(velmoracore::VMRConn conn_type) const;
    // Whether a saved connection may be offered: by its configuration's kind, or by the
    // model and workflow switches for connections without one.
    bool conn_allowed(const velmoracore::DefinedConnection &conn) const;
};

using Explore2TaskPtr = std::shared_ptr<const Explore2Task>;

} // namespace velmora
