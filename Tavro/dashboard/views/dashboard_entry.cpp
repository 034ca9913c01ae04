/*
 * Creates the view without a parent, so the returned widget, which owns its model, is the caller's
 * to delete.
 */
#include "Tavro/dashboard/views/dashboard_entry.h"

#include "Tavro/dashboard/views/dashboard_view.h"

extern "C" QWidget* tavro_dashboard_create_view(QWidget* banner) {
    return new tavro::dashboard::views::DashboardView(std::make_unique<tavro::dashboard::DashboardViewModel>(),
                                                      banner);
}
