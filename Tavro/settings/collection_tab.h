// The Collection page: the collection interval and the metric groups a
// sample holds.
#pragma once

#include "Tavro/settings/settings_tab.h"

namespace tavro::settings {

class CollectionTab final : public SettingsTab {
    Q_OBJECT
public:
    CollectionTab(SettingsController& controller, TabServices& services, QWidget* parent = nullptr);
};

}  // namespace tavro::settings
