#pragma once

#include <memory>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// A private manager over the worksheet as it stands now, for a task to read off the UI thread:
// the frames are shared (their columns are not copied, and no one changes them), the steps,
// the column view list and the Cloud Worker link are copies. Taken on the UI thread when the
// task is made, so closing the tab, a replaced frame or a step run meanwhile never frees or
// changes what the task reads. Null for a null manager.
std::shared_ptr<velmoracore::WorksheetManager>
worksheet_snapshot(const std::shared_ptr<velmoracore::WorksheetManager> &wsm);

} // namespace velmora
