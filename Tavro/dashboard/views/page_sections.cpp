/*
 * Creates the page's further sections with the page as parent, which ties their lifetime to it;
 * the search bar is added before the process analysis because they share a slot in that order.
 */
#include "Tavro/dashboard/views/page_sections.h"

#include "Tavro/dashboard/views/analytics_section.h"
#include "Tavro/dashboard/views/dashboard_content.h"
#include "Tavro/dashboard/views/process_analysis_section.h"
#include "Tavro/dashboard/views/process_search_bar.h"

#include <QVBoxLayout>

namespace tavro::dashboard::views {

void installPageSections(DashboardContentPage& page, DashboardViewModel& model) {
    page.processSlot()->addWidget(new ProcessSearchBar(model, &page));
    page.processSlot()->addWidget(new ProcessAnalysisSection(model, &page));
    page.belowChartsSlot()->addWidget(new AnalyticsSection(model, {}, &page));
}

}  // namespace tavro::dashboard::views
