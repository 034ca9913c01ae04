/*
 * Lays out the settings pages and keeps them in step with the configuration and the engine.
 * Constructors create the widgets once, in display order; the render methods then change only
 * text, pictures, colours, visibility and enabled state. Edits travel from a row through
 * controller_.change, while buttons call the engine, the controller, the alert manager or the file
 * manager. Figures that change outside the configuration are refreshed from show events, a
 * one-second timer or callbacks. Some render methods look up rows by key and dereference the
 * result, so the constructor must have made those rows first.
 */
#include "Tavro/settings/settings_tabs.h"

#include "Tavro/model/formatters.h"
#include "Tavro/settings/login_item_control.h"
#include "Tavro/storage/alert_manager.h"
#include "Tavro/ui/svg_icons.h"
#include "platform/fs_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#ifndef TAVRO_VERSION
// Used when the build defines no TAVRO_VERSION. A replacement must be a string literal too,
// because the About page passes it to QStringLiteral.
#define TAVRO_VERSION "1.0"
#endif

namespace tavro::settings {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* iconLabel(const QString& name, int size, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(settingsPixmap(name, size));
    l->setFixedSize(size, size);
    return l;
}

QProgressBar* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // Minimum and maximum both 0 select the busy mode of QProgressBar, for work whose length is
    // unknown.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(36, 10);
    bar->setAccessibleName(QStringLiteral("In progress"));
    return bar;
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(captionFont(b->font()));
    return b;
}

// The kind must match as well as the path: a folder found where a file is asked for gives false.
// revealLogFile and revealMetricsFolder use that answer to choose their fallback.
bool fileExists(const std::string& path, bool folder) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

}  // namespace

// Rounds down to the unit shown: 59 s reads "59 sec", 119 s "1 min", 7500 s "2 hr, 5 min" and
// 172799 s "1 day". A negative span counts as 0 and reads "0 sec".
QString elapsedText(std::chrono::seconds elapsed) {
    const long long s = std::max<long long>(0, elapsed.count());
    if (s < 60) return QStringLiteral("%1 sec").arg(s);
    if (s < 3600) return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400) {
        // Minutes beyond the last full hour. When there are none they are left out, so 7230 s
        // reads "2 hr" and not "2 hr, 0 min".
        const long long m = (s % 3600) / 60;
        return m ? QStringLiteral("%1 hr, %2 min").arg(s / 3600).arg(m) : QStringLiteral("%1 hr").arg(s / 3600);
    }
    const long long d = s / 86400;
    return d == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(d);
}

// Turns a stored timestamp into local time in the short form of the user's locale. Text the
// formatter cannot parse is shown as it came, so the line still tells something.
QString oldestRecordText(const std::string& timestamp) {
    // Static, so the formatter is built at the first call and reused by later renders.
    static const model::Iso8601Formatter fractional(true);
    if (auto time = fractional.date(timestamp)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
        return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QLocale::ShortFormat);
    }
    return qs(timestamp);
}

// ---------------------------------------------------------------------------
// Base

SettingsTab::SettingsTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : QScrollArea(parent), controller_(controller), services_(services) {
    // Lets the form follow the width of the window, which matters because the horizontal scroll
    // bar is switched off.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget;
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(14, 12, 14, 12);
    layout_->setSpacing(14);
    // Comes after the layout is installed, since QScrollArea may leave a widget invisible if its
    // layout is added later. The scroll area owns content_ from here on.
    setWidget(content_);
}

FormSection* SettingsTab::addSection(const QString& header) {
    auto* section = new FormSection(header, content_);
    layout_->addWidget(section);
    return section;
}

// Creates and wires an editor without placing it: addRow puts it into a section, while the Upload
// page sets two side by side. Either way it joins rows_, so rendering, commitEdits and row() reach
// it. A key that is not in the field table makes settingField throw here, while the page is being
// built.
SettingRow* SettingsTab::makeRow(std::string_view key, QWidget* parent) {
    auto* row = new SettingRow(settingField(key), parent);
    rows_.push_back(row);
    connect(row, &SettingRow::edited, this, [this, row](const SettingField* field, const FieldValue& value) {
        auto problem = controller_.change(*field, value);
        // Passed on after accepted edits too, so the row hears of success as well as refusal. The
        // render() below is virtual: a refused switch also brings back whatever the derived page
        // shows or hides by it.
        row->setProblem(problem);
        // A refused switch or choice goes back to the stored value; refused text stays to be corrected.
        if (problem && !row->lineEdit()) render();
    });
    return row;
}

SettingRow* SettingsTab::addRow(FormSection* section, std::string_view key) {
    auto* row = makeRow(key, section);
    section->addRow(row);
    return row;
}

// Gives null for a key that has no row on this page. The callers in the pages below dereference
// the result at once, so they may ask only for keys their own constructor has added.
SettingRow* SettingsTab::row(std::string_view key) const {
    for (auto* r : rows_)
        if (r->field().key == key) return r;
    return nullptr;
}

void SettingsTab::renderRows() {
    const MonitorConfig& config = controller_.configuration().config();
    for (auto* r : rows_) {
        // Asked again for each row at each render, so a key that becomes forced or free while the
        // window is open changes its lock at the next one.
        r->setLocked(controller_.isForced(r->field().key));
        r->load(config);
    }
}

void SettingsTab::render() { renderRows(); }

// Has each row hand over what its editor holds, for text whose editing has not ended. Test
// Connection relies on this before it starts.
void SettingsTab::commitEdits() {
    for (auto* r : rows_) r->commit();
}

void SettingsTab::reveal(QLabel* status, bool file, const std::string& path, const std::string& describe) {
    // The answer can arrive after the status label is destroyed. The QPointer is null by then, and
    // done returns without touching the label; the two strings are captured by value so that they
    // outlive the caller's.
    QPointer<QLabel> label(status);
    auto done = [label, path, describe](const std::string& error) {
        if (!label) return;
        // An empty error means success, and clears and hides what an earlier failure left behind.
        // A failure gives the path in the text, so the user can still go there by hand.
        label->setText(error.empty() ? QString()
                                     : qs("No file manager could be opened (" + error + "). " + describe +
                                          " is at " + path));
        label->setVisible(!error.empty());
    };
    if (file) services_.fileManager.showFile(path, this, done);
    else services_.fileManager.showFolder(path, this, done);
}

// ---------------------------------------------------------------------------
// General

GeneralTab::GeneralTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    auto* startup = addSection(QStringLiteral("Startup"));
    auto* loginRow = new QWidget(startup);
    auto* loginLine = new QHBoxLayout(loginRow);
    loginLine->setContentsMargins(0, 0, 0, 0);
    loginLine->setSpacing(6);
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at Login"), loginRow);
    launchAtLogin_->setObjectName("launchAtLogin");
    loginLine->addWidget(launchAtLogin_);
    loginLine->addWidget(new InfoButton(QStringLiteral("Automatically start Tavro Endpoint when you log in to Linux."),
                                        loginRow));
    loginLine->addStretch(1);
    startup->addRow(loginRow);
    // Uses clicked and not toggled: setChecked in render emits toggled but not clicked, so showing
    // the current state does not send it back to the login item as a request.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        if (services_.loginItem) services_.loginItem->setEnabled(on);
        // Puts the box back to what the login item reports, so a request that did not take hold
        // does not leave it checked. Without a login item the box returns to unchecked.
        render();
    });

    approval_ = new QWidget(startup);
    auto* approvalLine = new QHBoxLayout(approval_);
    approvalLine->setContentsMargins(0, 0, 0, 0);
    approvalLine->addWidget(iconLabel("warning", 12, approval_));
    auto* approvalText = captionLabel(QStringLiteral("Requires approval in System Settings"), approval_);
    setTextColor(approvalText, kOrange);
    approvalLine->addWidget(approvalText, 1);
    // Hidden until render finds a login item that requires approval.
    approval_->setVisible(false);
    startup->addRow(approval_);
    addRow(startup, "autoStart");

    auto* appearance = addSection(QStringLiteral("Appearance"));
    // The order of the list is the order on the page, and each string must be a key of the field
    // table.
    for (auto key : {"minimalUI", "aggregateProcesses", "showPIDsInUI"}) addRow(appearance, key);
    appearance->addFooter(
        QStringLiteral("These settings only affect the tray icon popup. Logs always contain full process details."));

    auto* log = addSection(QStringLiteral("Application Log"));
    addRow(log, "logLevel");
    auto* buttonLine = new QHBoxLayout;
    showLog_ = new QPushButton(QStringLiteral("Show Log File in File Manager"), log);
    setSymbol(showLog_, "log-file");
    showLog_->setObjectName("showLogFile");
    buttonLine->addWidget(showLog_);
    buttonLine->addStretch(1);
    log->addLayout(buttonLine);
    showLogStatus_ = captionLabel(QString(), log);
    // Selectable, so the path in a failure message can be copied.
    showLogStatus_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showLogStatus_->setVisible(false);
    log->addRow(showLogStatus_);
    connect(showLog_, &QPushButton::clicked, this, &GeneralTab::revealLogFile);
    // Takes up the spare height, which keeps the sections together at the top of a tall window.
    layout_->addStretch(1);

    // loginItem may be null, so this connection and the uses in render and the click handler are
    // guarded. A signalled change runs the full render, which reads both the enabled and the
    // approval state again.
    if (services_.loginItem) connect(services_.loginItem, &LoginItemControl::changed, this, &GeneralTab::render);
}

void GeneralTab::render() {
    renderRows();
    // A missing login item counts as switched off, which is also what keeps the approval line
    // hidden.
    const bool enabled = services_.loginItem && services_.loginItem->isEnabled();
    if (launchAtLogin_->isChecked() != enabled) launchAtLogin_->setChecked(enabled);
    approval_->setVisible(services_.loginItem && services_.loginItem->requiresApproval());
}

// Shows the file itself when it exists and its folder otherwise, so the button is of use before
// anything has been logged. The last argument names the target that was tried, for the failure
// message.
void GeneralTab::revealLogFile() {
    const std::string& file = services_.logFile;
    if (fileExists(file, false)) reveal(showLogStatus_, true, file, "The log file");
    else reveal(showLogStatus_, false, platform::folderOf(file), "The log folder");
}

// ---------------------------------------------------------------------------
// Collection

CollectionTab::CollectionTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    addRow(addSection(QStringLiteral("Collection Interval")), "intervalSeconds");
    auto* metrics = addSection(QStringLiteral("Metrics to Collect"));
    // Nothing on this page is shown or hidden by another setting, so loading the rows is all the
    // rendering these keys need.
    for (auto key : {"collectCPU", "collectMemory", "collectDisk", "collectNetwork", "collectProcesses",
                     "collectPower", "collectGPU", "collectSystem"})
        addRow(metrics, key);
    metrics->addFooter(QStringLiteral("Disable unused metrics to reduce storage and upload volume."));
    layout_->addStretch(1);
}

// ---------------------------------------------------------------------------
// Storage

StorageTab::StorageTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    // The switch has a section of its own because render hides the other two while storage is off.
    // Inside either of them it would vanish along with them, and storage could not be switched on
    // again from here.
    addRow(addSection(QStringLiteral("Local Storage")), "storageEnabled");

    retention_ = addSection(QStringLiteral("Retention Policy"));
    for (auto key : {"maxStorageMB", "retentionDays", "rotationPolicy"}) addRow(retention_, key);
    retention_->addFooter(QStringLiteral(
        "Metrics are automatically pruned when storage exceeds the limit or after the retention period."));

    status_ = addSection(QStringLiteral("Storage Status"));
    // The order is fixed: render fills lines_ by index, with 0 for the records and 3 for the
    // oldest record. Each text is also the object name of its value and the string statusValue
    // compares, colon included.
    for (const char* name : {"Records:", "Disk usage:", "Storage files:", "Oldest record:"}) {
        // A widget for each line, and not a bare layout, so that render can hide a label and its
        // value together through their parent.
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
    // ButtonText is the palette role for the caption of a push button. Starting from the current
    // palette keeps the other colours as they are.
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
    // Left empty because the wording depends on uploadEnabled; render fills it in.
    statusFooter_ = status_->addFooter(QString());
    layout_->addStretch(1);

    // Only asks the engine for new figures. The labels are not touched here but in render, which
    // reads the results.
    connect(refresh_, &QPushButton::clicked, this, [this] { controller_.engine().updateStorageStatus(); });
    connect(clear_, &QPushButton::clicked, this, &StorageTab::askToClear);
    connect(showMetrics_, &QPushButton::clicked, this, &StorageTab::revealMetricsFolder);
}

// Gives null for an unknown label and also for a line that render has hidden. isVisibleTo(status_)
// looks only at visibility below the section, so the answer does not depend on the page or the
// window being on screen.
QLabel* StorageTab::statusValue(const QString& label) const {
    for (const auto& [name, value] : lines_)
        if (name->text() == label) return value->parentWidget()->isVisibleTo(status_) ? value : nullptr;
    return nullptr;
}

// Asks for new figures whenever the page comes into view, so the user need not press Refresh to
// get past those of an earlier visit.
void StorageTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    controller_.engine().updateStorageStatus();
}

void StorageTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    const SettingsEngine& engine = controller_.engine();
    retention_->setVisible(c.storageEnabled);
    status_->setVisible(c.storageEnabled);
    // Held in one variable, so the file count and the oldest record below come from the same
    // reading.
    const auto health = engine.storageHealth();
    lines_[0].second->setText(QString::number(engine.storedRecordsCount()));
    // The size has one decimal and the limit none: 12.34 of 500 reads "12.3 / 500 MB". The cast
    // makes the argument match %lld, since std::int64_t is long and not long long on 64-bit Linux.
    lines_[1].second->setText(
        QString::asprintf("%.1f / %lld MB", engine.storageSizeMB(), static_cast<long long>(c.maxStorageMB)));
    // Without a health reading this line is hidden and not shown as 0. The record count and the
    // disk usage come from the engine by other calls and stay in view.
    lines_[2].first->parentWidget()->setVisible(health.has_value());
    if (health) lines_[2].second->setText(QString::number(health->totalFilesCount));
    // True only with a reading that also holds a timestamp, which is what makes both dereferences
    // below valid. A store without an oldest record hides the line.
    const bool oldest = health && health->oldestRecordTimestamp;
    lines_[3].first->parentWidget()->setVisible(oldest);
    if (oldest) lines_[3].second->setText(oldestRecordText(*health->oldestRecordTimestamp));
    statusFooter_->setText(c.uploadEnabled
                               ? QStringLiteral("Records are uploaded to Splunk and kept locally based on retention settings.")
                               : QStringLiteral("Records are stored locally. Enable Upload to send to Splunk."));
}

void StorageTab::askToClear() {
    // One question at a time: a further request while confirmation_ is set does nothing.
    if (confirmation_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Clear All Data"),
                                QStringLiteral("This will permanently delete all stored metrics data."),
                                QMessageBox::NoButton, window());
    box->setObjectName("clearConfirmation");
    box->setTextFormat(Qt::PlainText);
    QPushButton* confirm = box->addButton(QStringLiteral("Clear All"), QMessageBox::DestructiveRole);
    confirm->setObjectName("confirmClearAll");
    box->addButton(QMessageBox::Cancel)->setObjectName("cancelClearAll");
    // Return pressed on the newly opened box cancels, so deleting takes a deliberate choice of the
    // other button.
    box->setDefaultButton(QMessageBox::Cancel);
    // The box frees itself when it closes, as no code here waits for it to finish and could delete
    // it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Blocks only the window the box belongs to, which is why window() is given as the parent
    // above.
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
        // Compared with the one button that may delete, so any other way out of the box leaves the
        // storage as it is.
        if (button == confirm) controller_.engine().clearStorage();
    });
    confirmation_ = box;
    // open() returns at once and the answer comes through buttonClicked. The event loop goes on as
    // usual meanwhile, so timers and callbacks still run.
    box->open();
}

void StorageTab::revealMetricsFolder() {
    const SettingsEngine& engine = controller_.engine();
    const std::string metrics = engine.metricsFolder();
    // Falls back to the data folder while there is no metrics folder. The second argument is false
    // in both calls because both targets are folders, and the description follows the choice so
    // that a failure names the right one.
    if (fileExists(metrics, true)) reveal(showMetricsStatus_, false, metrics, "The metrics folder");
    else reveal(showMetricsStatus_, false, engine.dataFolder(), "The data folder");
}

// ---------------------------------------------------------------------------
// Upload

UploadTab::UploadTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    addRow(addSection(QStringLiteral("Remote Upload")), "uploadEnabled");

    // Untitled, and kept in warning_ so that renderLive can show or hide it whole. It stays out of
    // uploadSections_ because its visibility depends on the two text fields as well as on the
    // switch.
    auto* warningSection = addSection(QString());
    warning_ = warningSection;
    auto* warningLine = new QHBoxLayout;
    warningLine->setSpacing(8);
    warningLine->addWidget(iconLabel("warning", 16, warningSection));
    auto* warningTexts = new QVBoxLayout;
    warningTexts->setSpacing(2);
    auto* title = plainLabel(QStringLiteral("Upload not configured"), warningSection);
    QFont f = title->font();
    f.setWeight(QFont::Medium);
    title->setFont(f);
    warningTexts->addWidget(title);
    warningTexts->addWidget(
        captionLabel(QStringLiteral("Enter your Splunk HEC endpoint and token below to enable uploads."), warningSection));
    warningLine->addLayout(warningTexts, 1);
    warningSection->addLayout(warningLine);

    auto* hec = addSection(QStringLiteral("Splunk HEC"));
    addRow(hec, "hecEndpoint");
    addRow(hec, "hecToken");
    // Uses makeRow because addRow would put each of these rows into the section by itself. The
    // equal stretch of 1 shares the line evenly between them.
    auto* pair = new QHBoxLayout;
    pair->setSpacing(16);
    pair->addWidget(makeRow("splunkIndex", hec), 1);
    pair->addWidget(makeRow("sourcetype", hec), 1);
    hec->addLayout(pair);
    addRow(hec, "verifySSL");

    auto* behavior = addSection(QStringLiteral("Upload Behavior"));
    addRow(behavior, "uploadIntervalMinutes");
    behavior->addFooter(QStringLiteral("Metrics are batched and uploaded at the configured interval."));

    // Test Connection and Upload Now stay in view below the form, whatever its length.
    pageActions_ = new QWidget(this);
    pageActions_->setObjectName("uploadActions");
    // A child of the scroll area that has not been placed would appear on top of the form. It
    // stays hidden until render shows it together with the other upload sections.
    pageActions_->hide();
    auto* actionsLayout = new QVBoxLayout(pageActions_);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(0);
    actionsLayout->addWidget(divider(pageActions_));
    // Built directly and not by addSection, which would put it into the scrolling form.
    auto* status = new FormSection(QStringLiteral("Status"), pageActions_);
    auto* statusHolder = new QVBoxLayout;
    statusHolder->setContentsMargins(14, 8, 14, 10);
    statusHolder->addWidget(status);
    actionsLayout->addLayout(statusHolder);
    auto* testLine = new QHBoxLayout;
    test_ = new QPushButton(QStringLiteral("Test Connection"), status);
    test_->setObjectName("testConnection");
    testLine->addWidget(test_, 0, Qt::AlignTop);
    // renderStatus reaches this widget as the parent of connectionText_ to set the accessible
    // name, so the text has to remain its direct child.
    auto* view = new QWidget(status);
    view->setObjectName("connectionStatus");
    auto* viewLine = new QHBoxLayout(view);
    viewLine->setContentsMargins(0, 0, 0, 0);
    viewLine->setSpacing(6);
    connectionIcon_ = iconLabel("question", 14, view);
    connectionBusy_ = busyIndicator(view);
    connectionText_ = new ElidingLabel(3, view);
    connectionText_->setFont(captionFont(connectionText_->font()));
    connectionText_->setObjectName("connectionText");
    viewLine->addStretch(1);
    viewLine->addWidget(connectionIcon_, 0, Qt::AlignTop);
    viewLine->addWidget(connectionBusy_, 0, Qt::AlignVCenter);
    viewLine->addWidget(connectionText_, 0);
    testLine->addWidget(view, 1);
    status->addLayout(testLine);

    auto* uploadLine = new QHBoxLayout;
    uploadNow_ = new QPushButton(QStringLiteral("Upload Now"), status);
    uploadNow_->setObjectName("uploadNow");
    uploading_ = new QWidget(status);
    auto* uploadingLine = new QHBoxLayout(uploading_);
    uploadingLine->setContentsMargins(0, 0, 0, 0);
    uploadingLine->addWidget(busyIndicator(uploading_));
    uploadingLine->addWidget(captionLabel(QStringLiteral("Uploading..."), uploading_));
    lastUpload_ = captionLabel(QString(), status);
    lastUpload_->setWordWrap(false);
    uploadLine->addWidget(uploadNow_);
    uploadLine->addWidget(uploading_);
    uploadLine->addStretch(1);
    uploadLine->addWidget(lastUpload_);
    status->addLayout(uploadLine);
    setAside_ = captionLabel(QString(), status);
    setAside_->setObjectName("setAside");
    setAside_->setWordWrap(true);
    setAside_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* asideLine = new QHBoxLayout;
    asideLine->addWidget(setAside_, 1);
    status->addLayout(asideLine);
    // render shows and hides these together by uploadEnabled. The Remote Upload section is left
    // out because it holds the switch that brings them back.
    uploadSections_ = {hec, behavior, pageActions_};
    layout_->addStretch(1);

    // Has to follow the creation of both rows: before that, row() gives null and there would be no
    // sender to connect.
    for (auto key : {"hecEndpoint", "hecToken"})
        connect(row(key), &SettingRow::textChanged, this, &UploadTab::renderLive);
    connect(test_, &QPushButton::clicked, this, [this] {
        // Text still being edited has not reached the configuration. Committing it first lets the
        // test start after what is on the screen has been handed to the controller.
        commitEdits();
        controller_.testConnection();
    });
    connect(uploadNow_, &QPushButton::clicked, this, [this] { controller_.engine().uploadNow(); });
    // elapsedText counts in seconds during the first minute, so one tick a second keeps the
    // "Last:" text current.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &UploadTab::renderStatus);
}

void UploadTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    // The timer runs only between a show and a hide event, so the engine is not asked every second
    // for a page that is out of sight.
    clock_.start();
}

void UploadTab::hideEvent(QHideEvent* event) {
    clock_.stop();
    SettingsTab::hideEvent(event);
}

void UploadTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    for (auto* s : uploadSections_) s->setVisible(c.uploadEnabled);
    // Judges the stored endpoint, not the text being typed, so the hint keeps still between
    // keystrokes while the warning below follows them.
    row("hecEndpoint")->setHint(endpointHint(c.hecEndpoint));
    // Must come after renderRows, because it reads the editors that renderRows has just loaded;
    // the other order would judge the old text.
    renderLive();
    renderStatus();
}

void UploadTab::renderLive() {
    // Follows the fields as typed, so the warning and the button change at the keystroke.
    const bool upload = controller_.configuration().config().uploadEnabled;
    // Looks only at whether something is typed, not at its form. Both rows must have a line edit,
    // as the result of lineEdit() is used without a test.
    const bool endpoint = !row("hecEndpoint")->lineEdit()->text().isEmpty();
    const bool token = !row("hecToken")->lineEdit()->text().isEmpty();
    // With uploads on, an endpoint typed and the token empty, !(true && false) shows the warning
    // and the test button stays disabled. With uploads off the warning is hidden whatever the
    // fields hold.
    warning_->setVisible(upload && !(endpoint && token));
    test_->setEnabled(endpoint && token);
}

// Runs from render and from each tick of clock_. It leaves the editors alone, so a tick cannot
// disturb someone who is typing.
void UploadTab::renderStatus() {
    const SettingsEngine& engine = controller_.engine();
    // Copied once, so the icon, the text and the colour all describe the same state even if the
    // engine moves on.
    const ConnectionStatus status = engine.connectionStatus();
    using State = ConnectionStatus::State;
    connectionBusy_->setVisible(status.state == State::testing);
    connectionIcon_->setVisible(status.state != State::testing);
    // The muted colour holds for the unknown and testing states; connected and failed replace it
    // below.
    QColor color = palette().color(QPalette::PlaceholderText);
    switch (status.state) {
    case State::unknown:
        connectionIcon_->setPixmap(settingsPixmap("question", 14, ui::secondarySymbolColor(palette())));
        connectionText_->setFullText(QStringLiteral("Not tested"));
        break;
    // Sets no picture, since the icon is hidden and the moving bar takes its place in this state.
    case State::testing: connectionText_->setFullText(QStringLiteral("Testing...")); break;
    case State::connected:
        connectionIcon_->setPixmap(settingsPixmap("check", 14));
        connectionText_->setFullText(QStringLiteral("Connected"));
        color = kGreen;
        break;
    case State::failed:
        connectionIcon_->setPixmap(settingsPixmap("xmark", 14));
        connectionText_->setFullText(qs(status.message));
        color = kRed;
        break;
    }
    setTextColor(connectionText_, color);
    // One element for accessibility: the status as it reads.
    connectionText_->parentWidget()->setAccessibleName(connectionText_->fullText());

    uploading_->setVisible(engine.isUploading());
    // The button and the "Uploading..." line take turns: exactly one of the two is set visible.
    uploadNow_->setVisible(!engine.isUploading());
    // With nothing pending the button stays in view but is disabled, so the layout does not jump
    // as the queue empties and fills.
    uploadNow_->setEnabled(engine.pendingUploadCount() > 0);
    // Events refused by the collector while it took others: how many, and where.
    const auto aside = engine.setAside();
    setAside_->setVisible(aside.events > 0);
    if (aside.events > 0)
        setAside_->setText(QString::number(aside.events) + QStringLiteral(" events set aside (refused by the collector) in ") +
                           qs(aside.folder) + QStringLiteral(": rejected-*.jsonl, with the reasons in *.reason"));
    if (auto last = engine.lastUploadDate()) {
        // Both times are from the system clock, which can be set back after an upload. The
        // difference may then be negative, and elapsedText treats it as 0.
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *last);
        lastUpload_->setText(QStringLiteral("Last: ") + elapsedText(elapsed) + QStringLiteral(" ago"));
        lastUpload_->setVisible(true);
    } else {
        // Without a date from the engine there is nothing to count from, so the label is hidden
        // and not shown with an invented time.
        lastUpload_->setVisible(false);
    }
}

// ---------------------------------------------------------------------------
// Alerts

AlertsTab::AlertsTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    alerting_ = addSection(QStringLiteral("Alerting"));
    addRow(alerting_, "alertsEnabled");
    addRow(alerting_, "alertInBackground");
    alerting_->addFooter(
        QStringLiteral("Alert on high CPU usage or critical memory pressure. Alerts are logged for upload to Splunk."));

    thresholds_ = addSection(QStringLiteral("Thresholds"));
    for (auto key : {"alertCPUThreshold", "alertSustainedSeconds", "alertMemoryPressureLevel",
                     "alertMemorySustainedSeconds"})
        addRow(thresholds_, key);
    thresholds_->addFooter(QStringLiteral(
        "CPU alerts fire when usage exceeds the threshold for the sustained duration. Memory alerts fire when Linux "
        "reports the selected pressure level. Set duration to 0 for immediate alerts."));

    behavior_ = addSection(QStringLiteral("Behavior"));
    for (auto key : {"alertCooldownMinutes", "alertShowNotification", "alertLogEvents"}) addRow(behavior_, key);
    // Has a parent widget of its own so that render can show the icon and the text as one line.
    storageWarning_ = new QWidget(behavior_);
    auto* warningLine = new QHBoxLayout(storageWarning_);
    warningLine->setContentsMargins(0, 0, 0, 0);
    warningLine->addWidget(iconLabel("warning", 12, storageWarning_), 0, Qt::AlignTop);
    auto* warningText =
        captionLabel(QStringLiteral("Storage is disabled. Alert events will not be saved or uploaded."), storageWarning_);
    setTextColor(warningText, kOrange);
    warningLine->addWidget(warningText, 1);
    behavior_->addRow(storageWarning_);
    behavior_->addFooter(QStringLiteral("Cooldown prevents repeated alerts for the same condition."));
    behavior_->addFooter(QStringLiteral("When logging is off, alerts trigger notifications only (not uploaded to Splunk)."));

    messages_ = addSection(QStringLiteral("Custom Messages"));
    for (auto key : {"alertCPUNotificationTitle", "alertCPUNotificationBody", "alertMemoryNotificationTitle",
                     "alertMemoryNotificationBody"})
        addRow(messages_, key);
    messages_->addFooter(QStringLiteral("Leave blank to use default messages."));
    messages_->addFooter(QStringLiteral("CPU placeholders: {value}, {threshold}"));
    messages_->addFooter(QStringLiteral("Memory placeholders: {value}, {threshold}, {level}"));

    status_ = addSection(QStringLiteral("Notification Status"));
    auto* statusLine = new QHBoxLayout;
    statusLine->setSpacing(6);
    // The symbol given here is only a start: renderPermission replaces it or hides the icon before
    // the page is first shown.
    permissionIcon_ = iconLabel("check", 14, status_);
    permissionBusy_ = busyIndicator(status_);
    permissionText_ = plainLabel(QString(), status_);
    permissionText_->setObjectName("permissionText");
    statusLine->addWidget(permissionBusy_);
    statusLine->addWidget(permissionIcon_);
    statusLine->addWidget(permissionText_, 1);
    status_->addLayout(statusLine);
    // Linux has no one place to allow an application's notifications: the guidance stands without a button.
    permissionHelp_ = captionLabel(QStringLiteral("Enable in System Settings > Notifications > Tavro Endpoint"), status_);
    status_->addRow(permissionHelp_);
    auto* testLine = new QHBoxLayout;
    testAlert_ = new QPushButton(QStringLiteral("Send Test Alert"), status_);
    testAlert_->setObjectName("sendTestAlert");
    testLine->addWidget(testAlert_);
    testLine->addStretch(1);
    status_->addLayout(testLine);
    layout_->addStretch(1);
    // Gives the status line a state before the first show event asks for the real one. It touches
    // the icon, the bar, the text and the help line, so it has to follow their creation.
    renderPermission();

    connect(testAlert_, &QPushButton::clicked, this, [this] { controller_.alerts().sendTestAlert(); });
    // applicationStateChanged belongs to QGuiApplication, hence the cast; with a plain
    // QCoreApplication nothing is connected.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // Permission can be changed in another program while this one is in the background, so
            // coming back asks again. A page that is not visible skips this, as its next show
            // event asks anyway.
            if (state == Qt::ApplicationActive && isVisible()) checkNotificationPermission();
        });
}

void AlertsTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    checkNotificationPermission();
}

void AlertsTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    // Only this row is hidden and not its section, because the section also holds the
    // alertsEnabled switch that brings the rest back.
    row("alertInBackground")->setVisible(c.alertsEnabled);
    thresholds_->setVisible(c.alertsEnabled);
    behavior_->setVisible(c.alertsEnabled);
    status_->setVisible(c.alertsEnabled);
    // Custom texts are of use only when a notification is shown, so both switches must be on.
    messages_->setVisible(c.alertsEnabled && c.alertShowNotification);
    // At level 0 this row is hidden while the rest of the thresholds stay; any level above 0 shows
    // it again.
    row("alertMemorySustainedSeconds")->setVisible(c.alertMemoryPressureLevel > 0);
    // The line sits inside behavior_, so it is seen only while alerts are enabled, even if both
    // conditions here hold.
    storageWarning_->setVisible(c.alertLogEvents && !c.storageEnabled);
}

// A check under way takes precedence over the last answer, so an old result is not presented as
// the current one.
AlertsTab::Permission AlertsTab::permission() const {
    if (checkingPermission_) return Permission::checking;
    return notificationPermissionGranted_ ? Permission::enabled : Permission::notEnabled;
}

void AlertsTab::checkNotificationPermission() {
    // Set and drawn before the request goes out. If the answer came back within the call itself,
    // doing this afterwards would cover it and leave the page checking for good.
    checkingPermission_ = true;
    renderPermission();
    // The page may be destroyed while the request is out; the null pointer then makes the callback
    // return before it touches a member.
    QPointer<AlertsTab> self(this);
    // Checks can overlap, for instance when a show event is followed by an activation. The first
    // answer ends the checking state and a later one simply replaces it.
    controller_.alerts().checkPermissionStatus([self](bool granted) {
        if (!self) return;
        self->notificationPermissionGranted_ = granted;
        self->checkingPermission_ = false;
        self->renderPermission();
    });
}

void AlertsTab::renderPermission() {
    const Permission p = permission();
    permissionBusy_->setVisible(p == Permission::checking);
    permissionIcon_->setVisible(p != Permission::checking);
    // Kept back during a check, so the user is not told to enable something that may already be
    // enabled.
    permissionHelp_->setVisible(p == Permission::notEnabled);
    setTextColor(permissionText_, p == Permission::checking ? palette().color(QPalette::PlaceholderText)
                                                            : palette().color(QPalette::WindowText));
    switch (p) {
    case Permission::checking: permissionText_->setText(QStringLiteral("Checking notification permission...")); break;
    case Permission::enabled:
        permissionIcon_->setPixmap(settingsPixmap("check", 14));
        permissionText_->setText(QStringLiteral("Notifications enabled"));
        break;
    case Permission::notEnabled:
        permissionIcon_->setPixmap(settingsPixmap("warning", 14));
        permissionText_->setText(QStringLiteral("Notifications not enabled"));
        break;
    }
}

// ---------------------------------------------------------------------------
// About

AboutTab::AboutTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    // Replaces the tighter spacing and margins that the base constructor has set for form pages.
    layout_->setSpacing(16);
    layout_->setContentsMargins(20, 20, 20, 20);

    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    auto* icon = iconLabel("app", 80, content_);
    icon->setAccessibleName(QStringLiteral("Tavro Endpoint icon"));
    header->addWidget(icon, 0, Qt::AlignHCenter);
    auto* name = plainLabel(QStringLiteral("Tavro Endpoint"), content_);
    QFont nf = name->font();
    // Relative to the inherited font, so the name grows with the user's setting: a 10 point font
    // gives 17.
    nf.setPointSizeF(nf.pointSizeF() + 7);
    nf.setBold(true);
    name->setFont(nf);
    header->addWidget(name, 0, Qt::AlignHCenter);
    auto* subtitle = plainLabel(QStringLiteral("Linux Performance Monitor"), content_);
    setTextColor(subtitle, subtitle->palette().color(QPalette::PlaceholderText));
    header->addWidget(subtitle, 0, Qt::AlignHCenter);
    layout_->addLayout(header);

    auto* version = captionLabel(QStringLiteral("Version ") + QStringLiteral(TAVRO_VERSION), content_);
    version->setObjectName("version");
    version->setAlignment(Qt::AlignHCenter);
    layout_->addWidget(version);

    dashboard_ = new QPushButton(settingsIcon("dashboard"), QStringLiteral("Open Dashboard"), content_);
    dashboard_->setObjectName("openDashboard");
    // The rules select by the object name set just above, so renaming the button means changing
    // both selectors as well.
    dashboard_->setStyleSheet(QStringLiteral(
        "#openDashboard { background: #2f7de1; color: white; border: 1px solid #2567c0; border-radius: 5px; "
        "padding: 5px 14px; } #openDashboard:pressed { background: #2567c0; }"));
    layout_->addWidget(dashboard_, 0, Qt::AlignHCenter);
    // Passed on as a signal of the page; opening the dashboard is left to whoever is connected to
    // it.
    connect(dashboard_, &QPushButton::clicked, this, &AboutTab::openDashboardRequested);

    // Narrows one widget by a margin on both sides without changing the margins of the whole page.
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
    // render pairs these by position with its values array. A new label needs a value in the same
    // place there, otherwise the loop would read past the end of the array.
    for (const char* label : {"Hostname:", "Linux:", "Hardware:", "Processor:"}) {
        auto* line = new QHBoxLayout;
        auto* l = captionLabel(QString::fromUtf8(label), facts);
        l->setWordWrap(false);
        QLabel* value;
        // The processor name is kept to a label that shortens its text, while the other values
        // wrap onto further lines.
        if (QString::fromUtf8(label) == "Processor:") {
            auto* e = new ElidingLabel(1, facts);
            // Ignored makes the layout disregard the label's preferred width, so a long processor
            // name does not force the page wider.
            e->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            value = e;
        } else {
            value = plainLabel(QString(), facts);
            value->setWordWrap(true);
        }
        value->setFont(captionFont(value->font()));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setObjectName(QString::fromUtf8(label));
        line->addWidget(l, 0);
        line->addSpacing(12);
        line->addWidget(value, 1);
        factsLayout->addLayout(line);
        facts_.emplace_back(QString::fromUtf8(label), value);
    }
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
    setTextColor(tagline, tagline->palette().color(QPalette::PlaceholderText));
    tagline->setAlignment(Qt::AlignHCenter);
    layout_->addWidget(tagline);
    layout_->addStretch(1);
}

// Compares the whole label with its colon, such as "Linux:", and gives null when there is no
// match.
QLabel* AboutTab::value(const QString& label) const {
    for (const auto& [name, value] : facts_)
        if (name == label) return value;
    return nullptr;
}

// services_.systemInfo must be set before this runs, since it is dereferenced at once.
void AboutTab::render() {
    // Read afresh each time: nothing here is cached.
    auto& info = *services_.systemInfo;
    // A value that is absent and one that is present but empty both read "Unknown", so no fact is
    // left blank.
    auto orUnknown = [](const std::optional<std::string>& v) {
        return v && !v->empty() ? qs(*v) : QStringLiteral("Unknown");
    };
    const std::string host = platform::hostName();
    const QString values[] = {host.empty() ? QStringLiteral("Unknown") : qs(host), orUnknown(info.osVersion()),
                              orUnknown(info.hardwareModel()), orUnknown(info.cpuBrand())};
    for (std::size_t i = 0; i < facts_.size(); ++i) {
        // The eliding label gets its text through setFullText, so the whole name is handed over
        // and the shortening is left to the label. The cast gives null for the plain labels, which
        // take setText.
        if (auto* e = qobject_cast<ElidingLabel*>(facts_[i].second)) e->setFullText(values[i]);
        else facts_[i].second->setText(values[i]);
    }
    // Asked at each render, so the notice and its dividing line come and go with the managed
    // preferences while the window is open.
    managed_->setVisible(controller_.configuration().hasManagedPreferences());
}

}  // namespace tavro::settings
