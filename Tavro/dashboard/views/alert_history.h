// AlertHistoryView: the panel of the stored alerts the dashboard loaded,
// newest first. A header with the number of all alerts, then the first ten
// as cards in a list at most 300 px high (or "No alerts" when there are
// none). A card is one line (kind, value, age); clicking it opens its details
// (clock time, threshold, the processes recorded with the alert) and closes
// the card that was open, so at most one is open at a time.
//
// Cards are told apart by alertId(): the alert's time in seconds since 1970
// as the shortest decimal that reads back to the same double (".0" added to
// whole numbers), "-", and its type ("1704067200.0-cpu_high").
//
// Ages ("5m ago") come from the clock given at construction and are worked
// out when a card is built; clock times are shown in the samples' zone when
// known, else in the machine's. The panel only shows what it is given.
// Main thread only.
#pragma once

#include "Tavro/dashboard/data/chart_types.h"
#include "Tavro/storage/alert_event.h"

#include <QColor>
#include <QLocale>
#include <QTimeZone>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QParallelAnimationGroup;
class QScrollArea;
class QVBoxLayout;

namespace tavro::ui {
class ElidedLabel;
}

namespace tavro::dashboard::views {

class CapsuleLabel;
class SymbolLabel;

QString alertId(const storage::AlertEvent& alert);

// The colour, title and symbol of an alert type ("cpu_high", "memory_warning",
// "memory_critical"; anything else is a blue "Alert").
struct AlertKind {
    QColor color;
    QString title;
    QString icon;
};
AlertKind alertKind(const std::string& type);

// "Just now" under a minute (and for times ahead of `now`), then "5m ago",
// "3h ago", "2d ago" (whole units, cut).
QString alertRelativeTime(Date timestamp, Date now);
// "Jan 1, 9:00:00 AM": the locale's month name, 12-hour time, in `zone`
// when given, else in `deviceZone`.
QString formatAlertTime(Date timestamp, const std::optional<QTimeZone>& zone, const QLocale& locale = QLocale(),
                        const QTimeZone& deviceZone = QTimeZone::systemTimeZone());
// "%.1f%%"; "%.0f MB" below 1024 MB, else "%.1f GB"; "—" when absent or
// beyond what any machine shows.
QString formatAlertCPU(const std::optional<double>& percent);
QString formatAlertMemory(const std::optional<double>& mb);

class AlertCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxProcessRows = 5;
    static constexpr int kAnimationMs = 200;
    static constexpr int kMaxValueWidth = 120;  // the value tag's text at most, in px

    AlertCard(const storage::AlertEvent& alert, bool expanded, const std::optional<QTimeZone>& sourceTimezone, Date now,
              std::function<void()> onToggle, QWidget* parent = nullptr);

    const storage::AlertEvent& alert() const { return alert_; }
    const QString& alertId() const { return id_; }
    // Opens or closes the details; the change fades and slides over 0.2 s
    // unless `animated` is false (the state itself changes at once).
    void setExpanded(bool expanded, bool animated = true);
    bool isExpanded() const { return expanded_; }

    QAbstractButton* rowButton() const { return row_; }
    QWidget* details() const { return details_; }
    QColor borderColor() const;
    QString chevronSymbol() const;
    QString kindTitle() const;
    QString valueText() const;
    QString relativeTimeText() const;
    QString formattedTimeText() const;
    std::optional<QString> thresholdText() const;
    // Each process section: its title and its rows ("1 name value").
    struct SectionText {
        QString title;
        std::vector<QString> rows;
    };
    std::vector<SectionText> processSections() const { return sections_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildDetails(const std::optional<QTimeZone>& zone);
    QWidget* processSection(const QString& title, const QString& icon, const QColor& color,
                            const std::vector<storage::AlertProcessInfo>& processes,
                            const std::function<QString(const storage::AlertProcessInfo&)>& value, QWidget* parent);

    storage::AlertEvent alert_;
    QString id_;
    AlertKind kind_;
    bool expanded_ = false;
    std::function<void()> onToggle_;
    QAbstractButton* row_;
    QLabel* title_;
    CapsuleLabel* value_;
    QLabel* relative_;
    SymbolLabel* chevron_;
    QWidget* divider_;
    QWidget* details_;
    ui::ElidedLabel* time_ = nullptr;
    ui::ElidedLabel* threshold_ = nullptr;
    std::vector<SectionText> sections_;
    QParallelAnimationGroup* animation_ = nullptr;
};

class AlertHistoryView : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<Date()>;
    static constexpr int kMaxCards = 10;
    static constexpr int kMaxListHeight = 300;
    static constexpr int kMaximumWidth = 350;
    static constexpr int kMinimumWidth = 250;  // cards stay legible down to this

    // `now` gives the moment ages are measured from (the system clock when empty).
    explicit AlertHistoryView(Clock now = {}, QWidget* parent = nullptr);

    // A new list or zone rebuilds the cards (an equal one changes nothing);
    // the open card stays open when it is still listed.
    void setAlerts(std::vector<storage::AlertEvent> alerts, std::optional<QTimeZone> sourceTimezone);
    const std::vector<storage::AlertEvent>& alerts() const { return alerts_; }

    const std::optional<QString>& expandedAlertId() const { return expandedId_; }
    // A card's click: opens that card (closing any other) or closes it.
    void toggle(const QString& alertId);

    const std::vector<AlertCard*>& cards() const { return cards_; }
    QString countText() const;
    bool showsEmptyState() const;
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void fitList();

    Clock now_;
    std::vector<storage::AlertEvent> alerts_;
    std::optional<QTimeZone> zone_;
    bool hasAlerts_ = false;
    std::optional<QString> expandedId_;
    CapsuleLabel* count_;
    QWidget* empty_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    std::vector<AlertCard*> cards_;
};

}  // namespace tavro::dashboard::views
