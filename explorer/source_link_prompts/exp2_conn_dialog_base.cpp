/*
 * Gives connection dialogs a region selector: filling the combo box, reading the region behind a
 * row and selecting a given region. Each region row carries its region pointer as item data, which
 * is what _region_at reads back and _select_region compares. _load_regions therefore has to run
 * before the other two can find anything.
 */
#include "explorer/source_link_prompts/exp2_conn_dialog_base.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/log_manager.h"

#include <QSignalBlocker>

namespace velmora {

using velmoracore::CloudRegionPtr;

// edit_mode tests the member because the parameter has been moved from by then. Members are
// initialised in declaration order, so conn_to_edit must be declared before edit_mode.
Exp2ConnDialogBase::Exp2ConnDialogBase(QWidget *parent, velmoracore::DefinedConnectionPtr conn,
                                       CloudRegionPtr initial)
    : VMRDialog(parent), fleet_control(CloudAppManagerFactory::get_singleton()), conn_to_edit(std::move(conn)),
      edit_mode(conn_to_edit != nullptr), initial_region(std::move(initial)) {}

QList<CloudRegionPtr> Exp2ConnDialogBase::region_list() const { return fleet_control.get_region_list(); }

void Exp2ConnDialogBase::_load_regions(QComboBox *combo) {
    try {
        {
            // Blocks the combo's signals while it is refilled, so handlers do not run on a
            // half-filled list. The selection made below is silent too, so a caller that depends
            // on it must read it afterwards.
            const QSignalBlocker blocker(combo);
            combo->clear();
            combo->addItem(PLEASE_SELECT);
            for (const CloudRegionPtr &r : region_list())
                combo->addItem(icons().get_icon_by_region(r.get()), r->long_name, QVariant::fromValue(r));
            // Row 0 is the placeholder, so row 1 is the first region.
            combo->setCurrentIndex(1);
        }
        logger().debug(QStringLiteral("Loading regions finished"));
    } catch (...) {
        logger().error(QStringLiteral("Could not load regions"), true);
        // The failure ends here in a message and does not reach the caller. If region_list()
        // threw, the combo holds only the placeholder.
        alerts->error(QStringLiteral("An error occurred while loading cloud regions configuration. \n\n"
                                     "Please open settings and configure again. If the problem persists, please "
                                     "close the app, delete .velmora > core.conf file in your home directory and "
                                     "restart the app."),
                      {.exc_info = true});
    }
}

// The placeholder carries no data and so gives null, as does an index out of range.
CloudRegionPtr Exp2ConnDialogBase::_region_at(const QComboBox *combo, int index) {
    const QVariant d = combo->itemData(index);
    return d.canConvert<CloudRegionPtr>() ? d.value<CloudRegionPtr>() : nullptr;
}

// Regions are matched by hash_key, so a different object for the same region is found. Without a
// match the present selection stays. Signals are not blocked here, so a changed index reaches the
// combo's handlers.
void Exp2ConnDialogBase::_select_region(QComboBox *combo, const CloudRegionPtr &region_to_set) {
    if (!region_to_set)
        return;
    for (int i = 0; i < combo->count(); ++i) {
        const CloudRegionPtr r = _region_at(combo, i);
        if (r && r->hash_key() == region_to_set->hash_key()) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

} // namespace velmora
