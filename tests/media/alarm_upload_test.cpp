// The alarm upload sender against a scriptable TCP server on loopback: the message bytes, the
// success test of the answer, resends, reconnects, the quiet release of an unanswered sender, the
// prompts and the journal, byte by byte.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <chrono>
#include <string>

#include "common/clock.h"
#include "media/tcp_socket.h"
#include "support/loopback_upload_server.h"
#include "support/prompt_recorder.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::LoopbackUploadServer;
using tavro_test::UploadReply;
using tavro_test::WaitUntil;

// Every message of every connection gets this reply.
std::vector<tavro_test::UploadScript> Always(const UploadReply &reply) { return {tavro_test::UploadScript{reply}}; }

const QString kAddress = QStringLiteral("127.0.0.1");
// This is the time pinned in SetUp (6 May 2024, 07:08:09) as the journal prints it, so the two
// must be changed together.
const char *const kStamp = "2024-05-06 07:08:09:\r\n";

// Reads the wire bytes as UTF-8 JSON. A parse error is recorded as a failure without ending the
// test, so the caller goes on with whatever root then holds. newCharReader hands over ownership,
// which the unique_ptr takes.
Json::Value Parse(const QByteArray &wire) {
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(wire.constData(), wire.constData() + wire.size(), &root, &errors)) << errors;
    return root;
}

// Each case gives the exact bytes expected for a uid, which is the one text field of the message
// and the only one that needs escaping. The cases run from a plain serial and an empty uid to
// quotes, backslashes, control characters and text outside Latin-1.
TEST(AlarmMessage, KeepsTheTemplatesBytesAndEscapesTheUid) {
    struct Case {
        QString uid;
        int32_t chNo, alarm;
        QByteArray wire;
    } cases[] = {
        {QStringLiteral("SER123456"), 1, 5, R"({"uid":"SER123456","chNo":1,"type":1,"alarm":5})"},
        {QString(), 256, -1, R"({"uid":"","chNo":256,"type":1,"alarm":-1})"},
        {QStringLiteral("a\"b\\c"), 2, 0, R"({"uid":"a\"b\\c","chNo":2,"type":1,"alarm":0})"},
        {QStringLiteral("x\",\"type\":9,\"y\":\""), 1, 3,
         R"({"uid":"x\",\"type\":9,\"y\":\"","chNo":1,"type":1,"alarm":3})"},
        {QStringLiteral("tab\tend\x01"), 1, 1, R"({"uid":"tab\tend\u0001","chNo":1,"type":1,"alarm":1})"},
        // Latin-1 travels as its byte, anything beyond as a \u escape.
        {QString::fromUtf8("caf\xC3\xA9"), 1, 1, QByteArray("{\"uid\":\"caf\xE9\",\"chNo\":1,\"type\":1,\"alarm\":1}")},
        {QString::fromUtf8("\xE8\xAE\xBE\xE5\xA4\x87"), 1, 1, R"({"uid":"\u8bbe\u5907","chNo":1,"type":1,"alarm":1})"},
    };
    for (const Case &c : cases) {
        const QString message = CTcpSocket::AlarmMessage(c.uid, c.chNo, 1, c.alarm);
        EXPECT_EQ(message.toLatin1(), c.wire) << c.uid.toStdString();
        EXPECT_EQ(message.toLatin1().size(), message.size()) << "every character fits Latin-1";
        if (c.wire.contains('\xE9')) continue;  // not UTF-8: the parser below reads UTF-8
        const Json::Value root = Parse(c.wire);
        // The count catches a uid that breaks out of its string. Unescaped, the uid of the fourth
        // case would give uid, type, y, chNo and alarm, five members, while the later type of 1
        // would hide the injected 9.
        EXPECT_EQ(root.getMemberNames().size(), 4u);
        EXPECT_EQ(QString::fromStdString(root["uid"].asString()), c.uid);
        EXPECT_EQ(root["chNo"].asInt(), c.chNo);
        EXPECT_EQ(root["type"].asInt(), 1);
        EXPECT_EQ(root["alarm"].asInt(), c.alarm);
    }
}

// Gives each test a pinned clock, its own home directory for the journal, a prompt recorder and an
// upload thread. Members are destroyed in reverse order, so the upload thread goes before the
// recorder and the home it works with.
class AlarmUpload : public ::testing::Test {
protected:
    void SetUp() override { tavro::Clock::PinNowForTests(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9))); }
    // The stop comes first because it releases a sender still in its exchange; only then must the
    // count of live senders be zero. The scale goes back to 1 here because a test may have changed
    // it and the clock is shared by the whole process.
    void TearDown() override {
        uploads.Stop();
        EXPECT_EQ(CTcpSocket::LiveSendersForTests(), 0);
        tavro::Clock::UnpinNowForTests();
        tavro::Clock::SetScaleForTests(1);
    }
    bool Upload(uint16_t port) { return uploads.Upload(kAddress, QString::number(port), message); }
    // No sender is left (a sender is made on the upload thread shortly after Upload returns: wait
    // for a sign of it first).
    static bool Released() {
        return WaitUntil([] { return CTcpSocket::LiveSendersForTests() == 0; }, 10000ms);
    }
    QByteArray Journal() const {
        QFile file(home.File(QStringLiteral("UploadLog/Log.txt")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }
    // The journal entry of one sent message. With the clock pinned, the entry of a resend has the
    // same bytes as that of the first send.
    QByteArray SendEntry() const { return QByteArray(kStamp) + "Msg:" + message.toLatin1() + "\r\n"; }

    tavro_test::TempHome home;
    tavro_test::PromptRecorder prompts;
    CUploadThread uploads;
    const QString message = CTcpSocket::AlarmMessage(QStringLiteral("SER123456"), 1, 1, 5);
};

TEST_F(AlarmUpload, AnswersDecideBetweenSuccessAndThreeResends) {
    struct Case {
        const char *name;
        UploadReply reply;
        // A refused answer costs the first message and three resends, 4 in all; an accepted one
        // ends the exchange after 1.
        size_t messages;  // the server receives
        QStringList prompts;
        QList<QByteArray> results;  // journalled answers, in order
    } cases[] = {
        {"01 with a line end", {UploadReply::Line, "01", {}}, 1, {}, {"01"}},
        {"01 without a line end", {UploadReply::NoLineEnd, "01", {}}, 1, {}, {"01"}},
        {"01, then the server closes", {UploadReply::CloseAfter, "01", {}}, 1, {}, {"01"}},
        // "1" must come after the first character.
        {"1 alone", {UploadReply::Line, "1", {}}, 4, {QStringLiteral("Upload failed")}, {"1", "1", "1", "1"}},
        {"0", {UploadReply::Line, "0", {}}, 4, {QStringLiteral("Upload failed")}, {"0", "0", "0", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's home, so the journal of the case before must go for the
        // comparison below to start from nothing.
        QFile::remove(home.File(QStringLiteral("UploadLog/Log.txt")));
        tavro_test::PromptRecorder recorder;
        LoopbackUploadServer server(Always(c.reply));
        ASSERT_TRUE(server.Listening());
        ASSERT_TRUE(Upload(server.Port()));
        // Waiting for the messages first proves that the sender exists; before it is made, the
        // count of live senders is zero as well and Released would return at once.
        ASSERT_TRUE(server.WaitForMessages(c.messages));
        ASSERT_TRUE(Released());
        EXPECT_EQ(server.Messages().size(), c.messages);
        for (const std::string &m : server.Messages()) EXPECT_EQ(QByteArray::fromStdString(m), message.toLatin1());
        // Resends travel over the connection already open, so even the cases with four messages
        // show a single connection.
        EXPECT_EQ(server.Connections(), 1u);
        EXPECT_EQ(recorder.Texts(), c.prompts);
        // A resend is journalled before the answer that caused it.
        QByteArray expected = SendEntry();
        // Every answer but the last is preceded by the entry of the resend it caused. For four
        // answers of "0" the journal reads Msg, Msg, Result, Msg, Result, Msg, Result, Result; for
        // a single "01" it reads Msg, Result. Result lines carry no time stamp.
        for (int i = 0; i < c.results.size(); ++i)
            expected += (i + 1 < c.results.size() ? SendEntry() : QByteArray()) + "Result:" + c.results[i] + "\r\n";
        EXPECT_EQ(Journal(), expected);
    }
    for (const tavro_test::RecordedPrompt &p : prompts.Prompts()) {
        EXPECT_EQ(p.title, QStringLiteral("Prompt"));
        EXPECT_EQ(p.buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
    }
}

TEST_F(AlarmUpload, AnAnswerSplitOverTwoWritesEndsInSuccess) {
    // However the two writes arrive, the last line read is "01".
    LoopbackUploadServer server(Always({UploadReply::Split, "0\r\n", "01\r\n"}));
    ASSERT_TRUE(Upload(server.Port()));
    ASSERT_TRUE(server.WaitForMessages(1));
    // The message reaching the server says nothing about the answer yet, so the wait is for the
    // journal line that the final answer leaves.
    ASSERT_TRUE(WaitUntil([&] { return Journal().contains("Result:01"); }));
    ASSERT_TRUE(Released());
    EXPECT_TRUE(prompts.Texts().isEmpty());
    // The leading line end requires the result to start a line of its own. What stands before it
    // is left open, as it depends on how the two writes arrive.
    EXPECT_TRUE(Journal().endsWith("\r\nResult:01\r\n")) << Journal().toStdString();
}

// A uid holding a quote and a backslash reaches the server as the escaped message, byte for byte,
// and reads back as the same uid with no field added.
TEST_F(AlarmUpload, AnEscapedUidTravelsUnchanged) {
    const QString uid = QStringLiteral("a\",\"type\":9,\"b\\c");
    const QString escaped = CTcpSocket::AlarmMessage(uid, 2, 1, 7);
    LoopbackUploadServer server(Always({UploadReply::Line, "01", {}}));
    ASSERT_TRUE(server.Listening());
    ASSERT_TRUE(uploads.Upload(kAddress, QString::number(server.Port()), escaped));
    ASSERT_TRUE(server.WaitForMessages(1));
    ASSERT_TRUE(Released());
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_EQ(QByteArray::fromStdString(server.Messages().front()), escaped.toLatin1());
    // Parsing what the server received, not the string that was sent, shows that the escaping also
    // survives the socket.
    const Json::Value root = Parse(QByteArray::fromStdString(server.Messages().front()));
    EXPECT_EQ(root.getMemberNames().size(), 4u);
    EXPECT_EQ(QString::fromStdString(root["uid"].asString()), uid);
    EXPECT_EQ(root["type"].asInt(), 1);
    EXPECT_EQ(root["chNo"].asInt(), 2);
}

TEST_F(AlarmUpload, ARefusedConnectionIsTriedThreeTimesMoreThenPrompted) {
    // The counter is static and runs on through the tests of the process, so only its growth from
    // here belongs to this upload.
    const int32_t attempts = CTcpSocket::ConnectAttemptsForTests();
    ASSERT_TRUE(Upload(LoopbackUploadServer::ClosedPort()));
    ASSERT_TRUE(prompts.WaitFor(1));
    ASSERT_TRUE(Released());
    EXPECT_EQ(CTcpSocket::ConnectAttemptsForTests() - attempts, 1 + CTcpSocket::kMaxReconnects);
    EXPECT_EQ(prompts.Texts(), QStringList{QStringLiteral("Connect failed")});
    // No connection was made, so no message was sent and the journal file was not even created.
    EXPECT_EQ(Journal(), QByteArray("<none>"));
}

TEST_F(AlarmUpload, AServerThatClosesWithoutAnswerIsReconnectedAndEachReconnectSendsAgain) {
    // The answer "0" is no success, and the close takes away the connection a resend would need,
    // which drives the sender into its reconnects.
    LoopbackUploadServer server(Always({UploadReply::CloseAfter, "0", {}}));
    ASSERT_TRUE(Upload(server.Port()));
    ASSERT_TRUE(prompts.WaitFor(1));
    ASSERT_TRUE(Released());
    // The first connection and up to three reconnects (a closing socket may report more than one
    // error), then the prompt.
    EXPECT_GE(server.Connections(), 2u);
    EXPECT_LE(server.Connections(), 4u);
    // Only the last prompt is pinned down; the number of prompts before it is left open.
    EXPECT_EQ(prompts.Texts().last(), QStringLiteral("Connect failed"));
}

TEST_F(AlarmUpload, ASenderWithoutAnswerIsReleasedQuietlyAfterItsWait) {
    // Set before the upload, so that the sender's wait already starts with the short time.
    tavro::Clock::SetScaleForTests(100);  // 30 s become 300 ms
    LoopbackUploadServer server(Always({UploadReply::Never, {}, {}}));
    ASSERT_TRUE(Upload(server.Port()));
    ASSERT_TRUE(server.WaitForMessages(1));
    ASSERT_TRUE(Released());
    // One message, no prompt and no result line: the end of the wait leads to neither a resend nor
    // a reconnect that sends again.
    EXPECT_EQ(server.Messages().size(), 1u);
    EXPECT_TRUE(prompts.Texts().isEmpty());
    EXPECT_EQ(Journal(), SendEntry());
}

TEST_F(AlarmUpload, StoppingTheThreadReleasesASenderInItsExchange) {
    // The clock scale stays at 1 here, so the 30 s wait cannot release the sender during the test
    // and the drop from 1 to 0 is the work of Stop.
    LoopbackUploadServer server(Always({UploadReply::Never, {}, {}}));
    ASSERT_TRUE(Upload(server.Port()));
    ASSERT_TRUE(server.WaitForMessages(1));
    EXPECT_EQ(CTcpSocket::LiveSendersForTests(), 1);
    uploads.Stop();
    EXPECT_EQ(CTcpSocket::LiveSendersForTests(), 0);
    // A stopped thread refuses new uploads instead of queuing them.
    EXPECT_FALSE(Upload(server.Port()));
}

}  // namespace
