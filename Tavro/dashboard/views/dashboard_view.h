// DashboardView: the dashboard window's whole content. It owns the window's
// view model, starts the first load when it is first shown, and places:
//
//   helper banner (the application's widget; it hides itself while fine)
//   ┌ DeviceSidebar ┃ ControlsHeader ──────────────────────────────────┐
//   │  (210 px)     ┃ ─────────────────────────────────────────────────│
//   │               ┃ main area, by load state (mainAreaFor):          │
//   │               ┃   loading view · empty view · error view ·       │
//   │               ┃   content page (DashboardContentPage)            │
//   └───────────────┻──────────────────────────────────────────────────┘
//
// It keeps nothing of its own: every change the view model announces
// re-renders the parts that show it. Main thread only.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace tavro::dashboard::views {

class ControlsHeader;
class DashboardContentPage;
class DeviceSidebar;
class ProgressIndicator;
class SymbolLabel;

// The loading view: symbol, a progress bar (0..1) or spinner (negative
// progress), and the phase text ("Loading metrics..." when there is none).
class LoadingView : public QWidget {
    Q_OBJECT
public:
    explicit LoadingView(QWidget* parent = nullptr);
    void setProgress(double progress, const std::string& label);
    ProgressIndicator* indicator() const { return indicator_; }
    QString phaseText() const;

private:
    ProgressIndicator* indicator_;
    QLabel* phase_;
};

// "No Metrics Data" and how to start collecting.
class EmptyView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyView(QWidget* parent = nullptr);
};

// "Error loading metrics", the error's text and Retry.
class ErrorView : public QWidget {
    Q_OBJECT
public:
    explicit ErrorView(QWidget* parent = nullptr);
    void setError(const QString& description);
    QString description() const;
    QPushButton* retryButton() const { return retry_; }

signals:
    void retryRequested();

private:
    QLabel* description_;
    QPushButton* retry_;
};

class DashboardView : public QWidget {
    Q_OBJECT
public:
    enum class MainArea { loading, empty, error, content };

    // The window's minimum where the screen allows it (the page lays out for
    // it); the view itself gives way on smaller screens.
    static constexpr QSize kMinimumSize{1400, 700};

    // The main area a load state calls for. A successful load shows the page
    // whenever samples exist or a zoom is set, also without any CPU-usage
    // point (a day collected with CPU collection off); the loading view is
    // only for loads under way.
    static MainArea mainAreaFor(const DashboardViewModel& model);

    // `helperBanner`: the application's helper banner, placed above the body
    // row and owned here; null for none.
    explicit DashboardView(std::unique_ptr<DashboardViewModel> model, QWidget* helperBanner = nullptr,
                           QWidget* parent = nullptr);
    ~DashboardView() override;

    DashboardViewModel& viewModel() const { return *model_; }
    MainArea mainArea() const { return mainArea_; }

    QWidget* helperBanner() const { return banner_; }
    DeviceSidebar* sidebar() const { return sidebar_; }
    ControlsHeader* controlsHeader() const { return header_; }
    LoadingView* loadingView() const { return loading_; }
    EmptyView* emptyView() const { return empty_; }
    ErrorView* errorView() const { return error_; }
    // Built the first time the page is shown; null before.
    DashboardContentPage* contentPage() const { return content_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void render();
    void renderSidebar();

    std::unique_ptr<DashboardViewModel> model_;
    QPointer<QWidget> banner_;
    DeviceSidebar* sidebar_;
    ControlsHeader* header_;
    QStackedWidget* mainStack_;
    LoadingView* loading_;
    EmptyView* empty_;
    ErrorView* error_;
    DashboardContentPage* content_ = nullptr;
    MainArea mainArea_ = MainArea::loading;
    bool loadStarted_ = false;
};

}  // namespace tavro::dashboard::views
