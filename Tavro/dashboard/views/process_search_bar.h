// The watched-process search bar above the process analysis: a pill that
// opens a menu of the loaded watched-process patterns, a clear button while
// one is selected, and the number of patterns.
//
//   📌 Pinned Process  ( 🔍 Select process ⌄ )  ⊗              [7]
//
// ProcessPillSelector is the pill and its menu: a "Search..." field (only
// with six patterns or more), "Clear Selection", then the patterns that
// contain the search text in any letter case, the selected one marked, or
// "No matches". While typing, Down highlights the first match and Return
// chooses the highlighted or the only match. Every choice goes out through
// onSelect and empties the search text; the selection itself lives in the
// view model.
//
// The bar is hidden while the loaded data hold no watched-process records
// (also while picked files are shown: they bring none). Main thread only.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QMenu;
class QToolButton;
class QPropertyAnimation;

namespace tavro::dashboard::views {

class CapsuleLabel;

class ProcessPillSelector : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(qreal hoverScale READ hoverScale WRITE setHoverScale)
    Q_PROPERTY(qreal selectionBlend READ selectionBlend WRITE setSelectionBlend)
public:
    static constexpr int kSearchFieldThreshold = 6;
    static constexpr int kMaximumWidth = 280;
    using OnSelect = std::function<void(const std::optional<std::string>&)>;

    explicit ProcessPillSelector(QWidget* parent = nullptr);

    // The render's inputs; the search text and the hover state stay.
    void setState(std::optional<std::string> selected, std::vector<std::string> available);
    void setOnSelect(OnSelect onSelect) { onSelect_ = std::move(onSelect); }
    const std::optional<std::string>& selectedProcess() const { return selected_; }
    const std::vector<std::string>& availableProcesses() const { return available_; }

    // The patterns that contain the search text (any letter case), in order;
    // all of them while the text is empty.
    std::vector<std::string> filteredProcesses() const;
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);

    // The menu as it opens now (also built by a click on the pill).
    QMenu* prepareMenu();
    QMenu* menu() const { return menu_; }
    // The search field of the prepared menu; null with fewer than six patterns.
    QLineEdit* searchField() const { return searchField_; }
    QAction* clearAction() const { return clear_; }
    // The pattern entries of the prepared menu (and "No matches" when shown).
    const std::vector<QAction*>& patternActions() const { return patternActions_; }
    QAction* noMatchesAction() const { return noMatches_; }

    // 1.02 while hovered, else 1 (eased over 0.15 s); 1 with a selection,
    // else 0 (eased over 0.2 s).
    qreal hoverScale() const { return hoverScale_; }
    void setHoverScale(qreal scale);
    qreal selectionBlend() const { return selectionBlend_; }
    void setSelectionBlend(qreal blend);
    // The pill's text: the selected pattern, or "Select process".
    QString pillText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // The search field's Up, Down and Return (searchFieldKey).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // While typing in the search field: Down and Up move the highlight over
    // the enabled entries below the field (the first Down to the first
    // match), Return chooses the highlighted entry, or the only match when
    // none is highlighted. True when the key was used.
    bool searchFieldKey(int key);
    void showMenu();
    void choose(const std::optional<std::string>& pattern);
    void refreshPatternEntries();
    void animateTo(QPropertyAnimation* animation, qreal target, qreal current);

    std::optional<std::string> selected_;
    std::vector<std::string> available_;
    OnSelect onSelect_;
    QString searchText_;
    bool hovering_ = false;
    qreal hoverScale_ = 1.0;
    qreal selectionBlend_ = 0.0;
    QPropertyAnimation* hoverAnimation_;
    QPropertyAnimation* selectionAnimation_;
    QMenu* menu_;
    QLineEdit* searchField_ = nullptr;
    QAction* clear_ = nullptr;
    QAction* patternSeparator_ = nullptr;
    QAction* noMatches_ = nullptr;
    std::vector<QAction*> patternActions_;
};

class ProcessSearchBar : public QWidget {
    Q_OBJECT
public:
    explicit ProcessSearchBar(DashboardViewModel& model, QWidget* parent = nullptr);

    void render();
    ProcessPillSelector* pill() const { return pill_; }
    QToolButton* clearButton() const { return clear_; }
    CapsuleLabel* countBadge() const { return count_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DashboardViewModel& model_;
    ProcessPillSelector* pill_;
    QToolButton* clear_;
    CapsuleLabel* count_;
};

}  // namespace tavro::dashboard::views
