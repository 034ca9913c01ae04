// Small widgets the settings window and the dashboard both show.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

namespace tavro::ui {

// A plain-text label: what it shows is never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// An info icon whose click shows the help text in a small popup beside it;
// a second click, or any click outside, closes it.
class InfoButton : public QToolButton {
    Q_OBJECT
public:
    explicit InfoButton(QString text, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    bool isShowingPopover() const;
    void togglePopover();

protected:
    void changeEvent(QEvent* event) override;

private:
    void drawIcon();
    QString text_;
    QPointer<QFrame> popup_;
};

}  // namespace tavro::ui
