#include "media/tcp_socket.h"

#include <json/json.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include "common/app_paths.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/qt_application.h"
#include "common/race_check.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "media/prompt_dialog.h"

namespace {

const char *const kPromptTitle = "Prompt";

// One JSON value as the JSON library writes it: no indentation, no line end, texts in UTF-8.
QString JsonValueText(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return QString::fromStdString(Json::writeString(builder, value));
}

// Characters above Latin-1 become \u escapes (UTF-16 units), so the Latin-1 wire form loses nothing.
QString EscapeBeyondLatin1(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() <= 0xFF)
            out.append(c);
        else
            out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
    }
    return out;
}

// The answer without its line end.
QByteArray WithoutLineEnd(QByteArray line) {
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    return line;
}

}  // namespace

std::atomic<int32_t> CTcpSocket::s_live{0};
std::atomic<int32_t> CTcpSocket::s_connects{0};

CTcpSocket::CTcpSocket(const QString &address, const QString &port, const QString &message, QObject *parent)
    : QObject(parent),
      m_socket(new QTcpSocket(this)),
      m_address(address),
      m_port(port),
      m_message(message),
      m_answerTimer(new QTimer(this)) {
    s_live.fetch_add(1);
    m_socket->setReadBufferSize(kMaxAnswerBytes);
    m_answerTimer->setSingleShot(true);
    connect(m_answerTimer, &QTimer::timeout, this, &CTcpSocket::OnAnswerTimeout);
    connect(m_socket, &QTcpSocket::connected, this, &CTcpSocket::connectedSlot);
    connect(m_socket, &QTcpSocket::disconnected, this, &CTcpSocket::disconnectedSlot);
    connect(m_socket, &QTcpSocket::readyRead, this, &CTcpSocket::dataReceived);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &CTcpSocket::displayError);
}

CTcpSocket::~CTcpSocket() { s_live.fetch_sub(1); }

QString CTcpSocket::JournalPath() { return tavro::AppDir() + QStringLiteral("/UploadLog/Log.txt"); }

QString CTcpSocket::AlarmMessage(const QString &uid, int32_t chNo, int32_t type, int32_t alarm) {
    const QString text = QStringLiteral("{\"uid\":") + JsonValueText(Json::Value(uid.toStdString())) +
                         QStringLiteral(",\"chNo\":") + JsonValueText(Json::Value(chNo)) +
                         QStringLiteral(",\"type\":") + JsonValueText(Json::Value(type)) +
                         QStringLiteral(",\"alarm\":") + JsonValueText(Json::Value(alarm)) + QStringLiteral("}");
    return EscapeBeyondLatin1(text);
}

void CTcpSocket::ConnectToHost() {
    m_resendCount = 0;
    // A socket that reported an error may still be closing; it starts again from nothing.
    if (m_socket->state() != QAbstractSocket::UnconnectedState) m_socket->abort();
    s_connects.fetch_add(1);
    m_socket->connectToHost(m_address, static_cast<quint16>(m_port.toUInt()), QIODevice::ReadWrite);
}

void CTcpSocket::DisconnectFromHost() { m_socket->disconnectFromHost(); }

void CTcpSocket::Warn(const QString &text) {
    tavro::ShowPrompt(QString::fromLatin1(kPromptTitle), text, QStringLiteral("Yes"), QStringLiteral("No"));
}

void CTcpSocket::Journal(const QByteArray &entry, bool makeFolder) {
    const QString path = JournalPath();
    if (makeFolder) QDir().mkpath(tavro::AppDir() + QStringLiteral("/UploadLog"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        Warn(QStringLiteral("can not creat log.txt"));
        return;
    }
    file.write(entry);
    file.close();
}

void CTcpSocket::SendMsg(const QString &text) {
    // A sender whose sends stay unanswered is given up after the wait.
    m_answerTimer->start(static_cast<int>(tavro::Clock::ScaledMs(kAnswerWaitMs)));
    const QByteArray bytes = text.toLatin1();
    if (m_socket->write(bytes) != text.size()) {
        Warn(QStringLiteral("send failed"));
        return;
    }
    const QByteArray entry = tavro::Clock::NowLocal().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toLatin1() +
                             ":\r\nMsg:" + text.toLocal8Bit() + "\r\n";
    Journal(entry, true);
}

void CTcpSocket::connectedSlot() {
    if (m_ended) return;
    SendMsg(m_message);
}

void CTcpSocket::disconnectedSlot() {}

void CTcpSocket::dataReceived() {
    if (m_ended) return;
    m_answerTimer->stop();
    QByteArray answer;
    while (m_socket->bytesAvailable() > 0) answer = m_socket->readLine(kMaxAnswerBytes);
    answer = WithoutLineEnd(answer);
    // The server's success answer has a "1" after its first character (such as "01"); an answer
    // that is "1" alone does not count.
    const bool success = answer.indexOf('1', 1) > 0;
    bool ended = false;
    if (success) {
        m_resendCount = 0;
        ended = true;
        DisconnectFromHost();
    } else if (m_resendCount >= kMaxResends) {
        ended = true;
        DisconnectFromHost();
        Warn(QStringLiteral("Upload failed"));
    } else {
        SendMsg(m_message);
        ++m_resendCount;
    }
    Journal("Result:" + answer + "\r\n", false);
    if (ended) Release();
}

void CTcpSocket::displayError(QAbstractSocket::SocketError error) {
    if (m_ended) return;
    qCDebug(lcTavroMedia) << "upload socket error" << error << m_socket->errorString();
    m_answerTimer->stop();
    if (m_reconnectCount < kMaxReconnects) {
        ++m_reconnectCount;
        // Not from inside the socket's own signal: it may not be ready for a new connection yet.
        QTimer::singleShot(0, this, [this] {
            if (!m_ended) ConnectToHost();
        });
        return;
    }
    Warn(QStringLiteral("Connect failed"));
    Release();
}

void CTcpSocket::OnAnswerTimeout() {
    if (m_ended) return;
    qCDebug(lcTavroMedia) << "upload: no answer from" << m_address << m_port;
    DisconnectFromHost();
    Release();
}

void CTcpSocket::Release() {
    m_ended = true;
    m_answerTimer->stop();
    deleteLater();
}

// ---- the upload thread ------------------------------------------------------------------------

CUploadThread::CUploadThread() { tavro::NameThread(this, "upload"); }

CUploadThread::~CUploadThread() { Stop(); }

bool CUploadThread::Upload(const QString &address, const QString &port, const QString &message) {
    tavro::MutexLock lock(&m_mutex);
    if (m_stopped) return false;
    if (!m_started) {
        m_started = true;
        tavro::EnsureCoreApplication();
        start();
    }
    while (m_home == nullptr && !m_runEnded) m_ready.Wait(&m_mutex);
    QObject *home = m_home;
    if (home == nullptr) return false;
    tavro::QueueCall(home, [home, address, port, message] {
        auto *sender = new CTcpSocket(address, port, message, home);
        sender->ConnectToHost();
    });
    return true;
}

void CUploadThread::Stop() {
    {
        tavro::MutexLock lock(&m_mutex);
        m_stopped = true;
        if (!m_started) return;
        // A quit before the loop has begun ends it as soon as it begins. It is made under the
        // mutex, which the thread takes once its loop has ended: so the wake-up that the quit
        // writes to the thread's event loop is ordered, also for race checkers, before the
        // thread closes that loop.
        quit();
    }
    tavro::JoinThread(this, QStringLiteral("alarm upload"));
}

void CUploadThread::run() {
    tavro::LibraryThreadScope scope(this);
    auto *home = new QObject;
    {
        tavro::MutexLock lock(&m_mutex);
        m_home = home;
    }
    m_ready.SignalAll();
    exec();
    {
        tavro::MutexLock lock(&m_mutex);
        m_home = nullptr;
        m_runEnded = true;
    }
    m_ready.SignalAll();
    // Senders still in an exchange go with their parent, on their own thread.
    delete home;
}
