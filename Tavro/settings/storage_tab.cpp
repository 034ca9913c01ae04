/*
 * Builds the storage page once in the constructor; after that render() writes the saved settings
 * and the engine's figures into the label pairs kept in lines_ and hides what does not apply.
 * Showing the page or pressing Refresh asks the engine for new figures, while writing them into
 * the labels is left to render(). Clearing goes through a question box, and the engine is told to
 * clear only when its confirm button was the one clicked.
 */
#include "Tavro/settings/storage_tab.h"

#include "Tavro/model/formatters.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

namespace tavro::settings {

namespace {

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(captionFont(b->font()));
    return b;
}

}  // namespace

QString oldestRecordText(const std::string& timestamp) {
    // Built on the first call and reused by later ones.
    static const model::Iso8601Formatter fractional(true);
    if (auto time = fractional.date(timestamp)) {
        // QDateTime counts whole milliseconds, so finer digits of the timestamp are dropped before
        // the change to local time.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
        return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QLocale::ShortFormat);
    }
    return qs(timestamp);
}

StorageTab::StorageTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    addRow(addSection(QStringLiteral("Local Storage")), "storageEnabled");

    retention_ = addSection(QStringLiteral("Retention Policy"));
    for (auto key : {"maxStorageMB", "retentionDays", "rotationPolicy"}) addRow(retention_, key);
    retention_->addFooter(QStringLiteral(
        "Metrics are automatically pruned when storage exceeds the limit or after the retention period."));

    status_ = addSection(QStringLiteral("Storage Status"));
    // The order here fixes the indices render() uses: 0 records, 1 disk usage, 2 files, 3 oldest
    // record. A name put in between would shift the values under the wrong labels. The same text,
    // colon included, is what statusValue() compares with.
    for (const char* name : {"Records:", "Disk usage:", "Storage files:", "Oldest record:"}) {
        // Label and value share a widget of their own so that render() can hide the whole line
        // through parentWidget().
        auto* line = new QWidget(status_);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        auto* label = plainLabel(QString::fromUtf8(name), line);
        label->setFont(captionFont(label->font()));
        auto* value = plainLabel(QString(), line);
        QFont f = captionFont(value->font());
        f.setWeight(QFont::Medium);
        value->setFont(f);
        value->setObjectName(QString::fromUtf8(name));
        h->addWidget(label);
        h->addStretch(1);
        h->addWidget(value);
        status_->addRow(line);
        lines_.emplace_back(label, value);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    refresh_ = smallButton(QStringLiteral("Refresh"), status_);
    clear_ = smallButton(QStringLiteral("Clear All"), status_);
    clear_->setObjectName("clearAll");
    setTextColor(clear_, kRed);
    // A push button paints its text with the ButtonText role, so that role is set to red too, on a
    // copy of the palette that is then handed back.
    QPalette p = clear_->palette();
    p.setColor(QPalette::ButtonText, kRed);
    clear_->setPalette(p);
    buttons->addWidget(refresh_);
    buttons->addWidget(clear_);
    status_->addLayout(buttons);
    auto* revealLine = new QHBoxLayout;
    showMetrics_ = smallButton(QStringLiteral("Show Metrics in File Manager"), status_);
    setSymbol(showMetrics_, "folder");
    showMetrics_->setObjectName("showMetrics");
    revealLine->addWidget(showMetrics_);
    revealLine->addStretch(1);
    status_->addLayout(revealLine);
    showMetricsStatus_ = captionLabel(QString(), status_);
    showMetricsStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showMetricsStatus_->setVisible(false);
    status_->addRow(showMetricsStatus_);
    statusFooter_ = status_->addFooter(QString());
    layout_->addStretch(1);

    connect(refresh_, &QPushButton::clicked, this, [this] { controller_.engine().updateStorageStatus(); });
    connect(clear_, &QPushButton::clicked, this, &StorageTab::askToClear);
    connect(showMetrics_, &QPushButton::clicked, this, &StorageTab::revealMetricsFolder);
}

// Gives null for an unknown label and also for a line render() has hidden. Visibility is asked
// relative to status_, so the answer does not depend on the page or the window being on screen.
QLabel* StorageTab::statusValue(const QString& label) const {
    for (const auto& [name, value] : lines_)
        if (name->text() == label) return value->parentWidget()->isVisibleTo(status_) ? value : nullptr;
    return nullptr;
}

void StorageTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    controller_.engine().updateStorageStatus();
}

// With storage off just the first section, which holds the switch, stays in view; the hidden
// labels are still filled, so they are current when the sections return.
void StorageTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    const SettingsEngine& engine = controller_.engine();
    retention_->setVisible(c.storageEnabled);
    status_->setVisible(c.storageEnabled);
    const auto health = engine.storageHealth();
    lines_[0].second->setText(QString::number(engine.storedRecordsCount()));
    // A size of 12.34 with a limit of 500 reads "12.3 / 500 MB". The cast makes the argument match
    // %lld whatever integer type the setting has.
    lines_[1].second->setText(
        QString::asprintf("%.1f / %lld MB", engine.storageSizeMB(), static_cast<long long>(c.maxStorageMB)));
    lines_[2].first->parentWidget()->setVisible(health.has_value());
    if (health) lines_[2].second->setText(QString::number(health->totalFilesCount));
    // Health figures can be there without an oldest record, so this line is judged separately from
    // the file count, and the timestamp is dereferenced only when both are present.
    const bool oldest = health && health->oldestRecordTimestamp;
    lines_[3].first->parentWidget()->setVisible(oldest);
    if (oldest) lines_[3].second->setText(oldestRecordText(*health->oldestRecordTimestamp));
    statusFooter_->setText(c.uploadEnabled
                               ? QStringLiteral("Records are uploaded to Splunk and kept locally based on retention settings.")
                               : QStringLiteral("Records are stored locally. Enable Upload to send to Splunk."));
}

void StorageTab::askToClear() {
    // confirmation_ is a QPointer and turns null when the box is deleted, so a second press does
    // nothing while the question is open and asks again once it is gone.
    if (confirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear All Data"),
                                QStringLiteral("This will permanently delete all stored metrics data."),
                                QMessageBox::NoButton, window());
    box->setObjectName("clearConfirmation");
    box->setTextFormat(Qt::PlainText);
    QPushButton* confirm = box->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
    confirm->setObjectName("confirmClearAll");
    box->addButton(QMessageBox::Cancel)->setObjectName("cancelClearAll");
    // Enter on the freshly opened box answers Cancel, so deleting takes a deliberate choice.
    box->setDefaultButton(QMessageBox::Cancel);
    // open() returns at once and nothing here deletes the box, so it has to delete itself on
    // closing.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The tab is the connection's context: if it is destroyed first, the lambda that uses its
    // controller is not called.
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
        if (button == confirm) controller_.engine().clearStorage();
    });
    confirmation_ = box;
    box->open();
}

// When the metrics folder does not exist, the data folder is shown in its place, under its own
// name.
void StorageTab::revealMetricsFolder() {
    const SettingsEngine& engine = controller_.engine();
    const std::string metrics = engine.metricsFolder();
    if (fileExists(metrics, true)) reveal(showMetricsStatus_, false, metrics, "The metrics folder");
    else reveal(showMetricsStatus_, false, engine.dataFolder(), "The data folder");
}

}  // namespace tavro::settings
