// Against the test session bus, with the tests' own notification server.
#include "platform/qt/desktop_notifications.h"

#include "support/notification_server.h"

#include <gtest/gtest.h>

using tavro::platform::qt::DesktopNotifications;
using tavro::test::NotificationServer;

TEST(DesktopNotifications, AuthorizedOnlyWhileAServerIsPresent) {
    tavro::test::qtApp();
    // Declared outside the block so that the same bus name can be asked for again once the server
    // has been destroyed.
    std::string name;
    {
        NotificationServer server;
        ASSERT_TRUE(server.registered());
        name = server.service();
        DesktopNotifications notes(QDBusConnection::sessionBus(), name);
        EXPECT_TRUE(notes.isAuthorized());
    }
    DesktopNotifications gone(QDBusConnection::sessionBus(), name);
    EXPECT_FALSE(gone.isAuthorized());
    auto result = gone.post("title", "body");
    // Stops the test here when no error came back, since the next line dereferences the optional.
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.error->empty());

    // Nothing listens at this socket path, so the connection object exists but is not connected.
    // That differs from the case above, where the bus works and only the server's name is gone.
    QDBusConnection noBus = QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "nobus");
    DesktopNotifications offline(noBus, name);
    EXPECT_FALSE(offline.isAuthorized());
}

TEST(DesktopNotifications, EveryPostIsANewNotification) {
    NotificationServer server({"body", "body-markup"});
    ASSERT_TRUE(server.registered());
    DesktopNotifications notes(QDBusConnection::sessionBus(), server.service());
    auto first = notes.post("High CPU Usage", "CPU usage is at 95.2% (threshold: 90%)");
    auto second = notes.post("High CPU Usage", "CPU usage is at 96.0% (threshold: 90%)");
    ASSERT_FALSE(first.error) << *first.error;
    ASSERT_FALSE(second.error) << *second.error;
    EXPECT_NE(first.id, second.id);
    auto posted = server.posted();
    ASSERT_EQ(posted.size(), 2u);
    for (const auto& p : posted) {
        // In the notification protocol 0 means nothing is replaced, so a second alert with the
        // same title stands beside the first instead of overwriting it.
        EXPECT_EQ(p.replacesId, 0u);
        EXPECT_EQ(p.appName, "Tavro Endpoint");
        EXPECT_EQ(p.summary, "High CPU Usage");
        // By the same protocol, -1 leaves the display time to the server.
        EXPECT_EQ(p.expireTimeout, -1);
        // The default notification sound: the freedesktop sound hint.
        EXPECT_EQ(p.hints.count("sound-name") ? p.hints.at("sound-name") : "", "message-new-instant");
    }
}

TEST(DesktopNotifications, BodiesAreEscapedOnlyWhereMarkupIsRendered) {
    const std::string body = "<b>firefox</b> & co > 90%";
    struct Case {
        QStringList caps;
        std::string shown;
    };
    // The capability list alone decides between the two. If the characters are replaced in turn,
    // the ampersand must go first, or &lt; would come out as &amp;lt;. A server without
    // body-markup would show the escapes literally, so it gets the body untouched.
    const Case cases[] = {
        {{"body", "body-markup"}, "&lt;b&gt;firefox&lt;/b&gt; &amp; co &gt; 90%"},
        {{"body"}, body},
    };
    for (const auto& c : cases) {
        // A new server for each case gives it its own capabilities and a list of posts that starts
        // empty, so posted[0] belongs to this case.
        NotificationServer server(c.caps);
        DesktopNotifications notes(QDBusConnection::sessionBus(), server.service());
        ASSERT_FALSE(notes.post("<i>title</i>", body).error);
        auto posted = server.posted();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].body, c.shown);
        EXPECT_EQ(posted[0].summary, "<i>title</i>");  // summaries are plain text for every server
    }
}
