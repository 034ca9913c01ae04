/*
 * Publishes a tray icon on D-Bus and turns the host's calls into Qt signals. show() exports the
 * object and its menu, takes the bus name and then tells the watcher, in that order, so a host
 * that learns of the name finds everything in place. The adaptor answers property reads from the
 * item's stored state and passes clicks to the item, which emits them. Setters store new state
 * before signalling, since the host gets a bare notice and reads the property back.
 */
#include "platform/qt/tray/status_notifier_item.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QImage>
#include <QtEndian>

#include <unistd.h>

#include <atomic>

namespace tavro::platform {

// The order of the fields is the wire format, two integers and a byte array (iiay); the reading
// operator below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& arg, const StatusNotifierPixmap& pixmap) {
    arg.beginStructure();
    arg << pixmap.width << pixmap.height << pixmap.argb;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusNotifierPixmap& pixmap) {
    arg.beginStructure();
    arg >> pixmap.width >> pixmap.height >> pixmap.argb;
    arg.endStructure();
    return arg;
}

// Goes out as (sa(iiay)ss): the pixmap list uses the operator above for its elements.
QDBusArgument& operator<<(QDBusArgument& arg, const StatusNotifierToolTip& tip) {
    arg.beginStructure();
    arg << tip.iconName << tip.pixmaps << tip.title << tip.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StatusNotifierToolTip& tip) {
    arg.beginStructure();
    arg >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

// Renders the icon once per size and flattens each image into tightly packed bytes, row after row.
// A size that yields no image is left out, so a null icon gives an empty list.
QList<StatusNotifierPixmap> statusNotifierPixmaps(const QIcon& icon) {
    QList<StatusNotifierPixmap> out;
    QList<QSize> sizes = icon.availableSizes();
    // Scalable icons may report no fixed sizes; these four then stand in.
    if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(22, 22), QSize(32, 32), QSize(48, 48)};
    for (const QSize& size : sizes) {
        // Fixes the layout the loop below reads: one 32-bit 0xAARRGGBB value per pixel, colours
        // not premultiplied by alpha.
        const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull()) continue;
        StatusNotifierPixmap p{image.width(), image.height(), {}};
        // Four bytes per pixel, so 22 by 22 takes 1936. The cast comes first so that the product
        // is computed in the wide type.
        p.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* dst = reinterpret_cast<uchar*>(p.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // Writes the bytes as A, R, G, B on any machine: 0xFF336699 becomes FF 33 66 99.
            // Reading by scan line skips any padding at a row's end.
            for (int x = 0; x < image.width(); ++x, dst += 4) qToBigEndian(row[x], dst);
        }
        out.append(std::move(p));
    }
    return out;
}

namespace {

// The static initialiser runs once per process, however many items are constructed.
void registerTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<StatusNotifierPixmap>();
        qDBusRegisterMetaType<QList<StatusNotifierPixmap>>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        return true;
    }();
    (void)once;
}

// The item's face on the bus. Property, slot and signal names here are what hosts see, so renaming
// one breaks the protocol; the values come from the item or are constants.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ noName)
    Q_PROPERTY(QString IconName READ noName)
    Q_PROPERTY(QList<tavro::platform::StatusNotifierPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noName)
    Q_PROPERTY(QList<tavro::platform::StatusNotifierPixmap> OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ noName)
    Q_PROPERTY(QList<tavro::platform::StatusNotifierPixmap> AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ noName)
    Q_PROPERTY(tavro::platform::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
        // Qt sends an adaptor's signals out over D-Bus, so linking the item's signals to these is
        // all it takes to notify hosts.
        connect(item, &StatusNotifierItem::iconChanged, this, &StatusNotifierItemAdaptor::NewIcon);
        connect(item, &StatusNotifierItem::toolTipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return item_->id(); }
    QString title() const { return item_->title(); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }  // no main window stands for the item
    // Shared by the name properties: an empty name leaves the host with the pixels from
    // IconPixmap.
    QString noName() const { return {}; }
    QList<StatusNotifierPixmap> iconPixmap() const { return item_->iconPixmaps(); }
    QList<StatusNotifierPixmap> noPixmaps() const { return {}; }
    StatusNotifierToolTip toolTip() const { return item_->toolTip(); }
    // False tells the host that a primary click has its own action and should arrive as Activate
    // instead of opening the menu.
    bool itemIsMenu() const { return false; }
    // Must be the path show() gives to the DBusMenuExporter, or the host finds no menu there.
    QDBusObjectPath menu() const { return QDBusObjectPath(QString::fromLatin1(kStatusNotifierMenuPath)); }

public slots:
    void ContextMenu(int x, int y) { item_->contextMenu(QPoint(x, y)); }
    void Activate(int x, int y) { item_->activate(QPoint(x, y)); }
    // The middle button and the wheel: the icon has no action for them.
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}
    void ProvideXdgActivationToken(const QString& token) { item_->provideActivationToken(token); }

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    // Not owned; the item is this adaptor's parent and so outlives it.
    StatusNotifierItem* item_;
};

// Numbers the items of this process for their bus names: the first one in process 4242 becomes
// org.kde.StatusNotifierItem-4242-1.
std::atomic<int> itemCount{0};

}  // namespace

// Asks the bus whether the watcher's name is owned, then asks the watcher whether a host is
// registered, as a watcher can run with none. Any failure on the way counts as no.
bool StatusNotifierItem::hostAvailable(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QString::fromLatin1(kStatusNotifierWatcher));
    if (!owned.isValid() || !owned.value()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kStatusNotifierWatcher),
                                                      QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    // The first argument is the interface the property belongs to, which has the same name as the
    // service.
    get << QString::fromLatin1(kStatusNotifierWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the calling thread for up to 2000 ms.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Properties.Get wraps its result in a variant, so the bool has to be unwrapped first.
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// Puts nothing on the bus; that is left to show(). The menu is not owned and is handed on in
// show(), so it must live until then. watcher_ is built from the bus_ member because the parameter
// has been moved from, which requires bus_ to stay declared before it.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString id, QString title, QMenu* menu, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      id_(std::move(id)),
      title_(std::move(title)),
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++itemCount)),
      menuSource_(menu),
      watcher_(QString::fromLatin1(kStatusNotifierWatcher), bus_, QDBusServiceWatcher::WatchForRegistration) {
    registerTypes();
    new StatusNotifierItemAdaptor(this);
    // A watcher that starts (or starts again) knows no items: tell it of ours.
    connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (shown_) registerWithWatcher();
    });
}

// Unless shown, nothing is held on the bus, because a failed show() cleans up after itself. The
// menu's export ends when menu_ is destroyed after this body.
StatusNotifierItem::~StatusNotifierItem() {
    if (!shown_) return;
    bus_.unregisterService(service_);
    bus_.unregisterObject(QString::fromLatin1(kStatusNotifierItemPath));
}

// Repeated calls succeed without doing anything. A failure at any step takes back the earlier ones
// and leaves shown_ false, so the call can be tried again.
bool StatusNotifierItem::show() {
    if (shown_) return true;
    if (!bus_.registerObject(QString::fromLatin1(kStatusNotifierItemPath), this, QDBusConnection::ExportAdaptors))
        return false;
    menu_ = std::make_unique<DBusMenuExporter>(menuSource_, bus_, QString::fromLatin1(kStatusNotifierMenuPath));
    connect(menu_.get(), &DBusMenuExporter::hostAboutToShow, this, &StatusNotifierItem::menuAboutToShow);
    if (!menu_->isExported() || !bus_.registerService(service_)) {
        menu_.reset();
        bus_.unregisterObject(QString::fromLatin1(kStatusNotifierItemPath));
        return false;
    }
    shown_ = true;
    registerWithWatcher();
    return true;
}

// Sends the bus name without waiting for a reply. If no watcher is there, the call has no effect,
// and the serviceRegistered handler repeats it once one appears.
void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kStatusNotifierWatcher),
                                                       QStringLiteral("/StatusNotifierWatcher"),
                                                       QString::fromLatin1(kStatusNotifierWatcher),
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    bus_.asyncCall(call);
}

// Converts here, once per change, so the host's reads of IconPixmap just return the stored list.
void StatusNotifierItem::setIcon(const QIcon& icon) {
    pixmaps_ = statusNotifierPixmaps(icon);
    emit iconChanged();
}

void StatusNotifierItem::setToolTip(const QString& title, const QString& text) {
    // Unchanged texts send no signal, sparing hosts a needless read.
    if (title == toolTipTitle_ && text == toolTipText_) return;
    toolTipTitle_ = title;
    toolTipText_ = text;
    emit toolTipChanged();
}

StatusNotifierToolTip StatusNotifierItem::toolTip() const {
    // Icon name and pixmaps stay empty, so the tooltip carries text alone.
    return {QString(), {}, toolTipTitle_, toolTipText_};
}

}  // namespace tavro::platform

#include "status_notifier_item.moc"
