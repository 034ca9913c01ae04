/*
 * Reduces the inputs to plain texts and lays them out as a narrow column. setInputs runs describe,
 * compares the result with the content on show and calls rebuild when they differ. The footer is
 * built once in the constructor and later gets new texts, while the part above it is thrown away
 * and made anew by each rebuild. A pick in the host picker leaves through the callback held in
 * inputs_, and the picker then goes back to the selection in content_. The constructor must finish
 * the footer before its own setInputs call, because rebuild writes to those widgets.
 */
#include "Tavro/dashboard/views/device_sidebar.h"

#include "Tavro/dashboard/charts/chart_colors.h"
#include "Tavro/dashboard/data/data_sources.h"
#include "Tavro/dashboard/views/dashboard_format.h"
#include "Tavro/dashboard/views/dashboard_widgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace tavro::dashboard::views {

using charts::NamedColor;
using charts::namedColor;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// The chip's name: the text before " with" (its core details follow).
QString chipName(const std::string& description) {
    // The first " with" counts: "Chip A with 8 cores" gives "Chip A". A description without it is
    // kept whole.
    const auto cut = description.find(" with");
    return text(cut == std::string::npos ? description : description.substr(0, cut));
}

ui::ElidedLabel* elided(const TextStyle& style, const QColor& color, const QString& value, QWidget* parent) {
    auto* label = charts::elidedLabel(style, color, Qt::ElideRight, parent);
    label->setFullText(value);
    return label;
}

}  // namespace

// Depends on nothing but its argument, so equal texts compare equal and setInputs can tell whether
// a rebuild is needed. A fact the sample lacks adds no row, so either section's list may come out
// empty.
DeviceSidebar::Content DeviceSidebar::describe(const Inputs& in) {
    Content c;
    c.hasDevice = in.latestMetrics.has_value();
    c.external = in.externalSourcePath.has_value();
    if (c.hasDevice) {
        const CompactMetric& m = *in.latestMetrics;
        // Points into the caller's inputs and is null when the sample has no system facts, which
        // is why the uses below test it first.
        const model::SystemInfo* sys = m.system ? &*m.system : nullptr;
        c.hostname = text(m.hostname);
        if (sys && sys->hardwareModel) c.model = text(*sys->hardwareModel);
        // With fewer than two names hosts stays empty, and rebuild takes an empty list as the sign
        // to show no picker.
        if (in.multipleHostnames.size() >= 2) {
            for (const auto& h : in.multipleHostnames) c.hosts.push_back(text(h));
            // Without a selection the first host counts as picked. The size test above guarantees
            // that front() exists.
            c.pickerSelection = in.selectedHostname ? text(*in.selectedHostname) : c.hosts.front();
        }
        if (sys && sys->chipDescription) c.hardware.push_back({QStringLiteral("Chip"), chipName(*sys->chipDescription)});
        // The split needs both counts: 8 and 4 give "8P + 4E". If either is absent, the total
        // count is used instead, when there is one.
        if (sys && sys->performanceCores && sys->efficiencyCores) {
            c.hardware.push_back({QStringLiteral("CPU"), QStringLiteral("%1P + %2E")
                                                             .arg(*sys->performanceCores)
                                                             .arg(*sys->efficiencyCores)});
        } else if (m.cpuCount && *m.cpuCount >= 1) {
            // A count below 1 comes from a failed query: no row rather than "0 cores".
            c.hardware.push_back({QStringLiteral("CPU"), QStringLiteral("%1 cores").arg(*m.cpuCount)});
        }
        if (sys && sys->gpuCores) c.hardware.push_back({QStringLiteral("GPU"), QStringLiteral("%1-core").arg(*sys->gpuCores)});
        // The finite test keeps NaN and infinity out of the text, and zero or less gives no row.
        // 16384 MB is divided by 1024 and shown as "16 GB"; the format rounds to whole gigabytes.
        if (m.totalMemoryMB && std::isfinite(*m.totalMemoryMB) && *m.totalMemoryMB > 0) {
            c.hardware.push_back({QStringLiteral("Memory"), cFormat("%.0f GB", *m.totalMemoryMB / 1024)});
        }
        if (sys && sys->macOSVersion) {
            // Host name and version must both match. A sample from another host, or one taken here
            // under a different version, keeps the version it was stored with.
            const bool thisMachine = in.localOs && !in.localOs->name.empty() && in.localOs->version == sys->macOSVersion &&
                                     m.hostname == in.localHostname;
            c.system.push_back({QStringLiteral("Linux"), text(thisMachine ? in.localOs->name : *sys->macOSVersion)});
        }
        if (sys && sys->uptimeSeconds) c.system.push_back({QStringLiteral("Uptime"), formatUptime(*sys->uptimeSeconds)});
    }
    // Set under the same condition as c.external, so the footer's source row and the header's
    // choice of symbol agree.
    if (in.externalSourcePath) c.sourceName = text(*in.externalSourcePath);
    c.samplesLine = QStringLiteral("%1 samples").arg(in.sampleCount);
    // This count and the three after it follow one pattern: 0 adds no line, 1 has its own singular
    // wording and more gives the plural. One sample of another day and three undated ones
    // therefore give two lines, in the order of these tests.
    if (in.samplesOutsideDay == 1) c.leftOutLines.push_back(QStringLiteral("1 sample of another day left out"));
    else if (in.samplesOutsideDay > 1)
        c.leftOutLines.push_back(QStringLiteral("%1 samples of other days left out").arg(in.samplesOutsideDay));
    if (in.strayDates == 1) c.leftOutLines.push_back(QStringLiteral("1 sample dated far from the rest left out"));
    else if (in.strayDates > 1)
        c.leftOutLines.push_back(QStringLiteral("%1 samples dated far from the rest left out").arg(in.strayDates));
    if (in.undated == 1) c.leftOutLines.push_back(QStringLiteral("1 sample without a readable time left out"));
    else if (in.undated > 1)
        c.leftOutLines.push_back(QStringLiteral("%1 samples without a readable time left out").arg(in.undated));
    if (in.figuresLeftOut == 1) c.leftOutLines.push_back(QStringLiteral("1 line with figures left out"));
    else if (in.figuresLeftOut > 1)
        c.leftOutLines.push_back(QStringLiteral("%1 lines with figures left out").arg(in.figuresLeftOut));
    // An empty text here makes rebuild hide the label, so it takes no room in the footer.
    c.unreadableLine = text(unreadableLinesText(in.unreadableLines));
    c.timeRange = text(in.timeRange);
    if (in.timesShownIn) c.zoneLine = QStringLiteral("Times in ") + *in.timesShownIn;
    return c;
}

DeviceSidebar::DeviceSidebar(QWidget* parent) : QWidget(parent) {
    setFixedWidth(kWidth);
    setAutoFillBackground(true);
    // The changed palette is stored on the widget because rebuild reads palette() again for its
    // own colours.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, charts::controlBackgroundColor(pal));
    setPalette(pal);
    setAccessibleName(QStringLiteral("Device"));

    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // The stretch comes first so that it takes the spare height and holds the divider and footer
    // at the bottom. rebuild inserts the upper part at index 0, ahead of it.
    column_->addStretch(1);
    column_->addWidget(dividerLine(Qt::Horizontal, this));

    footer_ = new QWidget(this);
    auto* f = new QVBoxLayout(footer_);
    f->setContentsMargins(16, 10, 16, 10);
    f->setSpacing(4);
    const QColor blue = namedColor(NamedColor::blue);
    const QColor secondary = charts::secondaryColor(pal);
    sourceRow_ = new QWidget(footer_);
    auto* sr = new QHBoxLayout(sourceRow_);
    sr->setContentsMargins(0, 0, 0, 0);
    sr->setSpacing(6);
    sourceSymbol_ = new SymbolLabel(QStringLiteral("folder"), blue, 11, sourceRow_);
    sr->addWidget(sourceSymbol_);
    sourceName_ = elided({11, QFont::Medium, false}, blue, {}, sourceRow_);
    sr->addWidget(sourceName_, 1);
    f->addWidget(sourceRow_);
    samples_ = textLabel({10, QFont::Normal, false}, secondary, {}, footer_);
    f->addWidget(samples_);
    leftOut_ = textLabel({10, QFont::Normal, false}, namedColor(NamedColor::orange), {}, footer_);
    leftOut_->setWordWrap(true);
    f->addWidget(leftOut_);
    unreadable_ = textLabel({10, QFont::Normal, false}, namedColor(NamedColor::orange), {}, footer_);
    unreadable_->setWordWrap(true);
    f->addWidget(unreadable_);
    timeRange_ = textLabel({10, QFont::Normal, false}, charts::withOpacity(secondary, 0.7), {}, footer_);
    timeRange_->setWordWrap(true);  // a span of two long dates takes a second line in the narrow column
    f->addWidget(timeRange_);
    zone_ = textLabel({10, QFont::Normal, false}, charts::withOpacity(secondary, 0.7), {}, footer_);
    zone_->setWordWrap(true);
    f->addWidget(zone_);
    column_->addWidget(footer_);
    // Must stay last, as rebuild writes to all the footer labels made above. Empty inputs give the
    // "No device info" state with "0 samples".
    setInputs({});
}

// Takes the inputs by value and keeps them even when nothing visible changed, because the callback
// is not part of Content and a new one must still take effect.
void DeviceSidebar::setInputs(Inputs inputs) {
    // The texts have to be derived before the next line moves the inputs away.
    Content next = describe(inputs);
    inputs_ = std::move(inputs);
    // Leaving the widgets alone when the texts are equal keeps the present picker, with its focus,
    // through updates that change nothing on show.
    if (built_ && next == content_) return;
    content_ = std::move(next);
    built_ = true;
    rebuild();
}

void DeviceSidebar::rebuild() {
    const QPalette pal = palette();
    const QColor secondary = charts::secondaryColor(pal);
    const QColor primary = charts::primaryColor(pal);
    const Content& c = content_;

    // The callback of the picker may lead back here through setInputs while the picker is still
    // sending its signal. deleteLater puts off the destruction until control is back in the event
    // loop, and hide takes the old part off the screen until then.
    if (top_) {
        column_->removeWidget(top_);
        top_->deleteLater();
        top_->hide();
    }
    // The old picker goes away with the old upper part, so the pointer is cleared at once and set
    // again only if a picker is built below. headerSymbol_ needs no such reset, since both
    // branches of the header assign it.
    picker_ = nullptr;
    top_ = new QWidget(this);
    auto* top = new QVBoxLayout(top_);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);

    auto* header = new QWidget(top_);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(16, 12, 16, 12);
    h->setSpacing(10);
    if (c.hasDevice) {
        auto* tile = new RoundedSurface(8, header);
        tile->setFixedSize(36, 36);
        tile->setFill(charts::controlBackgroundColor(pal));
        tile->setOutline(separatorColor(pal), 0.5);
        auto* tl = new QHBoxLayout(tile);
        tl->setContentsMargins(0, 0, 0, 0);
        headerSymbol_ = new SymbolLabel(c.external ? QStringLiteral("drive-fill") : QStringLiteral("desktop"), secondary, 18, tile);
        tl->addWidget(headerSymbol_, 0, Qt::AlignCenter);
        h->addWidget(tile);
        auto* names = new QVBoxLayout;
        names->setSpacing(1);
        // Host and model names are shown whole, over more lines when long.
        names->addWidget(new WrappingLabel({13, QFont::DemiBold, false}, primary, c.hostname, Qt::AlignLeft, header));
        if (c.model) names->addWidget(new WrappingLabel({11, QFont::Normal, false}, secondary, *c.model, Qt::AlignLeft, header));
        h->addLayout(names, 1);
    } else {
        headerSymbol_ = new SymbolLabel(c.external ? QStringLiteral("drive") : QStringLiteral("desktop"),
                                        c.external ? namedColor(NamedColor::blue) : charts::accentColor(pal), 20, header);
        h->addWidget(headerSymbol_);
        h->addWidget(textLabel(textstyle::headline, primary, c.external ? QStringLiteral("External") : QStringLiteral("Device"), header), 1);
    }
    top->addWidget(header);

    if (!c.hasDevice) {
        top->addWidget(dividerLine(Qt::Horizontal, top_));
        auto* box = new QWidget(top_);
        auto* b = new QVBoxLayout(box);
        b->setContentsMargins(16, 16, 16, 16);
        b->addWidget(textLabel(textstyle::caption, secondary, QStringLiteral("No device info"), box));
        top->addWidget(box);
    } else {
        if (!c.hosts.empty()) {
            auto* block = new QWidget(top_);
            auto* b = new QVBoxLayout(block);
            b->setContentsMargins(16, 8, 16, 8);
            b->setSpacing(2);
            b->addWidget(textLabel({10, QFont::Medium, false}, secondary,
                                   QStringLiteral("%1 machines").arg(c.hosts.size()), block));
            picker_ = new QComboBox(block);
            picker_->setAccessibleName(QStringLiteral("Machine"));
            // As wide as the column, whatever the longest host name: a wider
            // picker would lay the column out for a width it does not have.
            picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            picker_->setMinimumContentsLength(8);
            // The name is stored as item data as well as text, since the selection is looked up
            // with findData.
            for (const auto& host : c.hosts) picker_->addItem(host, host);
            // findData returns -1 for a name that is not in the list, and max turns that into the
            // first entry.
            picker_->setCurrentIndex(std::max(0, picker_->findData(c.pickerSelection)));
            // The activated signal comes from a user's pick and not from setCurrentIndex, so
            // choosing an entry in code does not call onSelectHostname.
            connect(picker_, &QComboBox::activated, this, [this](int index) {
                if (index < 0 || !picker_) return;
                const std::string name = picker_->itemData(index).toString().toStdString();
                if (inputs_.onSelectHostname) inputs_.onSelectHostname(name);
                // The picker shows what the model selects, not the click.
                const int shown = picker_->findData(content_.pickerSelection);
                if (shown >= 0 && shown != picker_->currentIndex()) picker_->setCurrentIndex(shown);
            });
            b->addWidget(picker_);
            top->addWidget(block);
        }
        // Captures by reference, which is fine as long as it is called within this function. A
        // section without rows still shows its heading.
        auto section = [&](const QString& title, const std::vector<SidebarRow>& rows) {
            auto* block = new QWidget(top_);
            auto* b = new QVBoxLayout(block);
            b->setContentsMargins(16, 10, 16, 10);
            b->setSpacing(0);
            auto* t = textLabel({10, QFont::DemiBold, false}, secondary, title.toUpper(), block);
            t->setContentsMargins(0, 0, 0, 6);
            // The heading is drawn in capitals, but assistive technology gets the title in its
            // normal spelling.
            t->setAccessibleName(title);
            b->addWidget(t);
            for (const auto& row : rows) {
                auto* line = new QWidget(block);
                auto* l = new QHBoxLayout(line);
                l->setContentsMargins(0, 3, 0, 4);
                auto* label = textLabel({12, QFont::Normal, false}, secondary, row.label, line);
                // The label keeps its natural width, and the value beside it, with stretch 1,
                // wraps in what remains of the column.
                label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
                l->addWidget(label);
                // Values are shown whole: a long one (a chip's name) takes more lines.
                l->addWidget(new WrappingLabel({12, QFont::Medium, false}, primary, row.value, Qt::AlignRight, line), 1);
                // Gives the row as one phrase, such as "CPU: 8P + 4E", since label and value are
                // separate widgets.
                line->setAccessibleName(row.label + QStringLiteral(": ") + row.value);
                b->addWidget(line);
            }
            top->addWidget(block);
        };
        section(QStringLiteral("Hardware"), c.hardware);
        section(QStringLiteral("System"), c.system);
    }
    // Index 0 puts the new part above the stretch, where the old one was.
    column_->insertWidget(0, top_);

    // Hiding the row widget takes the folder symbol and the name away together.
    sourceRow_->setVisible(c.sourceName.has_value());
    sourceName_->setFullText(c.sourceName.value_or(QString()));
    samples_->setText(c.samplesLine);
    leftOut_->setVisible(!c.leftOutLines.empty());
    QStringList lines;
    for (const auto& l : c.leftOutLines) lines << l;
    // All the left-out notes share one label, a line for each, in the order describe added them.
    leftOut_->setText(lines.join(QLatin1Char('\n')));
    unreadable_->setText(c.unreadableLine);
    unreadable_->setVisible(!c.unreadableLine.isEmpty());
    // When the span needs two lines it breaks after the dash, not inside a date.
    QString shown = c.timeRange;
    // The position is found before the spaces are replaced, and stays right because one character
    // replaces one. In "1 May – 3 May" the match starts at 5, the dash is at 6 and the space at 7,
    // that is dash + 2, becomes the one place where the line may break.
    const qsizetype dash = shown.indexOf(QStringLiteral(" \u2013 "));
    shown.replace(QLatin1Char(' '), QChar(0x00A0));
    if (dash >= 0) shown[dash + 2] = QLatin1Char(' ');
    timeRange_->setText(shown);
    // Uses the unaltered text, with ordinary spaces.
    timeRange_->setAccessibleName(c.timeRange);
    zone_->setText(c.zoneLine);
    zone_->setVisible(!c.zoneLine.isEmpty());
    requestTabOrder(this);  // the picker was made anew
}

// Reads the texts from the widgets and not from content_, so it shows what rebuild really put
// there. The separating space is left out when the upper part has no text, and the no-break spaces
// of the time range are turned back into ordinary ones.
QString DeviceSidebar::visibleText() const {
    const QString top = charts::visibleText(top_), footer = charts::visibleText(footer_);
    QString all = top.isEmpty() ? footer : top + QLatin1Char(' ') + footer;
    return all.replace(QChar(0x00A0), QLatin1Char(' '));  // as a reader sees the spaces
}

}  // namespace tavro::dashboard::views
