#pragma once

#include "app/tab/tab.h"

namespace velmora {

// What the tab manager needs of a graph tab beyond Tab.
class ChartPaneBase : public Tab {
public:
    TabKind kind() const final { return TabKind::GRAPH; }

    // Takes the chart's navigation toolbar out of the main window.
    virtual void remove_nav_toolbar() = 0;
    // Clears the axes, closes the canvas and lets go of them; may throw.
    virtual void clear_chart() = 0;

protected:
    using Tab::Tab;
};

} // namespace velmora
