// What the publisher sends, before any broker: the backlog's two sources, addresses and prefixes,
// and the reading as JSON under a decimal-comma locale.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include <random>

#include "common/CLibraryLocale.h"
#include "common/OtherUser.h"
#include "history/HistoryWriter.h"
#include "mqtt/Backlog.h"
#include "mqtt/Broker.h"
#include "mqtt/Credentials.h"
#include "mqtt/Messages.h"

using namespace oq;

namespace {

// Drains `backlog` as a publisher does over flaky connections: batches of up to 8 sent, a random
// prefix of what is in flight acknowledged, and now and then a broken connection that starts
// again from the oldest unacknowledged. Returns each reading in the order it was first delivered.
std::vector<history::Reading> drain(mqtt::Backlog& backlog, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<history::Reading> delivered;
    std::vector<mqtt::Waiting> inFlight;
    qint64 lastSent = 0, lastDelivered = 0;
    for (int round = 0; round < 10000 && backlog.size() > 0; ++round) {
        for (auto& w : backlog.after(lastSent, 8 - inFlight.size())) {
            EXPECT_GT(w.position, lastSent) << "sent twice within one connection";
            lastSent = w.position;
            inFlight.push_back(w);
        }
        const std::size_t acked = random() % (inFlight.size() + 1);
        for (std::size_t i = 0; i < acked; ++i) {
            if (inFlight[i].position > lastDelivered)
                delivered.push_back(inFlight[i].reading);
            lastDelivered = std::max(lastDelivered, inFlight[i].position);
        }
        if (acked > 0)
            backlog.delivered(inFlight[acked - 1].position);
        inFlight.erase(inFlight.begin(), inFlight.begin() + qsizetype(acked));
        if (random() % 5 == 0) { // the connection broke
            inFlight.clear();
            lastSent = 0;
        }
    }
    return delivered;
}

} // namespace

// Memory alone, and memory of 7 with the history behind it, deliver the same 300 readings in the
// same order, each once, whatever the connections do; memory alone with room for 100 drops the
// 200 oldest and says so.
TEST(MqttBacklog, BothSourcesDeliverEveryReadingInOrder)
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("history.sqlite3"));
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    std::vector<history::Reading> readings;
    for (int i = 0; i < 300; ++i)
        readings.push_back({QStringLiteral("B-1"), t0 + i * 1000, i % 50 < 40 ? history::Rate : history::Dose, 0.1 + i / 1000.0,
            QStringLiteral("Sv"), i % 3});
    {
        history::Writer::Options o;
        o.path = db;
        history::Writer writer(o);
        for (const auto& r : readings)
            writer.record(r);
        ASSERT_TRUE(writer.flush());
    }
    mqtt::MemoryBacklog memory;
    mqtt::HistoryBacklog history(db, QStringLiteral("B-1"), 7);
    mqtt::MemoryBacklog small(100);
    for (const auto& r : readings) {
        memory.add(r);
        history.add(r);
        small.add(r);
    }
    EXPECT_EQ(history.dropped(), 0);
    EXPECT_EQ(small.dropped(), 200);
    for (auto* backlog : {static_cast<mqtt::Backlog*>(&memory), static_cast<mqtt::Backlog*>(&history)}) {
        const auto got = drain(*backlog, 42);
        ASSERT_EQ(got.size(), readings.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].timeMs, readings[i].timeMs) << i;
            EXPECT_EQ(got[i].mode, readings[i].mode) << i;
            EXPECT_DOUBLE_EQ(got[i].value, readings[i].value) << i;
            EXPECT_EQ(got[i].level, readings[i].level) << i;
        }
        EXPECT_EQ(backlog->size(), 0u);
    }
    EXPECT_EQ(drain(small, 7).size(), 100u);

    // A clock stepping back keeps positions rising, so nothing is taken for already sent.
    mqtt::MemoryBacklog stepped;
    stepped.add({QStringLiteral("B-1"), t0, 1, 0.1, QStringLiteral("Sv"), 0});
    stepped.add({QStringLiteral("B-1"), t0 - 5000, 1, 0.2, QStringLiteral("Sv"), 0});
    EXPECT_EQ(drain(stepped, 1).size(), 2u);
}

TEST(MqttBacklog, AddressesAndPrefixes)
{
    const struct {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
    } urls[] = {
        {"mqtt://localhost", true, false, "localhost", 1883},
        {"mqtts://broker.example", true, true, "broker.example", 8883},
        {"mqtt://10.0.0.2:1999/", true, false, "10.0.0.2", 1999},
        {"MQTTS://[::1]:8884", true, true, "::1", 8884},
        {"http://localhost", false},
        {"mqtt://", false},
        {"mqtt://host/topic", false},
        {"mqtt://host:99999", false},
        {"mqtt://station:s3cret@host", false},
        {"mqtt://station:s3#cret@host", false},
        {"mqtts://station:s3cret@[::1", false},
        {"localhost:1883", false},
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        QString why;
        const auto b = mqtt::parseBroker(QString::fromLatin1(u.url), &why);
        ASSERT_EQ(b.has_value(), u.ok);
        if (!u.ok) {
            EXPECT_FALSE(why.isEmpty());
            EXPECT_FALSE(why.contains(QLatin1String("cret"))) << "a password is never repeated";
            continue;
        }
        EXPECT_EQ(b->tls, u.tls);
        EXPECT_EQ(b->host, QLatin1String(u.host));
        EXPECT_EQ(b->port, u.port);
    }

    const struct {
        const char* pattern;
        const char* serial;
        const char* expanded; // empty: refused
    } prefixes[] = {
        {"oq-online/SERIAL/", "0123", "oq-online/0123/"},
        {"oq-online/SERIAL", "A 1/+#ä", "oq-online/A_201_2F_2B_23_C3_A4/"},
        {"SERIAL", "a/b", "a_2Fb/"}, // three serials, three topics
        {"SERIAL", "a+b", "a_2Bb/"},
        {"SERIAL", "a_b", "a_5Fb/"},
        {"SERIAL", "Ab-09", "Ab-09/"},
        {"home/SERIAL/", "", "home/unknown/"},
        {"station", "1", "station/"},
        {"a/+/b", "1", ""},
        {"a/#", "1", ""},
        {"/a", "1", ""},
        {"a//b", "1", ""},
        {"", "1", ""},
    };
    for (const auto& p : prefixes) {
        SCOPED_TRACE(p.pattern);
        QString why;
        EXPECT_EQ(mqtt::expandPrefix(QString::fromUtf8(p.pattern), {QString::fromUtf8(p.serial), {}}, &why), QString::fromUtf8(p.expanded));
        EXPECT_EQ(why.isEmpty(), *p.expanded != 0);
    }
}

// Numbers with a decimal point under a decimal-comma C library; the display value in the user's
// unit, else the counter's; a level outside the three is read as normal.
TEST(MqttBacklog, ReadingsAsJsonInEveryLocale)
{
    test::CLibraryLocale german(test::kGermanLocale);
    ASSERT_TRUE(german.active()) << test::kMissingGerman;
    const QString mu(QChar(0x03BC));
    const qint64 t = 1'796'720'000'123; // 2026-12-08T08:53:20.123Z
    const struct {
        history::Reading reading;
        const char* displayUnit;
        QString expected;
    } cases[] = {
        {{"7", t, history::Rate, 0.12, "Sv", 0}, "",
            "{\"time\":\"2026-12-08T08:53:20.123Z\",\"serial\":\"7\",\"mode\":\"rate\",\"value\":0.12,\"unit\":\"" + mu
                + "Sv/h\",\"display_value\":0.12,\"display_unit\":\"" + mu + "Sv/h\",\"counter_unit\":\"Sv\",\"level\":\"normal\"}"},
        {{"7", t, history::Dose, 1234.5, "Sv", 2}, "rem",
            "{\"time\":\"2026-12-08T08:53:20.123Z\",\"serial\":\"7\",\"mode\":\"dose\",\"value\":1234.5,\"unit\":\"" + mu
                + "Sv\",\"display_value\":123450,\"display_unit\":\"" + mu + "rem\",\"counter_unit\":\"Sv\",\"level\":\"danger\"}"},
        {{"\"x\"", t, history::Rate, 0.35, "rem", 9}, "",
            "{\"time\":\"2026-12-08T08:53:20.123Z\",\"serial\":\"\\\"x\\\"\",\"mode\":\"rate\",\"value\":0.35,\"unit\":\"" + mu
                + "Sv/h\",\"display_value\":35,\"display_unit\":\"" + mu + "rem/h\",\"counter_unit\":\"rem\",\"level\":\"normal\"}"},
    };
    for (const auto& c : cases) {
        const QByteArray json = mqtt::stateJson(c.reading, {c.reading.serial, {}}, QString::fromLatin1(c.displayUnit));
        EXPECT_EQ(QString::fromUtf8(json).toStdString(), c.expected.toStdString());
    }
}

// As ssh with a key: a password file others may read, or another user's, is refused by name.
TEST(MqttCredentials, OnlyAFileOfTheUsersAloneIsUsed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mqtt-credentials"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("username=station\npassword=secret\n") > 0);
    file.close();
    const uid_t me = geteuid(), other = oq::test::canActAsOtherUser() ? oq::test::kOtherUser : me;
    const struct {
        mode_t mode;
        uid_t owner;
    } cases[] = {{0600, me}, {0400, me}, {0640, me}, {0644, me}, {0600, other}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), c.owner, gid_t(-1)), 0);
        QString why;
        const auto credentials = mqtt::readCredentials(path, &why);
        const bool used = c.owner == me && !(c.mode & 077);
        // The refusal names the cure, in any language.
        EXPECT_EQ(credentials ? credentials->password : why.contains(QLatin1String("chmod 600")) ? QStringLiteral("refused") : why,
            used ? QStringLiteral("secret") : QStringLiteral("refused")) << std::oct << c.mode << std::dec << " " << c.owner;
    }
}
