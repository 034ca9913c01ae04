/*
 * Builds the About page once in the constructor and fills in its changing parts in render(). The
 * constructor leaves the machine facts empty and keeps their labels in facts_, in display order;
 * render() then writes the current values into them by position and shows or hides the managed
 * notice. The dashboard button does nothing itself but passes its click on as
 * openDashboardRequested.
 */
#include "Tavro/settings/about_tab.h"

#include "Tavro/ui/secondary_text.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef TAVRO_VERSION
// Fallback for a build that sets no version. A value set by the build has to be a quoted string,
// since QStringLiteral takes only a literal.
#define TAVRO_VERSION "1.0"
#endif

namespace tavro::settings {

AboutTab::AboutTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    layout_->setSpacing(16);
    layout_->setContentsMargins(20, 20, 20, 20);

    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    auto* icon = iconLabel("app", 80, content_);
    icon->setAccessibleName(QStringLiteral("Tavro Endpoint icon"));
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = plainLabel(QStringLiteral("Tavro Endpoint"), content_);
    QFont nf = name->font();
    // Relative to the inherited size, so the heading grows with the user's font: 10 points become
    // 17.
    nf.setPointSizeF(nf.pointSizeF() + 7);
    nf.setBold(true);
    name->setFont(nf);
    header->addWidget(name, 0, Qt::AlignHCenter);
    auto* subtitle = plainLabel(QStringLiteral("Linux Performance Monitor"), content_);
    ui::setSecondaryText(subtitle);
    header->addWidget(subtitle, 0, Qt::AlignHCenter);
    layout_->addLayout(header);

    auto* version = captionLabel(QStringLiteral("Version ") + QStringLiteral(TAVRO_VERSION), content_);
    version->setObjectName("version");
    version->setAlignment(Qt::AlignHCenter);
    layout_->addWidget(version);

    dashboard_ = new QPushButton(settingsIcon("dashboard"), QStringLiteral("Open Dashboard"), content_);
    // The style sheet below selects the button by this name, so renaming one without the other
    // loses the styling.
    dashboard_->setObjectName("openDashboard");
    dashboard_->setStyleSheet(QStringLiteral(
        "#openDashboard { background: #2f7de1; color: white; border: 1px solid #2567c0; border-radius: 5px; "
        "padding: 5px 14px; } #openDashboard:pressed { background: #2567c0; }"));
    layout_->addWidget(dashboard_, 0, Qt::AlignHCenter);
    connect(dashboard_, &QPushButton::clicked, this, &AboutTab::openDashboardRequested);

    // Adds a widget as a row of its own with equal space left and right. The dividers use 60 and
    // the facts 40, so the lines end up shorter than the block between them.
    auto inset = [this](QWidget* w, int margin) {
        auto* h = new QHBoxLayout;
        h->setContentsMargins(margin, 0, margin, 0);
        h->addWidget(w);
        layout_->addLayout(h);
    };
    inset(divider(content_), 60);

    auto* facts = new QWidget(content_);
    auto* factsLayout = new QVBoxLayout(facts);
    factsLayout->setContentsMargins(0, 0, 0, 0);
    factsLayout->setSpacing(6);
    // The order is tied to the values array in render(), which is matched by index; a row added or
    // moved here needs the same change there.
    for (const char* label : {"Hostname:", "Linux:", "Hardware:", "Processor:"}) {
        auto* line = new QHBoxLayout;
        auto* l = captionLabel(QString::fromUtf8(label), facts);
        l->setWordWrap(false);
        QLabel* value;
        // Processor names can be long, so this row is cut to one line with the full text as a tool
        // tip, while the other values wrap.
        if (QString::fromUtf8(label) == "Processor:") {
            auto* e = new ElidedLabel(1, Qt::ElideRight, facts);
            e->setToolTipWhenElided(true);
            // Ignored makes the layout disregard the label's width hint, so a long name cannot
            // widen the page; the stretch factor below gives it the remaining width.
            e->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            value = e;
        } else {
            value = plainLabel(QString(), facts);
            value->setWordWrap(true);
        }
        value->setFont(captionFont(value->font()));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The caption doubles as object name, colon included, so the value label can be found by
        // it.
        value->setObjectName(QString::fromUtf8(label));
        line->addWidget(l, 0);
        line->addSpacing(12);
        line->addWidget(value, 1);
        factsLayout->addLayout(line);
        facts_.emplace_back(QString::fromUtf8(label), value);
    }
    // The divider, icon and text share this one parent, so render() can show or hide the whole
    // notice with a single call.
    managed_ = new QWidget(facts);
    auto* managedLayout = new QVBoxLayout(managed_);
    managedLayout->setContentsMargins(0, 4, 0, 0);
    managedLayout->addWidget(divider(managed_));
    auto* managedLine = new QHBoxLayout;
    managedLine->addWidget(iconLabel("lock-shield", 14, managed_));
    auto* managedText = plainLabel(QStringLiteral("Configuration managed by MDM"), managed_);
    managedText->setFont(captionFont(managedText->font()));
    setTextColor(managedText, kOrange);
    managedLine->addWidget(managedText);
    managedLine->addStretch(1);
    managedLayout->addLayout(managedLine);
    factsLayout->addWidget(managed_);
    inset(facts, 40);

    inset(divider(content_), 60);
    auto* tagline = plainLabel(QStringLiteral("A native performance monitor for Linux endpoints."), content_);
    tagline->setFont(caption2Font(tagline->font()));
    ui::setSecondaryText(tagline);
    tagline->setAlignment(Qt::AlignHCenter);
    layout_->addWidget(tagline);
    layout_->addStretch(1);
}

// The label has to match exactly, colon included: "Linux:" finds its row, "Linux" gives a null
// pointer.
QLabel* AboutTab::value(const QString& label) const {
    for (const auto& [name, value] : facts_)
        if (name == label) return value;
    return nullptr;
}

void AboutTab::render() {
    // Read afresh each time: nothing here is cached.
    auto& info = *services_.systemInfo;
    // An absent value and an empty one both show as "Unknown", so no row is left blank.
    auto orUnknown = [](const std::optional<std::string>& v) {
        return v && !v->empty() ? qs(*v) : QStringLiteral("Unknown");
    };
    const std::string host = platform::hostName();
    const QString values[] = {host.empty() ? QStringLiteral("Unknown") : qs(host), orUnknown(info.osVersion()),
                              orUnknown(info.hardwareModel()), orUnknown(info.cpuBrand())};
    // The array has one entry for each of the four rows made in the constructor; with more rows
    // than entries this loop would read past its end.
    for (std::size_t i = 0; i < facts_.size(); ++i) {
        // The cast gives null for the plain labels, so only the processor row takes its text
        // through setFullText.
        if (auto* e = qobject_cast<ElidedLabel*>(facts_[i].second)) e->setFullText(values[i]);
        else facts_[i].second->setText(values[i]);
    }
    // Asked again at each render, so the notice follows a managed configuration that appears or
    // goes away.
    managed_->setVisible(controller_.configuration().hasManagedPreferences());
}


}  // namespace tavro::settings
