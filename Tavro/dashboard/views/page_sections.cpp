#include "Tavro/dashboard/views/page_sections.h"

#include "Tavro/dashboard/views/dashboard_content.h"

namespace tavro::dashboard::views {

void installPageSections(DashboardContentPage& page, DashboardViewModel& model) {
    // The second part's sections are added here, for example:
    //   page.processSlot()->addWidget(new ProcessSearchBar(model, &page));
    //   page.processSlot()->addWidget(new ProcessAnalysisSection(model, &page));
    //   page.belowChartsSlot()->addWidget(new AnalyticsSection(model, &page));
    (void)page;
    (void)model;
}

}  // namespace tavro::dashboard::views
