/*
 * Builds the upload form and, in pageActions_, a status panel, then keeps them current at three
 * paces. render() refreshes everything from the saved configuration, renderLive() follows the
 * endpoint and token as they are typed, and renderStatus() reads the engine again, once a second
 * while the page is shown. A connection test commits the edits and goes through the controller,
 * while an immediate upload goes straight to the engine; neither handler writes a result, which
 * appears when renderStatus() next reads the engine's state.
 */
#include "Tavro/settings/upload_tab.h"

#include "Tavro/ui/secondary_text.h"

#include "Tavro/ui/svg_icons.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavro::settings {

// Each unit is cut down, never rounded up: 59 gives "59 sec", 3599 gives "59 min" and 172799, one
// second short of two days, gives "1 day".
QString elapsedText(std::chrono::seconds elapsed) {
    // The elapsed time comes from the system clock, which can be set back; a negative span then
    // reads "0 sec".
    const long long s = std::max<long long>(0, elapsed.count());
    if (s < 60) return QStringLiteral("%1 sec").arg(s);
    if (s < 3600) return QStringLiteral("%1 min").arg(s / 60);
    if (s < 86400) {
        // For 7530 seconds the remainder after two hours is 330, so m is 5 and the text "2 hr, 5
        // min"; for 7230 the remainder of 30 gives m = 0 and plain "2 hr".
        const long long m = (s % 3600) / 60;
        return m ? QStringLiteral("%1 hr, %2 min").arg(s / 3600).arg(m) : QStringLiteral("%1 hr").arg(s / 3600);
    }
    const long long d = s / 86400;
    return d == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(d);
}

UploadTab::UploadTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : SettingsTab(controller, services, parent) {
    addRow(addSection(QStringLiteral("Remote Upload")), "uploadEnabled");

    auto* warningSection = addSection(QString());
    // Kept apart from uploadSections_, because its visibility depends on the typed fields as well
    // as on the upload switch.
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
    // The two short settings share one line at equal width, so their rows are made with makeRow()
    // and placed in this layout by hand.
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
    // The panel is not added to layout_ here, and it stays hidden until render() finds uploads
    // enabled.
    pageActions_->hide();
    auto* actionsLayout = new QVBoxLayout(pageActions_);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(0);
    actionsLayout->addWidget(divider(pageActions_));
    auto* status = new FormSection(QStringLiteral("Status"), pageActions_);
    auto* statusHolder = new QVBoxLayout;
    statusHolder->setContentsMargins(14, 8, 14, 10);
    statusHolder->addWidget(status);
    actionsLayout->addLayout(statusHolder);
    auto* testLine = new QHBoxLayout;
    test_ = new QPushButton(QStringLiteral("Test Connection"), status);
    test_->setObjectName("testConnection");
    testLine->addWidget(test_, 0, Qt::AlignTop);
    // Icon, busy indicator and text sit in one widget because renderStatus() names that parent for
    // screen readers, reaching it through connectionText_->parentWidget(). Moving the label
    // elsewhere would put the name on the wrong element.
    auto* view = new QWidget(status);
    view->setObjectName("connectionStatus");
    auto* viewLine = new QHBoxLayout(view);
    viewLine->setContentsMargins(0, 0, 0, 0);
    viewLine->setSpacing(6);
    connectionIcon_ = iconLabel("question", 14, view);
    connectionBusy_ = busyIndicator(view);
    connectionText_ = new ElidedLabel(3, Qt::ElideRight, view);
    // A failure message from the engine can be longer than the room here; the tooltip then carries
    // the full text.
    connectionText_->setToolTipWhenElided(true);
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
    // Selectable so that the folder named in the message can be copied.
    setAside_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* asideLine = new QHBoxLayout;
    asideLine->addWidget(setAside_, 1);
    status->addLayout(asideLine);
    refused_ = captionLabel(QString(), status);
    refused_->setObjectName("collectorRefusal");
    refused_->setWordWrap(true);
    refused_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(refused_, kRed);
    auto* refusedLine = new QHBoxLayout;
    refusedLine->addWidget(refused_, 1);
    status->addLayout(refusedLine);
    // render() shows or hides these together. The "Remote Upload" section is left out, since its
    // switch is the way to bring them back.
    uploadSections_ = {hec, behavior, pageActions_};
    layout_->addStretch(1);

    // Both rows must exist before this point, as row() looks them up by key.
    for (auto key : {"hecEndpoint", "hecToken"})
        connect(row(key), &SettingRow::textChanged, this, &UploadTab::renderLive);
    // The button is enabled by what is typed, which may not be committed yet, so the edits are
    // committed before the test starts.
    connect(test_, &QPushButton::clicked, this, [this] {
        commitEdits();
        controller_.testConnection();
    });
    connect(uploadNow_, &QPushButton::clicked, this, [this] { controller_.engine().uploadNow(); });
    // One second is the finest step elapsedText() shows, so a faster tick would change nothing in
    // the "Last:" text.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &UploadTab::renderStatus);
}

// The clock runs only between show and hide. Starting a QTimer that already runs restarts it, so
// repeated show events do not add further ticks.
void UploadTab::showEvent(QShowEvent* event) {
    SettingsTab::showEvent(event);
    clock_.start();
}

void UploadTab::hideEvent(QHideEvent* event) {
    // Without this the engine would be polled every second for a page nobody sees.
    clock_.stop();
    SettingsTab::hideEvent(event);
}

// renderLive() reads the editors and not the configuration, so it comes after renderRows().
void UploadTab::render() {
    renderRows();
    const MonitorConfig& c = controller_.configuration().config();
    for (auto* s : uploadSections_) s->setVisible(c.uploadEnabled);
    // The hint is worked out from the saved endpoint, so unlike the warning it changes at a render
    // and not at the keystroke.
    row("hecEndpoint")->setHint(endpointHint(c.hecEndpoint));
    renderLive();
    renderStatus();
}

void UploadTab::renderLive() {
    // Follows the fields as typed, so the warning and the button change at the keystroke.
    const bool upload = controller_.configuration().config().uploadEnabled;
    const bool endpoint = !row("hecEndpoint")->lineEdit()->text().isEmpty();
    const bool token = !row("hecToken")->lineEdit()->text().isEmpty();
    // Either field being empty is enough: with an endpoint and no token the warning shows and the
    // test is disabled. The test button's enabled state ignores the upload switch, which hides the
    // whole panel anyway.
    warning_->setVisible(upload && !(endpoint && token));
    test_->setEnabled(endpoint && token);
}

// Called by the clock as well as by render(), so it has to set every element for every state and
// may not count on what the last call left behind.
void UploadTab::renderStatus() {
    const SettingsEngine& engine = controller_.engine();
    const ConnectionStatus status = engine.connectionStatus();
    using State = ConnectionStatus::State;
    // The busy indicator and the icon take turns in the same place; exactly one of them is
    // visible. That is why the testing case below sets no pixmap.
    connectionBusy_->setVisible(status.state == State::testing);
    connectionIcon_->setVisible(status.state != State::testing);
    QColor color;  // none: the secondary text colour
    switch (status.state) {
    case State::unknown:
        connectionIcon_->setPixmap(settingsPixmap("question", 14, ui::secondarySymbolColor(palette())));
        connectionText_->setFullText(QStringLiteral("Not tested"));
        break;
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
    if (color.isValid()) {
        setTextColor(connectionText_, color);
    } else {
        // Drops the red or green of an earlier result first; otherwise a test started after a
        // failure would still read "Testing..." in red.
        connectionText_->setPalette(QPalette());
        ui::setSecondaryText(connectionText_);
    }
    // One element for accessibility: the status as it reads.
    connectionText_->parentWidget()->setAccessibleName(connectionText_->fullText());

    uploading_->setVisible(engine.isUploading());
    // The button gives way to the "Uploading..." line while an upload runs, and when it is back it
    // can be pressed only if something is pending.
    uploadNow_->setVisible(!engine.isUploading());
    uploadNow_->setEnabled(engine.pendingUploadCount() > 0);
    // Events refused by the collector while it took others: how many, and where.
    const auto aside = engine.setAside();
    // With a count of zero the label is hidden and its old text left alone, since the next
    // positive count rewrites it.
    setAside_->setVisible(aside.events > 0);
    if (aside.events > 0)
        setAside_->setText(QString::number(aside.events) + QStringLiteral(" events set aside (refused by the collector) in ") +
                           qs(aside.folder) + QStringLiteral(": rejected-*.jsonl, with the reasons in *.reason"));
    // A collector that refuses every event it is sent: they stay queued.
    const auto refusal = engine.collectorRefusal();
    refused_->setVisible(refusal.has_value());
    // The refusal text is set between "The collector " and a full stop, so it must read as the
    // rest of a sentence and bring no full stop of its own.
    if (refusal) refused_->setText(qs("The collector " + engine::collectorRefusalText(*refusal) + "."));
    // No date means no upload to report, and the label is hidden. An upload 185 seconds ago reads
    // "Last: 3 min ago".
    if (auto last = engine.lastUploadDate()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *last);
        lastUpload_->setText(QStringLiteral("Last: ") + elapsedText(elapsed) + QStringLiteral(" ago"));
        lastUpload_->setVisible(true);
    } else {
        lastUpload_->setVisible(false);
    }
}

}  // namespace tavro::settings
