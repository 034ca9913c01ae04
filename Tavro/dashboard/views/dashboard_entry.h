// The dashboard's one entry point for the application: the application links
// it directly or reaches it in the dashboard module (see Tavro/dashboard/module).
#pragma once

class QWidget;

// A new dashboard over a new view model, with `banner` (the application's
// helper banner, taken over by the view) above it. Main thread only.
extern "C" QWidget* tavro_dashboard_create_view(QWidget* banner);
