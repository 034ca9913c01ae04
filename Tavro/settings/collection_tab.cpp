/*
 * Lays out the sampling interval and the metric switches as table-driven rows. It has no refresh
 * code of its own: titles, help and stored members come from the field table, so a new metric
 * needs an entry there as well as its key here.
 */
#include "Tavro/settings/collection_tab.h"

#include <QVBoxLayout>

namespace tavro::settings {

CollectionTab::CollectionTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    addRow(addSection(QStringLiteral("Collection Interval")), "intervalSeconds");
    auto* metrics = addSection(QStringLiteral("Metrics to Collect"));
    for (auto key : {"collectCPU", "collectMemory", "collectDisk", "collectNetwork", "collectProcesses",
                     "collectPower", "collectGPU", "collectSystem"})
        addRow(metrics, key);
    metrics->addFooter(QStringLiteral("Disable unused metrics to reduce storage and upload volume."));
    layout_->addStretch(1);
}

}  // namespace tavro::settings
