// The sections of the dashboard page's second part, placed into the slots of
// the content page: the watched-process search bar and the process analysis
// (DashboardContentPage::processSlot(), at the top of the charts section) and
// the analytics section with the summary cards, the top process and network
// tables and the alert history (DashboardContentPage::belowChartsSlot()).
#pragma once

namespace tavro::dashboard {
class DashboardViewModel;
}

namespace tavro::dashboard::views {

class DashboardContentPage;

// Called once by the content page when it is built. Each section added here
// reads the model and follows its signals (chartDataChanged, sourceChanged,
// pinChanged, processSeriesChanged) by itself; a section with nothing to show
// hides itself so it takes no room.
void installPageSections(DashboardContentPage& page, DashboardViewModel& model);

}  // namespace tavro::dashboard::views
