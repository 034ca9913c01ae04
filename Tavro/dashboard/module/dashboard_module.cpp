// The dashboard module's entry point, tavro_dashboard_create_view, comes from
// the views; this keeps it (and all it needs) in the module.
#include "Tavro/dashboard/views/dashboard_entry.h"

[[gnu::used]] static QWidget* (*const keepEntry)(QWidget*) = &tavro_dashboard_create_view;
