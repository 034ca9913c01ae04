/*
 * Builds the scrolling page that settings pages derive from and ties each editor to the live
 * configuration. A row made by makeRow is kept in rows_, and its edited signal goes to
 * controller_.change; the problem that comes back, if there is one, is shown on that row. In the
 * other direction, renderRows puts the lock state and the stored value of each key back into the
 * editors. Because rows_ is the one list that rendering, committing and lookup share, a row
 * created without makeRow would be missed by all three.
 */
#include "Tavro/settings/settings_tab.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace tavro::settings {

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
    // An empty range puts QProgressBar in its busy mode, which moves without claiming a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(36, 10);
    bar->setAccessibleName(QStringLiteral("In progress"));
    return bar;
}

// stat follows symbolic links, so a link to a regular file counts as a file. A path that cannot be
// examined gives false, whatever the reason.
bool fileExists(const std::string& path, bool folder) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

SettingsTab::SettingsTab(SettingsController& controller, TabServices& services, QWidget* parent)
    : QScrollArea(parent), controller_(controller), services_(services) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Made without a parent because setWidget hands it to the scroll area, which then owns it.
    content_ = new QWidget;
    layout_ = new QVBoxLayout(content_);
    layout_->setContentsMargins(14, 12, 14, 12);
    layout_->setSpacing(14);
    setWidget(content_);
}

FormSection* SettingsTab::addSection(const QString& header) {
    auto* section = new FormSection(header, content_);
    layout_->addWidget(section);
    return section;
}

SettingRow* SettingsTab::makeRow(std::string_view key, QWidget* parent) {
    auto* row = new SettingRow(settingField(key), parent);
    rows_.push_back(row);
    connect(row, &SettingRow::edited, this, [this, row](const SettingField* field, const FieldValue& value) {
        auto problem = controller_.change(*field, value);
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

SettingRow* SettingsTab::row(std::string_view key) const {
    for (auto* r : rows_)
        if (r->field().key == key) return r;
    return nullptr;
}

void SettingsTab::renderRows() {
    const MonitorConfig& config = controller_.configuration().config();
    for (auto* r : rows_) {
        r->setLocked(controller_.isForced(r->field().key));
        r->load(config);
    }
}

void SettingsTab::render() { renderRows(); }

void SettingsTab::commitEdits() {
    for (auto* r : rows_) r->commit();
}

void SettingsTab::reveal(QLabel* status, bool file, const std::string& path, const std::string& describe) {
    // The label may be destroyed before the answer arrives; done then finds a null pointer and
    // returns.
    QPointer<QLabel> label(status);
    auto done = [label, path, describe](const std::string& error) {
        if (!label) return;
        label->setText(error.empty() ? QString()
                                     : qs("No file manager could be opened (" + error + "). " + describe +
                                          " is at " + path));
        label->setVisible(!error.empty());
    };
    if (file) services_.fileManager.showFile(path, this, done);
    else services_.fileManager.showFolder(path, this, done);
}

}  // namespace tavro::settings
