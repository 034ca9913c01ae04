// DeviceSidebar: the fixed column on the window's leading edge. Which machine
// the data come from (an icon telling stored data from picked files, the host
// name and hardware model), a host picker when the loaded data hold two or
// more machines, hardware and system facts of one sample, and a footer with
// the picked source, the sample count and the time span.
//
// It keeps nothing: the root view hands it its inputs on every change, and a
// pick in the host picker goes back through onSelectHostname only (the
// picker shows what the model says is selected).
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "platform/host_system.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace tavro::ui {
class ElidedLabel;
}

namespace tavro::dashboard::views {

class SymbolLabel;

// One "label … value" row of a section.
struct SidebarRow {
    QString label;
    QString value;
    bool operator==(const SidebarRow&) const = default;
};

class DeviceSidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 210;

    struct Inputs {
        std::optional<CompactMetric> latestMetrics;
        std::int64_t sampleCount = 0;
        std::size_t samplesOutsideDay = 0;  // left out of the shown day
        std::size_t strayDates = 0;         // samples of picked files dated far from the rest, left out
        std::size_t undated = 0;            // samples whose time cannot be read, left out
        std::size_t figuresLeftOut = 0;     // samples that lost figures (unreadable or impossible)
        std::int64_t unreadableLines = 0;  // lines of the source of which nothing could be read
        std::string timeRange;
        // The zone times are shown in, named for the reader ("UTC+09:00",
        // "local time"); said under the time range when present.
        std::optional<QString> timesShownIn;
        std::optional<std::string> externalSourcePath;
        std::vector<std::string> multipleHostnames;
        std::optional<std::string> selectedHostname;
        std::function<void(const std::optional<std::string>&)> onSelectHostname;
        // This machine: its host name and distribution. Samples store the OS
        // version as numbers alone; a sample of this host whose version is the
        // one os-release gives shows the distribution's name instead.
        std::string localHostname;
        std::optional<platform::OsRelease> localOs;
    };

    // What the sidebar shows for its inputs; plain texts.
    struct Content {
        bool hasDevice = false;       // latestMetrics present: device header and sections
        bool external = false;        // picked files are shown
        QString hostname;             // device header
        std::optional<QString> model;
        std::vector<QString> hosts;   // the picker, when two or more
        QString pickerSelection;
        std::vector<SidebarRow> hardware;
        std::vector<SidebarRow> system;
        std::optional<QString> sourceName;  // footer, when external
        QString samplesLine;
        // What was left out, when anything: samples dated on other days (or
        // far from the rest), samples that lost figures.
        std::vector<QString> leftOutLines;
        QString unreadableLine;  // "N lines could not be read", empty for none
        QString timeRange;
        QString zoneLine;  // "Times in UTC+09:00", empty for none
        bool operator==(const Content&) const = default;
    };
    static Content describe(const Inputs& inputs);

    explicit DeviceSidebar(QWidget* parent = nullptr);
    void setInputs(Inputs inputs);
    const Content& content() const { return content_; }

    // For tests: the picker (null while none is shown) and the header symbol.
    QComboBox* hostPicker() const { return picker_; }
    SymbolLabel* headerSymbol() const { return headerSymbol_; }
    // The visible texts, top to bottom, joined by spaces.
    QString visibleText() const;

private:
    void rebuild();

    Inputs inputs_;
    Content content_;
    bool built_ = false;
    QWidget* top_ = nullptr;
    QVBoxLayout* column_;
    QWidget* footer_;
    QComboBox* picker_ = nullptr;
    SymbolLabel* headerSymbol_ = nullptr;
    SymbolLabel* sourceSymbol_;
    ui::ElidedLabel* sourceName_;
    QWidget* sourceRow_;
    QLabel* samples_;
    QLabel* leftOut_;  // one line each, in leftOutLines' order
    QLabel* unreadable_;
    QLabel* timeRange_;
    QLabel* zone_;
};

}  // namespace tavro::dashboard::views
